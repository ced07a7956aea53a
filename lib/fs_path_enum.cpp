// Listing mount points, optionally by prefix and read-write state.
#include <cstring>
#include <memory>
#include <mntent.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

namespace {
// Closes the table with endmntent, so both returns after it is opened release it.
struct MountTableCloser {
    void operator()(FILE *fp) const { endmntent(fp); }
};
}  // namespace

int FSPathEnum(const FS_PATH_FILTER *filter, StrList **ppList)
{
    // The list must already exist; mount points are appended after the items it already holds.
    if (!ppList || !*ppList) {
        OLOG(LOG_DEBUG, "%s:%d bad parameter");
        return -1;
    }
    std::unique_ptr<FILE, MountTableCloser> table(setmntent("/proc/mounts", "re"));
    if (!table) {
        OLOG(LOG_DEBUG, "%s:%d Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    struct mntent entry {};
    char line[4096];
    while (getmntent_r(table.get(), &entry, line, sizeof line)) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
        if (filter) {
            // The prefix test is a plain byte comparison: "/volume" also admits "/volume1" and
            // "/volumeUSB2/share".
            if (filter->prefix && std::strncmp(entry.mnt_dir, filter->prefix, std::strlen(filter->prefix)) != 0)
                continue;
            if (filter->flags) {
                // Only the leading option decides. Bit 0 admits "rw", bit 1 admits "ro", and both
                // bits admit either. When flags are set, an entry whose options start with neither
                // is left out.
                const bool rw = std::strncmp(entry.mnt_opts, "rw", 2) == 0;
                const bool ro = std::strncmp(entry.mnt_opts, "ro", 2) == 0;
                if (!((rw && (filter->flags & 1)) || (ro && (filter->flags & 2)))) continue;
            }
        }
        // A failed append leaves the list as it was; carry on with the rest.
        OLIBCListAppend(ppList, entry.mnt_dir);
    }
    // 0 is returned even when some appends failed.
    return 0;
}
