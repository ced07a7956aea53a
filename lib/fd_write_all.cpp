// Writing a whole buffer to a descriptor.
#include <cerrno>
#include <unistd.h>

#include "lib/olibc.h"

bool OLIBCFdWriteAll(int fd, const void *buffer, size_t count)
{
    const char *bytes = static_cast<const char *>(buffer);
    size_t put = 0;
    while (put < count) {
        const ssize_t n = write(fd, bytes + put, count - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A file that takes nothing more is full.
            if (n == 0) errno = ENOSPC;
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}
