// Making what was written durable: a file's data, and the directory entry
// that names it. A file written, synced and renamed over its final name,
// then its directory synced, is either the old file or the new one after a
// power cut, never a part of either.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

bool OLIBCFileSync(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    // A directory cannot be opened for writing; a file opened for reading
    // is synced just the same.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    return fsync(fd.get()) == 0;
}

bool OLIBCDirSyncOf(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    const char *slash = std::strrchr(path, '/');
    if (!slash) return OLIBCFileSync(".");
    if (slash == path) return OLIBCFileSync("/");
    char dir[4096];
    size_t length = static_cast<size_t>(slash - path);
    if (length >= sizeof dir) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(dir, path, length);
    dir[length] = '\0';
    return OLIBCFileSync(dir);
}

bool OLIBCRenameDurably(const char *from, const char *to)
{
    if (!OLIBCFileSync(from)) return false;
    if (rename(from, to) != 0) return false;
    return OLIBCDirSyncOf(to);
}
