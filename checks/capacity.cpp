// The analysis step: model, version gate and space checks of an update.
#include "checks/capacity.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <memory>
#include <strings.h>
#include <sys/ioctl.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "core/command.h"
#include "core/report.h"
#include "core/run.h"

namespace {

// Added to the extract size in the system-partition check; capacity must be at least extract size
// plus this, so an extract of 100000 KiB needs 110240 KiB.
constexpr int64_t kSystemMarginKiB = 10240;
// Used as the capacity in place of partition 1's own size when UPDTIsSystemPartitionResizable
// accepts the layout.
constexpr uint32_t kResizableCapacityKiB = 361431;
constexpr uint64_t kResizableStartAbove = 1333331;
constexpr int64_t kResizableSizes[] = {273042, 530082};
constexpr const char kPackageDir[] = "/var/packages/Python";
constexpr const char kInstalledRoot[] = "/tmpRoot";
constexpr const char kRaidDevice[] = "/dev/md0";
constexpr const char kSystemDisk[] = "/dev/sda";
constexpr const char kSfdisk[] = "/sbin/sfdisk";
constexpr const char kMsgSystemVolume[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// On overflow both operands share a sign, so the sign of a decides which limit the sum is held at.
int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

int64_t SaturatingDouble(int64_t a)
{
    int64_t twice;
    if (__builtin_mul_overflow(a, 2, &twice)) return a > 0 ? INT64_MAX : INT64_MIN;
    return twice;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Does one internal data volume have room for the update's packages, which
// are migrated at the next boot? External volumes (USB, SATA, /volumeX...)
// do not count; with none but those the test passes.
bool VolumeSpaceTest(int64_t packageExtractSize)
{
    // Free space is compared with twice the package extract size, held at INT64_MAX rather than
    // wrapped.
    const int64_t need = SaturatingDouble(packageExtractSize);

    bool passed = false;
    StrListPtr list(OLIBCListAlloc(1024));
    if (list) {
        FS_PATH_FILTER filter{"/volume", 1};
        // FSPathEnum takes the list by address and may leave another pointer there; ownership
        // passes to raw for the call and list takes back whatever raw then holds.
        StrList *raw = list.release();
        const int rc = FSPathEnum(&filter, &raw);
        list.reset(raw);
        if (rc != 0) {
            OLOG(LOG_ERR, "%s:%d Failed to enumerate file system path, errno=%d \n", static_cast<int>(OLIBCErrGet()));
        } else {
            const int count = static_cast<int>(list->count);
            int examined = 0;
            int external = 0;
            bool found = false;
            // The scan stops at the first internal volume with room, so examined counts only the
            // paths visited.
            for (int i = 0; i < count && !found; ++i) {
                const char *path = OLIBCListGet(list.get(), i);
                ++examined;
                VOLUME_PATH_INFO info{};
                if (!path || OLIBCVolumePathParse(path, &info) != 1 || info.kind != VOLUME_KIND_INTERNAL) {
                    ++external;
                    continue;
                }
                // Bytes are shifted down to KiB, and the volume must have strictly more than the
                // need.
                const int64_t freeKiB = static_cast<int64_t>(OLIBCFsAvailSizeGet(path) >> 10);
                if (freeKiB > need) found = true;
            }
            // True when no visited path was internal, including an empty list: with no internal
            // data volume the test passes.
            if (external == examined) {
                passed = true;
            } else {
                OLOG(LOG_ERR, "%s:%d [%s] Find [%d] internal volume, external volume count= [%d]", "CheckPackageSize",
                     count, external);
                if (found) {
                    passed = true;
                } else {
                    char text[256];
                    (void)std::snprintf(text, sizeof text,
                                        "Insufficient capacity for update. Please make sure the volume has at least "
                                        "%.2f MB available.",
                                        static_cast<double>((need >> 10) + 1));
                    UPDTSetExtraMessage(text);
                }
            }
        }
    }
    // The list is released before the result is logged, on every path.
    list.reset();
    OLOG(LOG_ERR, "%s:%d %s, err=%d", "CheckPackageSize", passed ? 0 : -1);
    return passed;
}

// The installed system on disk: mounted on /tmpRoot, gated once more.
int CheckInstalledSystem(int networkInstall, const PatchVersionInfo *patch)
{
    char device[32] = "";
    OLIBCDiskSysDevicePathGet(device, sizeof device);
    // The system disk's root partition is mounted at /tmpRoot; CheckPackageSize unmounts it
    // afterwards.
    if (UPDTMountRootPartition(device, kInstalledRoot) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to mount root partition at %s", kInstalledRoot);
        return UPDT_ERR_MOUNT_ROOT;
    }
    SystemVersionInfo installed{};
    int code = 0;
    // A disk without a readable system takes any update.
    if (UPDTGetSystemVersion(kInstalledRoot, &installed, &code) != 0) return 0;
    // The same gate as for the running system, with 1 in place of 0 as its fourth argument; code
    // carries the failure.
    if (UPDTCheckVersion(&installed, patch, networkInstall, 1, &code) != 0) return code;
    return 0;
}

int Analyze(int networkInstall, PatchVersionInfo *patch)
{
    int code = 0;
    // The patch's version fields are read from the update directory; every later check uses them.
    if (UPDTGetPatchVersion(gszUpdateDir, patch, &code) != 0) return code;

    if (!UPDTCheckSystemPartition(patch->extractSize)) {
        UPDTSetExtraMessage(kMsgSystemVolume);
        return UPDT_ERR_SPACE;
    }

    SystemVersionInfo running{};
    if (UPDTGetSystemVersion("/", &running, &code) != 0) return code;
    if (UPDTCheckVersion(&running, patch, networkInstall, 0, &code) != 0) return code;

    // Model check: the unique strings are compared without regard to case, in at most 128
    // characters.
    if (strncasecmp(running.unique, patch->unique, 128) != 0) {
        OLOG(LOG_ERR, "%s:%d Org Unique = [%s], New Unique=[%s]", running.unique, patch->unique);
        return UPDT_ERR_MODEL;
    }

    // Outside network install the checks end here: the data-volume and installed-system checks run
    // only in network install.
    if (!networkInstall) return 0;

    // The data-volume test runs only when the package directory exists.
    if (OLIBCFileCheckDir(kPackageDir) && !VolumeSpaceTest(patch->packageExtractSize)) return UPDT_ERR_SPACE;

    // This condition matches the unmount in CheckPackageSize, so /tmpRoot is mounted and released
    // under the same condition.
    if (!gfSupportUbifs) return CheckInstalledSystem(networkInstall, patch);
    return 0;
}

}  // namespace

int CheckPackageSize(int networkInstall, PatchVersionInfo *patch)
{
    // A null patch is replaced by a local record, so Analyze always has one to fill.
    PatchVersionInfo scratch{};
    if (!patch) patch = &scratch;
    // Zeroed first, so fields that an early return leaves unset read as zero to the caller.
    std::memset(patch, 0, sizeof *patch);

    const int code = Analyze(networkInstall, patch);
    // In network-install mode /tmpRoot is released on every way out, also
    // when it was never mounted by this step.
    if (networkInstall && !gfSupportUbifs) UPDTUmount(kInstalledRoot);
    return code;
}

int UPDTCheckSystemPartition(int64_t extractSize)
{
    // With UBIFS the partition is not measured and always passes.
    if (gfSupportUbifs) return 1;

    uint32_t capacity = 0;  // KiB
    UniqueFd md;
    if (OLIBCConfSupportRaid()) {
        // With RAID the capacity is the size of the md device, read in bytes and turned into KiB.
        md.reset(open(kRaidDevice, O_RDONLY | O_CLOEXEC));
        if (!md) {
            OLOG(LOG_ERR, "%s:%d Failed to open [%s]", kRaidDevice);
            return 0;
        }
        uint64_t bytes = 0;
        if (ioctl(md.get(), BLKGETSIZE64, &bytes) != 0) {
            OLOG(LOG_ERR, "%s:%d Failed to ioctl get size [BLKGETSIZE64]");
            return 0;
        }
        // Held at the largest count the 32-bit field can carry rather than
        // wrapped round to a small one.
        const uint64_t kib = bytes / 1024;
        capacity = kib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kib);
    } else {
        uint64_t start = 0;
        uint32_t id = 0;
        // Without RAID the capacity comes from the sector count of partition 1 of the system disk.
        const int64_t sectors = RCPartitionConfigs(1, kSystemDisk, &start, &id);
        if (sectors < 0) {
            OLOG(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda1) failed");
            return 0;
        }
        if (UPDTIsSystemPartitionResizable(sectors)) {
            capacity = kResizableCapacityKiB;
        } else {
            // Two sectors of the listing make one KiB: 4980480 sectors give 2490240 KiB.
            const int64_t kib = sectors / 2;
            capacity = kib > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kib);
        }
    }

    // Strict comparison with the extract size plus the margin minus one means capacity equal to
    // the extract size plus the margin passes, which is also the figure logged on failure.
    if (static_cast<int64_t>(capacity) > SaturatingAdd(extractSize, kSystemMarginKiB - 1)) return 1;
    OLOG(LOG_ERR, "%s:%d System Partition is not sufficient. (%lu < %lld)", static_cast<unsigned long>(capacity),
         static_cast<long long>(SaturatingAdd(extractSize, kSystemMarginKiB)));
    return 0;
}

int UPDTIsSystemPartitionResizable(int64_t partition1Sectors)
{
    uint64_t start = 0;
    uint32_t id = 0;
    if (RCPartitionConfigs(3, kSystemDisk, &start, &id) < 0) {
        OLOG(LOG_ERR, "%s:%d RCPartitionConfigs(/dev/sda3) failed");
        return 0;
    }
    // Partition 3 must start strictly above this sector; a start exactly at it is refused.
    if (start <= kResizableStartAbove) {
        OLOG(LOG_ERR, "%s:%d System Partition is not resizeable. (%llu)", static_cast<unsigned long long>(start));
        return 0;
    }
    // Partition 1 must have exactly one of the listed sector counts.
    for (int64_t size : kResizableSizes) {
        if (partition1Sectors == size) return 1;
    }
    return 0;
}

int64_t RCPartitionLineParse(const char *line, uint64_t *start, uint32_t *id)
{
    if (!line) return -1;
    // Fields: device, start, end, sectors, id, then the type text. Runs of
    // blanks separate them; a line end belongs to the field before it.
    const char *field[5] = {};
    const char *p = line;
    int n = 0;
    // Splitting stops after five fields; running out of text earlier leaves n below five and the
    // line is refused.
    while (n < 5) {
        while (IsBlank(*p)) ++p;
        if (*p == '\0') break;
        field[n++] = p;
        while (*p != '\0' && !IsBlank(*p)) ++p;
    }
    // A blank must follow the id, so the line must carry type text: "/dev/sda1 2048 4982527
    // 4980480 fd Linux" gives start 2048, 4980480 sectors and id 0xfd, while a line ending at "fd"
    // returns -1.
    if (n < 5 || !IsBlank(*p)) return -1;

    // A sector number is never negative: a sign would wrap the start round
    // to a huge sector, and a negative size is no size.
    if (field[1][0] == '-') return -1;
    const uint64_t startSector = std::strtoull(field[1], nullptr, 10);
    const long long sectors = std::strtoll(field[3], nullptr, 10);
    if (sectors < 0) return -1;
    // The id is read as hexadecimal and held at UINT32_MAX if larger.
    const unsigned long long partitionId = std::strtoull(field[4], nullptr, 16);

    if (start) *start = startSector;
    if (id) *id = partitionId > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(partitionId);
    return static_cast<int64_t>(sectors);
}

int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id)
{
    if (partition <= 0 || !disk) return -1;
    // Both "sda" and "/dev/sda" lead to the same device path "/dev/sda".
    if (std::strncmp(disk, "/dev/", 5) == 0) disk += 5;

    // A name cut to fit would ask about some other device.
    char number[64];
    char device[64];
    if (!OLIBCStrFormat(number, sizeof number, "-N%d", partition) ||
        !OLIBCStrFormat(device, sizeof device, "/dev/%s", disk)) {
        return -1;
    }

    // sfdisk is started with its arguments as a list and no shell, asked for the one partition in
    // sector units.
    ProcStream sfdisk(OLIBCProcPopen(kSfdisk, "r", "-l", "-uS", number, device, nullptr));
    if (!sfdisk) return -1;
    char line[256];
    // Only the first output line is parsed; no line, or a line that does not parse, gives -1.
    if (!OLIBCProcFgets(line, sizeof line, sfdisk.get())) return -1;

    uint64_t startSector = 0;
    uint32_t partitionId = 0;
    const int64_t sectors = RCPartitionLineParse(line, &startSector, &partitionId);
    if (sectors < 0) return -1;
    if (start) *start = startSector;
    if (id) *id = partitionId;
    return sectors;
}
