// Formatting into a fixed buffer, whole or not at all.
#include <cstdarg>
#include <cstdio>

#include "lib/olibc.h"

// NOLINTNEXTLINE(cert-dcl50-cpp): printf-style formatting into a fixed buffer
bool OLIBCStrFormat(char *buffer, size_t size, const char *format, ...)
{
    if (!buffer || size == 0) return false;
    if (!format) {
        buffer[0] = '\0';
        return false;
    }
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, size, format, args);
    va_end(args);
    if (n < 0) buffer[0] = '\0';
    return n >= 0 && static_cast<size_t>(n) < size;
}
