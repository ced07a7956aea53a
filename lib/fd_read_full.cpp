// Reading a whole buffer from a descriptor.
#include <cerrno>
#include <unistd.h>

#include "lib/olibc.h"

ssize_t OLIBCFdReadFull(int fd, void *buffer, size_t count)
{
    char *bytes = static_cast<char *>(buffer);
    size_t got = 0;
    // Reads until count bytes arrive or end of file. A short count means end of file was reached.
    // On any error other than EINTR it returns -1 and drops the bytes already read.
    while (got < count) {
        const ssize_t n = read(fd, bytes + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}
