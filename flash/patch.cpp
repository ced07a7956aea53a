// Raw-flash patching: backup of every FIS partition, writing the plan's
// images with retries, and the rollback to the old partitions.
//
// The tools (rm, mkdir, dd) are started by their paths without a shell, so
// no name read from flash or from the file system can become part of a
// command. The command lines are still formatted as they would be typed, in
// the fixed buffers, for the log; a line that does not fit fails, so that a
// path is never cut short.
#include "flash/patch.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <sys/types.h>

#include "flash/mtd.h"
#include "flash/patch_info.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "updater/updater.h"

uint64_t gFlashWorkTotal;
uint64_t gFlashWorkBase;

namespace {

constexpr uint32_t kEraseCycle = 524288;  // bytes erased per request
constexpr int kAttempts = 3;
constexpr int64_t kWriteChunk = 16384;
constexpr int64_t kVerifyChunk = 8192;
constexpr size_t kCmdSize = 256;

// Formats into buf; false when the text does not fit whole.
template <size_t N, typename... Args>
bool Format(char (&buf)[N], const char *fmt, Args... args)
{
    const int n = std::snprintf(buf, N, fmt, args...);
    return n >= 0 && static_cast<size_t>(n) < N;
}

// Runs a tool by its path, without a shell. cmd is the line shown in the log.
int RunTool(const char *op, const char *cmd, const char *path, const char *a1, const char *a2,
            const char *a3)
{
    const int rc = OLIBCExec(path, a1, a2, a3, nullptr);
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", op, __LINE__, cmd, rc);
        return -1;
    }
    return 0;
}

void ReportPatchProgress()
{
    int value;
    if (gFlashWorkTotal == 0) {
        // Only images of no bytes are planned: the work cannot be weighed.
        value = gFlashWorkDone ? 100 : 60;
    } else {
        const uint64_t share = 40 * gFlashWorkDone / gFlashWorkTotal;
        value = share >= 100 ? 160 : 60 + static_cast<int>(share);
    }
    UPDTSetProgress('P', value);
}

// The backup file of a FIS entry: <update dir>/b@ckup/mtd_<name>.
bool BackupPath(char (&path)[kCmdSize], const char *name)
{
    return Format(path, "%s/%s/mtd_%s", gszUpdateDir, UPDT_BACKUP_DIR, name);
}

}  // namespace

int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count)
{
    static constexpr const char *kName = "UPDTBackupOldPartition";
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kName, __LINE__);
        return -1;
    }

    char dir[kCmdSize];
    char cmd[kCmdSize];
    if (!Format(dir, "%s/%s", gszUpdateDir, UPDT_BACKUP_DIR) ||
        !Format(cmd, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", gszUpdateDir, UPDT_BACKUP_DIR, gszUpdateDir,
                UPDT_BACKUP_DIR)) {
        OLOG_RAW(LOG_ERR, "%s(%d): backup path too long [%s]", kName, __LINE__, gszUpdateDir);
        return -1;
    }
    OLOG_RAW(LOG_ERR, "szCmd=[%s]", cmd);
    if (RunTool(kName, cmd, "/bin/rm", "-rf", dir, nullptr) != 0) return -1;
    if (RunTool(kName, cmd, "/bin/mkdir", "-p", dir, nullptr) != 0) return -1;

    for (int i = 0; i < count; ++i) {
        const FisName name = UPDTFisEntryName(&fisDir[i]);
        const char *device = SzUPDTGetDeviceByName(name.text);
        if (!device) {
            OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
            return -1;
        }
        char input[kCmdSize];
        char output[kCmdSize];
        char path[kCmdSize];
        if (!BackupPath(path, name.text) || !Format(input, "if=%s", device) || !Format(output, "of=%s", path) ||
            !Format(cmd, "/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384", device, gszUpdateDir,
                    UPDT_BACKUP_DIR, name.text)) {
            OLOG_RAW(LOG_ERR, "%s(%d): backup path too long [%s]", kName, __LINE__, gszUpdateDir);
            return -1;
        }
        OLOG_RAW(LOG_ERR, "%s(%d): command=[%s]", kName, __LINE__, cmd);
        if (RunTool(kName, cmd, "/bin/dd", input, output, "bs=16384") != 0) return -1;
        UPDTSetProgress('P', 30 + 5 * i);
    }
    return 0;
}

int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count)
{
    static constexpr const char *kName = "UPDTDoPatch";
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kName, __LINE__);
        return -1;
    }
    if (gPatchInfoCount <= 0) return 0;
    const int records = gPatchInfoCount < UPDT_PATCH_INFO_MAX ? gPatchInfoCount : UPDT_PATCH_INFO_MAX;

    bool resize = false;
    for (int i = 0; i < records; ++i) resize = resize || gPatchInfo[i].balance < 0;
    if (resize) {
        OLOG_RAW(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", kName, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, records) != 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): fail to resize", kName, __LINE__);
            return -1;
        }
    }
    // The new layout must neither overlap nor leave the flash before the
    // first partition is erased.
    if (UPDTCheckPlanGeometry(fisDir, count) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to resize", kName, __LINE__);
        return -1;
    }

    int64_t planned = 0;
    for (int i = 0; i < records; ++i) {
        if (gPatchInfo[i].fneedupdate == 1) planned += gPatchInfo[i].datalen;
    }
    gFlashWorkTotal = static_cast<uint64_t>(7.7 * static_cast<double>(static_cast<int64_t>(gFlashWorkTotal) + planned));

    int64_t writtenBefore = 0;  // image bytes of the records before this one
    for (int i = 0; i < records; ++i) {
        const PatchInfo &p = gPatchInfo[i];
        if (p.fneedupdate == 0) {
            OLOG_RAW(LOG_ERR, "%s: skip updating [%s]", kName, p.part);
            continue;
        }
        const char *device = SzUPDTGetDeviceByName(p.part);
        if (!device) {
            OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
            return -1;
        }
        if (ORVAMTDModifyPartitionSize(device, p.start, p.size) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyPartitionSize() fail", kName);
            return -1;
        }

        for (ssize_t j = 0;; ++j) {
            bool ok = false;
            do {
                gFlashWorkDone = gFlashWorkBase + static_cast<uint64_t>(2 * writtenBefore);
                ReportPatchProgress();

                if (ORVAMTDUnlock(device) != 0) {
                    OLOG_RAW(LOG_ERR, "%s: unlock [%s] fail", kName, device);
                    break;
                }
                OLOG(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", kName, device, j, kAttempts);
                struct mtd_info_user info;
                if (ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
                    OLOG_RAW(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
                    OLOG(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", kName, device, j);
                    return -1;
                }
                if (info.erasesize > kEraseCycle) {
                    OLOG(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!",
                         kName);
                    OLOG(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", kName, device, j);
                    return -1;
                }
                if (info.erasesize == 0) {
                    // No block to erase by: the rest below could never be erased.
                    OLOG(LOG_ERR, "%s:%d(%s) ERROR!! Erase size of [%s] is 0!!", kName, device);
                    OLOG(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", kName, device, j);
                    return -1;
                }
                const uint32_t rest = info.size % kEraseCycle;
                if (rest % info.erasesize != 0) {
                    OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail, Erase MTD rest of size fail !!", kName);
                    break;
                }

                // Only ranges that were really erased count: a write over
                // flash that still holds the old bits would not read back.
                uint64_t erased = 0;
                uint32_t offset = 0;
                for (; info.size - offset >= kEraseCycle; offset += kEraseCycle) {
                    if (ORVAMTDErasePartitionRange(device, offset, kEraseCycle) != 0) {
                        OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartitionRange() %d - %d fail", kName,
                                 static_cast<int>(offset), static_cast<int>(offset + kEraseCycle));
                    } else {
                        erased += kEraseCycle;
                    }
                    gFlashWorkDone += 5ull * kEraseCycle;
                    ReportPatchProgress();
                }
                for (; info.size - offset >= info.erasesize && offset < info.size; offset += info.erasesize) {
                    if (ORVAMTDErasePartitionRange(device, offset, info.erasesize) != 0) {
                        OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartitionRange() %d - %d fail", kName,
                                 static_cast<int>(offset), static_cast<int>(offset + info.erasesize));
                    } else {
                        erased += info.erasesize;
                    }
                    gFlashWorkDone += 5ull * info.erasesize;
                    ReportPatchProgress();
                }
                if (erased != info.size) {
                    OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail", kName);
                    break;
                }
                gFlashWorkBase += 5ull * info.size;

                char image[kCmdSize];
                if (!Format(image, "%s/%s", gszUpdateDir, p.file ? p.file : "")) {
                    OLOG(LOG_ERR, "%s:%d(%s) image path too long [%s/%s]", kName, gszUpdateDir, p.file);
                    break;
                }
                OLOG(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", kName, device, j, kAttempts);
                if (UPDTCopyFile(image, device, static_cast<int64_t>(p.datalen), kWriteChunk) < 0) break;
                OLOG(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", kName, device, j, kAttempts);
                if (UPDTVerifyFile(image, device, static_cast<int64_t>(p.datalen), kVerifyChunk) < 0) break;
                ok = true;
            } while (false);

            if (ok) break;
            if (j == kAttempts - 1) {
                OLOG(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", kName, device,
                     static_cast<ssize_t>(kAttempts));
                return -1;
            }
        }

        MTD_FIS_UPDATE rec;
        ORVAMTDInitFISUpdate(&rec, p.part, p.start, p.size, static_cast<uint32_t>(p.datalen));
        if (ORVAMTDModifyFISEntry(gszDevMtdPartition, &rec) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyFISEntry() fail", kName);
            return -1;
        }
        OLOG_RAW(LOG_ERR, "%s: Finish updating [%s]", kName, p.part);
        writtenBefore += p.datalen;
    }
    return 0;
}

int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count)
{
    static constexpr const char *kName = "UPDTRollBack";
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kName, __LINE__);
        return -1;
    }
    const int records = gPatchInfoCount < UPDT_PATCH_INFO_MAX ? gPatchInfoCount : UPDT_PATCH_INFO_MAX;
    for (int i = 0; i < records; ++i) {
        const PatchInfo &p = gPatchInfo[i];
        if (p.fneedupdate == 0) {
            OLOG_RAW(LOG_ERR, "%s: skip recoverying [%s]", kName, p.part);
            continue;
        }
        const int idx = GetIdxByName(p.part, fisDir, count);
        if (idx < 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kName, __LINE__, i, p.part ? p.part : "");
            return -1;
        }
        const FIS_DIR_ENTRY &entry = fisDir[idx];
        const FisName name = UPDTFisEntryName(&entry);
        const char *device = SzUPDTGetDeviceByName(p.part);
        if (!device) {
            OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
            return -1;
        }

        char path[kCmdSize];
        char input[kCmdSize];
        char output[kCmdSize];
        char cmd[kCmdSize];
        if (!BackupPath(path, name.text) || !Format(input, "if=%s", path) || !Format(output, "of=%s", device) ||
            !Format(cmd, "/bin/dd if=\"%s/%s/mtd_%s\" of=\"%s\" bs=131072", gszUpdateDir, UPDT_BACKUP_DIR,
                    name.text, device)) {
            OLOG_RAW(LOG_ERR, "%s(%d): backup path too long [%s]", kName, __LINE__, gszUpdateDir);
            return -1;
        }
        // Without its backup the partition would be erased and left empty.
        struct stat st;
        if (stat(path, &st) != 0) {
            const int err = errno;
            OLOG_RAW(LOG_ERR, "%s(%d): no backup [%s] of [%s], errno = %d", kName, __LINE__, path, device, err);
            return -1;
        }

        if (ORVAMTDModifyPartitionSize(device, entry.flashBase, entry.size) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyPartitionSize() fail", kName);
            return -1;
        }
        if (ORVAMTDUnlock(device) != 0) {
            OLOG_RAW(LOG_ERR, "%s: unlock [%s] fail", kName, device);
            return -1;
        }
        OLOG(LOG_ERR, "%s:%d(%s) ORVAMTDErasePartition(%s)...", kName, device);
        if (ORVAMTDErasePartition(device) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail", kName);
            return -1;
        }
        OLOG_RAW(LOG_ERR, "%s(%d): command=[%s]", kName, __LINE__, cmd);
        if (RunTool(kName, cmd, "/bin/dd", input, output, "bs=131072") != 0) return -1;

        MTD_FIS_UPDATE rec;
        ORVAMTDInitFISUpdate(&rec, name.text, entry.flashBase, entry.size, entry.dataLength);
        if (ORVAMTDModifyFISEntry(gszDevMtdPartition, &rec) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyFISEntry() fail", kName);
            return -1;
        }
    }
    return 0;
}
