// The block device that holds the installed system.
#include <cstdio>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

int OLIBCDiskSysDevicePathGet(char *buffer, int size)
{
    // The RAID answer is asked before the arguments are checked, so even a refused call fixes the
    // once-per-process answer.
    const int raid = OLIBCConfSupportRaid();
    if (!buffer || size <= 0) {
        OLOG(LOG_ERR, "%s:%d out put szDevPath can not be NULL and path length can't be zero");
        return -1;
    }
    // snprintf cuts the path to fit size and still returns 0. With a size of 5, "/dev/md0" becomes
    // "/dev".
    if (raid) (void)std::snprintf(buffer, static_cast<size_t>(size), "%s", "/dev/md0");
    else (void)std::snprintf(buffer, static_cast<size_t>(size), "%s/%sa1", "/dev", "sd");
    return 0;
}
