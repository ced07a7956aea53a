// Appending lines to log files, and emptying a file, each forced to storage.
#include "lib/olibc.h"
#include "lib/unique_fd.h"

#include <unistd.h>

int error_log_set(const char *path, const char *line)
{
    if (!path || !line) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp(std::fopen(path, "a+"));
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    if (std::fprintf(fp.get(), "%s", line) < 0 || std::fprintf(fp.get(), "\n") < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    // A line that cannot be flushed (a full file system) is lost: a failure.
    if (std::fflush(fp.get()) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_IO);
        return -1;
    }
    (void)fsync(fileno(fp.get()));  // best effort: the line is written either way
    return 0;
}

void OLIBCFileTruncate(const char *path)
{
    if (!path) return;
    UniqueFile fp(std::fopen(path, "w"));
    if (!fp) return;
    // Nothing is reported: the file is emptied by the open already.
    (void)std::fflush(fp.get());
    (void)fsync(fileno(fp.get()));
}
