// Reading a descriptor to its end into a string.
#include <cerrno>

#include "lib/olibc.h"

bool OLIBCFdReadAll(int fd, std::string *text)
{
    if (!text) {
        errno = EINVAL;
        return false;
    }
    text->clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = OLIBCFdReadFull(fd, buffer, sizeof buffer);
        if (n < 0) return false;
        text->append(buffer, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buffer) return true;
    }
}
