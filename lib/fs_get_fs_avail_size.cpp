// Bytes available to unprivileged users on the file system holding a path.
#include <sys/statfs.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

uint64_t OLIBCFsAvailSizeGet(const char *path)
{
    if (!path) {
        OLOG(LOG_ERR, "%s(%d)bad parameter");
        return 0;
    }
    struct statfs st {};
    if (statfs(path, &st) != 0) return 0;
    const int32_t blockSize = static_cast<int32_t>(st.f_bsize);
    return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(static_cast<int64_t>(blockSize));
}
