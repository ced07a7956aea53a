// lib_probe OPERATION ARGS...: runs one operation and prints its results on
// standard output, one line per fact.
//
//   execute CMD              UPDTExecute result
//   umount DIR               UPDTUmount result
//   mountroot DEV DIR        UPDTMountRootPartition result
//   mountvol VOL DIR UBI     UPDTMountVolume result
//   fsinfo PATH...           FSInfoGetAll: "count N", then per path
//                            "PATH|null" or "PATH|dev|avail|total|state|type|freeino|totalino"
//   fsget PATH               FSInfoGet: "rc N" and the record as above
//   fsenum PREFIX|- FLAGS    FSPathEnum: "rc N", then each mount point
//   avail PATH               OLIBCFsAvailSizeGet
//   probes [KEY VALUE]...    the yes/no probes; with KEY VALUE pairs these keys
//                            are then rewritten in the settings file and the
//                            probes asked again (the cached ones must not change)
//   devpath SIZE             OLIBCDiskSysDevicePathGet into SIZE bytes: "rc|text"
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/olibc.h"
#include "core/command.h"

namespace {
void PrintInfo(const char *path, const FS_INFO *info)
{
    if (!info) {
        std::printf("%s|null\n", path);
        return;
    }
    std::printf("%s|%s|%" PRIu64 "|%" PRIu64 "|%d|%d|%" PRIu64 "|%" PRIu64 "\n", info->szMountPath, info->szDevice,
                info->ullAvailBytes, info->ullTotalBytes, info->mountState, info->fsType, info->ullFreeInodes,
                info->ullTotalInodes);
}

void PrintProbes()
{
    std::printf("raid=%d ubifs=%d usbnook=%d emmc=%d\n", OLIBCConfSupportRaid(), OLIBCConfSupportUbifsVolume(),
                OLIBCConfIsUsbnook(), OLIBCConfKeyIsYes("support_emmc_boot"));
}
}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    const std::string op = argv[1];
    if (op == "execute" && argc == 3) {
        std::printf("%d\n", UPDTExecute(argv[2]));
    } else if (op == "umount" && argc == 3) {
        std::printf("%d\n", UPDTUmount(argv[2]));
    } else if (op == "mountroot" && argc == 4) {
        std::printf("%d\n", UPDTMountRootPartition(argv[2], argv[3]));
    } else if (op == "mountvol" && argc == 5) {
        std::printf("%d\n", UPDTMountVolume(argv[2], argv[3], std::atoi(argv[4])));
    } else if (op == "fsinfo") {
        StrList *list = OLIBCListAlloc(0);
        for (int i = 2; i < argc; ++i) OLIBCListAppend(&list, argv[i]);
        FS_INFO **infos = nullptr;
        const int count = FSInfoGetAll(list, &infos);
        std::printf("count %d\n", count);
        for (int i = 2; infos && i < argc; ++i) {
            PrintInfo(argv[i], infos[i - 2]);
            FSInfoFree(infos[i - 2]);
        }
        std::free(infos);
        OLIBCListFree(list);
    } else if (op == "fsget" && argc == 3) {
        FS_INFO *info = nullptr;
        std::printf("rc %d\n", FSInfoGet(argv[2], &info));
        PrintInfo(argv[2], info);
        FSInfoFree(info);
    } else if (op == "fsenum" && argc == 4) {
        StrList *list = OLIBCListAlloc(0);
        FS_PATH_FILTER filter{std::strcmp(argv[2], "-") == 0 ? nullptr : argv[2], std::atoi(argv[3])};
        std::printf("rc %d\n", FSPathEnum(&filter, &list));
        for (int i = 0; i < list->count; ++i) std::printf("%s\n", OLIBCListGet(list, i));
        OLIBCListFree(list);
    } else if (op == "avail" && argc == 3) {
        std::printf("%" PRIu64 "\n", OLIBCFsAvailSizeGet(argv[2]));
    } else if (op == "probes" && argc % 2 == 0) {
        PrintProbes();
        if (argc > 2) {
            for (int i = 2; i + 1 < argc; i += 2)
                if (OLIBCFileSetKeyValue("/etc.defaults/orvainfo.conf", argv[i], argv[i + 1], nullptr) != 1) return 3;
            PrintProbes();
        }
    } else if (op == "devpath" && argc == 3) {
        const int size = std::atoi(argv[2]);
        char buffer[256];
        std::memset(buffer, '#', sizeof buffer);
        buffer[sizeof buffer - 1] = '\0';
        const int rc = OLIBCDiskSysDevicePathGet(size > 0 ? buffer : nullptr, size);
        std::printf("%d|%s\n", rc, size > 0 ? buffer : "");
    } else {
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
