// Reading a line from a stream, retrying reads interrupted by a signal.
#include <cerrno>

#include "lib/olibc.h"

char *OLIBCProcFgets(char *buffer, int size, FILE *stream)
{
    if (!buffer || size <= 0 || !stream) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    const int savedErrno = errno;
    char *result = nullptr;
    for (int attempt = 0; attempt < 3; ++attempt) {
        errno = 0;
        result = std::fgets(buffer, size, stream);
        if (result || errno != EINTR) break;
        std::clearerr(stream);
    }
    errno = savedErrno;
    return result;
}
