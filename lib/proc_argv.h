// Building an argument vector from a variadic list ended by a null pointer.
#pragma once
#include <cstdarg>
#include <cstdlib>
#include <memory>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

// An argument vector in one heap block, released with free.
using ArgvPtr = std::unique_ptr<char *[], FreeDeleter>;

// path, then arg and the further arguments up to the first null, then a null.
// Null, with the error record set, for a null path (0x0D00) or when the
// vector cannot be allocated (0x0200).
inline ArgvPtr OLIBCBuildArgv(const char *path, const char *arg, va_list ap)
{
    if (!path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    size_t count = 0;
    if (arg) {
        va_list counting;
        va_copy(counting, ap);
        count = 1;
        while (va_arg(counting, const char *)) ++count;
        va_end(counting);
    }
    ArgvPtr argv(static_cast<char **>(std::calloc(count + 2, sizeof(char *))));
    if (!argv) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return argv;
    }
    argv[0] = const_cast<char *>(path);
    if (arg) {
        argv[1] = const_cast<char *>(arg);
        for (size_t i = 2; i <= count; ++i) argv[i] = const_cast<char *>(va_arg(ap, const char *));
    }
    return argv;
}
