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
#include <sys/statvfs.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "core/backup.h"
#include "flash/block_plan.h"
#include "flash/file_copy.h"
#include "flash/mtd.h"
#include "flash/patch_info.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "core/report.h"
#include "core/run.h"

uint64_t gFlashWorkTotal;
uint64_t gFlashWorkBase;

namespace {

constexpr uint32_t kEraseCycle = 524288;  // bytes erased per request
constexpr int kAttempts = 3;
constexpr int64_t kWriteChunk = 16384;
constexpr int64_t kVerifyChunk = 8192;
constexpr size_t kCmdSize = 256;

// Runs a tool by its path, without a shell. cmd is the line shown in the log.
int RunTool(const char *op, const char *cmd, const char *path, const char *a1, const char *a2, const char *a3)
{
    const int rc = OLIBCExec(path, a1, a2, a3, nullptr);
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", op, __LINE__, cmd, rc);
        return -1;
    }
    return 0;
}

// Progress 'P' of the writing: from `from` (the value before the writing)
// up to UPDT_PROGRESS_DONE with the work done.
void ReportPatchProgress(int from)
{
    int value;
    if (gFlashWorkTotal == 0) {
        // Only images of no bytes are planned: the work cannot be weighed.
        value = gFlashWorkDone ? UPDT_PROGRESS_DONE : from;
    } else {
        const uint64_t span = static_cast<uint64_t>(UPDT_PROGRESS_DONE - from);
        const uint64_t share = span * gFlashWorkDone / gFlashWorkTotal;
        value = from + static_cast<int>(share >= span ? span : share);
    }
    UPDTSetProgress('P', value);
}

}  // namespace

namespace {

constexpr const char kMsgBackupFailed[] = "The backup of the flash failed; nothing was changed.";
constexpr const char kMsgBackupNoSpace[] =
    "The backup of the flash failed: not enough space on the volume; nothing was changed.";

// A failed backup takes back what it wrote (a volume filled with a partial
// backup helps nobody) and tells the user why.
int BackupFailed(const char *dir, const char *message)
{
    const int rc = OLIBCExec("/bin/rm", "-rf", dir, nullptr, nullptr);
    if (rc != 0) OLOG_RAW(LOG_ERR, "UPDTBackupOldPartition(%d): fail to remove %s [%d]", __LINE__, dir, rc);
    UPDTSetExtraMessage(message);
    return -1;
}

// The backup file holds exactly the partition: a regular file of its
// length, equal to it byte for byte.
bool BackupMatches(const char *path, const char *device)
{
    struct mtd_info_user info;
    struct stat st;
    if (ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0) return false;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != info.size) {
        OLOG_RAW(LOG_ERR, "UPDTBackupOldPartition(%d): backup [%s] is not a regular file of 0x%08X bytes", __LINE__,
                 path, info.size);
        return false;
    }
    // Not the patch's work: not counted.
    return UPDTVerifyFile(path, device, static_cast<int64_t>(info.size), kVerifyChunk, nullptr) == 0;
}

// Bytes the backup of every FIS partition takes; 0 when a device cannot be
// asked (the copy then finds out).
uint64_t BackupBytes(const FIS_DIR_ENTRY *fisDir, int count)
{
    uint64_t total = 0;
    for (int i = 0; i < count; ++i) {
        const char *device = SzUPDTGetDeviceByName(UPDTFisEntryName(&fisDir[i]).text);
        struct mtd_info_user info;
        if (!device || ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0) return 0;
        total += info.size;
    }
    return total;
}

}  // namespace

int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count, int fReportProgress)
{
    static constexpr const char *kName = "UPDTBackupOldPartition";
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kName, __LINE__);
        return -1;
    }

    char dir[kCmdSize];
    char cmd[kCmdSize];
    if (!UPDTRawBackupDir(dir, sizeof dir) ||
        !OLIBCStrFormat(cmd, sizeof cmd, "/bin/rm -rf %s/%s; /bin/mkdir -p %s/%s", UPDTRawBackupParent(),
                        UPDT_BACKUP_DIR, UPDTRawBackupParent(), UPDT_BACKUP_DIR)) {
        OLOG_RAW(LOG_ERR, "%s(%d): backup path too long [%s]", kName, __LINE__, UPDTRawBackupParent());
        return -1;
    }
    OLOG_RAW(LOG_ERR, "szCmd=[%s]", cmd);
    if (RunTool(kName, cmd, "/bin/rm", "-rf", dir, nullptr) != 0) return -1;
    if (RunTool(kName, cmd, "/bin/mkdir", "-p", dir, nullptr) != 0) return BackupFailed(dir, kMsgBackupFailed);

    // Room for the whole backup, before a byte of it is written.
    const uint64_t needed = BackupBytes(fisDir, count);
    struct statvfs vfs;
    if (needed > 0 && statvfs(dir, &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < needed) {
        OLOG_RAW(LOG_ERR, "%s(%d): not enough space for the backup in %s: %llu bytes needed, %llu free", kName,
                 __LINE__, dir, static_cast<unsigned long long>(needed),
                 static_cast<unsigned long long>(static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize));
        return BackupFailed(dir, kMsgBackupNoSpace);
    }

    for (int i = 0; i < count; ++i) {
        const FisName name = UPDTFisEntryName(&fisDir[i]);
        const char *device = SzUPDTGetDeviceByName(name.text);
        if (!device) {
            OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
            return BackupFailed(dir, kMsgBackupFailed);
        }
        char input[kCmdSize];
        char output[kCmdSize];
        char path[kCmdSize];
        if (!UPDTBackupFilePath(path, sizeof path, name.text) ||
            !OLIBCStrFormat(input, sizeof input, "if=%s", device) ||
            !OLIBCStrFormat(output, sizeof output, "of=%s", path) ||
            !OLIBCStrFormat(cmd, sizeof cmd, "/bin/dd if=\"%s\" of=\"%s/%s/mtd_%s\" bs=16384", device, UPDTRawBackupParent(),
                            UPDT_BACKUP_DIR, name.text)) {
            OLOG_RAW(LOG_ERR, "%s(%d): backup path too long [%s]", kName, __LINE__, UPDTRawBackupParent());
            return BackupFailed(dir, kMsgBackupFailed);
        }
        OLOG_RAW(LOG_ERR, "%s(%d): command=[%s]", kName, __LINE__, cmd);
        if (RunTool(kName, cmd, "/bin/dd", input, output, "bs=16384") != 0) {
            struct statvfs now;
            const bool full = statvfs(dir, &now) == 0 && now.f_bavail == 0;
            return BackupFailed(dir, full ? kMsgBackupNoSpace : kMsgBackupFailed);
        }
        // What the rollback would write back must be what the flash held.
        if (!BackupMatches(path, device)) {
            OLOG_RAW(LOG_ERR, "%s(%d): backup [%s] does not read back as [%s]", kName, __LINE__, path, device);
            return BackupFailed(dir, kMsgBackupFailed);
        }
        if (fReportProgress) UPDTSetProgress('P', UPDT_PROGRESS_BACKUP_FIRST + UPDT_PROGRESS_BACKUP_STEP * i);
    }
    // From here on the flash may change: a run that finds this record
    // restores the partitions from the backup before anything else.
    if (UPDTWriteRecoveryRecord(fisDir, count) != 0) {
        const int err = errno;
        OLOG_RAW(LOG_ERR, "%s(%d): fail to write the recovery record in %s, errno = %d", kName, __LINE__, dir, err);
        return BackupFailed(dir, kMsgBackupFailed);
    }
    return 0;
}

namespace {

// How one phase of an attempt to write a partition ended.
enum class Step {
    kOk,     // go on
    kRetry,  // this attempt failed; another may succeed
    kFatal,  // no attempt can succeed (logged as the partition's failure)
};

constexpr const char *kPatchName = "UPDTDoPatch";

Step FailPartition(const char *device, ssize_t attempt)
{
    OLOG(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", kPatchName, device, attempt);
    return Step::kFatal;
}

// Erases the device from *offset on in requests of step bytes while a
// whole request fits before size; adds what was really erased, and the
// blocks the plan leaves alone or only programs, to *done; the work of
// every request counts for the progress. A request covers the plan's runs
// of blocks to erase inside it (all of it when every block is to be
// erased); a block whose erase failed is erased in every later attempt.
// The progress runs from progressFrom.
void EraseRanges(const char *device, uint32_t size, uint32_t *offset, uint32_t step, const BlockPlan &plan,
                 std::vector<uint8_t> *mustErase, uint64_t *done, int progressFrom)
{
    const uint32_t eb = plan.eraseSize;
    for (; size - *offset >= step && *offset < size; *offset += step) {
        const uint32_t first = *offset / eb;
        const uint32_t last = (*offset + step) / eb;  // one past
        bool whole = true;
        for (uint32_t b = first; b < last && whole; ++b) whole = plan.blocks[b] == BlockAction::kErase;
        if (whole) {
            // The request as it always was.
            if (ORVAMTDErasePartitionRange(device, *offset, step) != 0) {
                OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartitionRange() %d - %d fail", kPatchName,
                         static_cast<int>(*offset), static_cast<int>(*offset + step));
                for (uint32_t i = first; i < last && i < mustErase->size(); ++i) (*mustErase)[i] = 1;
            } else {
                *done += step;
            }
        }
        for (uint32_t b = first; b < last && !whole;) {
            if (plan.blocks[b] != BlockAction::kErase) {
                *done += eb;
                ++b;
                continue;
            }
            uint32_t end = b + 1;
            while (end < last && plan.blocks[end] == BlockAction::kErase) ++end;
            const uint32_t start = b * eb;
            const uint32_t length = (end - b) * eb;
            if (ORVAMTDErasePartitionRange(device, start, length) != 0) {
                OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartitionRange() %d - %d fail", kPatchName, static_cast<int>(start),
                         static_cast<int>(start + length));
                for (uint32_t i = b; i < end; ++i) (*mustErase)[i] = 1;
            } else {
                *done += length;
            }
            b = end;
        }
        gFlashWorkDone += 5ull * step;
        ReportPatchProgress(progressFrom);
    }
}

// Unlocks the device, compares each of its erase blocks with the target
// (the image, then erased bytes) and erases those that must change: in
// cycles of kEraseCycle bytes, the rest by erase blocks. *plan tells the
// write what to program.
Step ErasePhase(const char *device, ssize_t attempt, const char *image, std::vector<uint8_t> *mustErase,
                BlockPlan *plan, int progressFrom)
{
    if (ORVAMTDUnlock(device) != 0) {
        OLOG_RAW(LOG_ERR, "%s: unlock [%s] fail", kPatchName, device);
        return Step::kRetry;
    }
    OLOG(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", kPatchName, device, attempt, kAttempts);
    struct mtd_info_user info;
    if (ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
        OLOG_RAW(LOG_ERR, "Failed to get information of the device [%s]!!\n", device);
        return FailPartition(device, attempt);
    }
    if (info.erasesize > kEraseCycle) {
        OLOG(LOG_ERR, "%s:%d(%s) ERROR!! Erase Size Per Cycle Smaller Than Flash Minimal Erase Size!!", kPatchName);
        return FailPartition(device, attempt);
    }
    if (info.erasesize == 0) {
        // No block to erase by: the rest below could never be erased.
        OLOG(LOG_ERR, "%s:%d(%s) ERROR!! Erase size of [%s] is 0!!", kPatchName, device);
        return FailPartition(device, attempt);
    }
    const uint32_t rest = info.size % kEraseCycle;
    if (rest % info.erasesize != 0) {
        OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail, Erase MTD rest of size fail !!", kPatchName);
        return Step::kRetry;
    }

    // Blocks only where a cycle is made of whole blocks, and on NOR flash
    // (NAND programs whole pages, the last one filled up by the copy);
    // otherwise the whole partition is erased and written.
    BlockPlanOptions options;
    options.trustErased = attempt == 0 && !gfFlashDistrustErased;
    options.eraseAll = kEraseCycle % info.erasesize != 0 || info.size % info.erasesize != 0 || info.writesize > 1;
    mustErase->resize(info.size / info.erasesize, 0);
    options.mustErase = mustErase;
    *plan = UPDTPlanBlocks(device, image, info.size, info.erasesize, options);

    // Only blocks that were really erased (or need no erase) count: a write
    // over flash that still holds the old bits would not read back.
    uint64_t done = 0;
    uint32_t offset = 0;
    EraseRanges(device, info.size, &offset, kEraseCycle, *plan, mustErase, &done, progressFrom);
    EraseRanges(device, info.size, &offset, info.erasesize, *plan, mustErase, &done, progressFrom);
    if (done != info.size) {
        OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail", kPatchName);
        return Step::kRetry;
    }
    gFlashWorkBase += 5ull * info.size;
    return Step::kOk;
}

// Copies the record's image from the update directory onto the device: the
// blocks the plan does not leave alone.
Step WritePhase(const PatchInfo &p, const char *device, ssize_t attempt, const char *image, const BlockPlan &plan)
{
    if (!image) {
        OLOG(LOG_ERR, "%s:%d(%s) image path too long [%s/%s]", kPatchName, gszUpdateDir, p.file);
        return Step::kRetry;
    }
    OLOG(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", kPatchName, device, attempt, kAttempts);
    const int64_t expected = static_cast<int64_t>(p.datalen);
    const int rc = plan.EveryBlockErased() ? UPDTCopyFile(image, device, expected, kWriteChunk)
                                           : UPDTCopyFileBlocks(image, device, expected, kWriteChunk, plan, &gFlashWorkDone);
    return rc < 0 ? Step::kRetry : Step::kOk;
}

// Reads the device back against the image, and the rest of the partition
// against erased flash: the partition holds exactly what a whole erase and
// write would have left.
Step VerifyPhase(const PatchInfo &p, const char *device, ssize_t attempt, const char *image)
{
    OLOG(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", kPatchName, device, attempt, kAttempts);
    if (UPDTVerifyFile(image, device, static_cast<int64_t>(p.datalen), kVerifyChunk) < 0) return Step::kRetry;
    struct stat st;
    struct mtd_info_user info;
    if (stat(image, &st) != 0 || ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0 ||
        UPDTVerifyErasedTail(kPatchName, device, static_cast<int64_t>(st.st_size), info.size) != 0) {
        return Step::kRetry;
    }
    return Step::kOk;
}

// One attempt: erase, write, verify. writtenBefore is the image bytes of
// the records written before this one; the attempt's progress starts there
// (the bar from progressFrom).
Step PatchAttempt(const PatchInfo &p, const char *device, ssize_t attempt, int64_t writtenBefore,
                  std::vector<uint8_t> *mustErase, int progressFrom)
{
    gFlashWorkDone = gFlashWorkBase + static_cast<uint64_t>(2 * writtenBefore);
    ReportPatchProgress(progressFrom);

    char path[kCmdSize];
    const char *image = OLIBCPathJoin(path, sizeof path, gszUpdateDir, p.file ? p.file : "") ? path : nullptr;
    BlockPlan plan;
    Step step = ErasePhase(device, attempt, image, mustErase, &plan, progressFrom);
    if (step != Step::kOk) return step;
    step = WritePhase(p, device, attempt, image, plan);
    if (step != Step::kOk) return step;
    return VerifyPhase(p, device, attempt, image);
}

// Up to kAttempts attempts. 0, or -1 when none succeeded.
int PatchWithRetries(const PatchInfo &p, const char *device, int64_t writtenBefore, int progressFrom)
{
    std::vector<uint8_t> mustErase;  // blocks an erase request failed on
    for (ssize_t attempt = 0; attempt < kAttempts; ++attempt) {
        switch (PatchAttempt(p, device, attempt, writtenBefore, &mustErase, progressFrom)) {
        case Step::kOk: return 0;
        case Step::kFatal: return -1;
        case Step::kRetry: break;
        }
    }
    FailPartition(device, static_cast<ssize_t>(kAttempts));
    return -1;
}

// Resizes the plan's partitions when an image does not fit, checks the new
// layout and weighs the work of the whole patch. 0, or -1.
int PreparePatch(const FIS_DIR_ENTRY *fisDir, int count, int records)
{
    bool resize = false;
    for (int i = 0; i < records; ++i) resize = resize || gPatchInfo[i].balance < 0;
    if (resize) {
        OLOG_RAW(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", kPatchName, __LINE__);
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, records) != 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): fail to resize", kPatchName, __LINE__);
            return -1;
        }
    }
    // The new layout must neither overlap nor leave the flash before the
    // first partition is erased.
    if (UPDTCheckPlanGeometry(fisDir, count) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to resize", kPatchName, __LINE__);
        return -1;
    }

    int64_t planned = 0;
    for (int i = 0; i < records; ++i) {
        if (gPatchInfo[i].fneedupdate == 1) planned += gPatchInfo[i].datalen;
    }
    gFlashWorkTotal = static_cast<uint64_t>(7.7 * static_cast<double>(static_cast<int64_t>(gFlashWorkTotal) + planned));
    return 0;
}

// The windows the patch has set: one for each record it reached (a record
// is patched once per run, so there are never more than the plan's).
struct Window {
    uint32_t base;
    uint32_t size;
};
Window gWindows[UPDT_PATCH_INFO_MAX];
int gWindowCount;

// Writes one record of the plan: its partition's new geometry, the image
// (with retries) and its FIS entry, the bar from progressFrom. 0, or -1.
int PatchRecord(const PatchInfo &p, int64_t writtenBefore, int progressFrom)
{
    const char *device = SzUPDTGetDeviceByName(p.part);
    if (!device) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", kPatchName, __LINE__);
        return -1;
    }
    // The range and FIS requests get the same three tries as the erase,
    // write and verify: one refused request does not end the update.
    bool ranged = false;
    for (int attempt = 0; attempt < kAttempts && !ranged; ++attempt) {
        ranged = ORVAMTDModifyPartitionSize(device, p.start, p.size) == 0;
        if (!ranged) OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyPartitionSize() fail", kPatchName);
    }
    if (!ranged) return -1;
    if (gWindowCount < UPDT_PATCH_INFO_MAX) gWindows[gWindowCount++] = {p.start, p.size};
    if (PatchWithRetries(p, device, writtenBefore, progressFrom) != 0) return -1;

    MTD_FIS_UPDATE rec;
    ORVAMTDInitFISUpdate(&rec, p.part, p.start, p.size, static_cast<uint32_t>(p.datalen));
    // A rewrite costs the directory's block an erase: none when the entry
    // already holds these values.
    bool entered = UPDTFisEntryHolds(gszDevMtdPartition, rec);
    if (entered) OLOG_RAW(LOG_ERR, "%s: the FIS entry of [%s] is up to date", kPatchName, p.part);
    for (int attempt = 0; attempt < kAttempts && !entered; ++attempt) {
        entered = ORVAMTDModifyFISEntry(gszDevMtdPartition, &rec) == 0;
        if (!entered) OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyFISEntry() fail", kPatchName);
    }
    if (!entered) return -1;
    OLOG_RAW(LOG_ERR, "%s: Finish updating [%s]", kPatchName, p.part);
    return 0;
}

}  // namespace

int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count, int progressFrom)
{
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kPatchName, __LINE__);
        return -1;
    }
    if (progressFrom > UPDT_PROGRESS_DONE) progressFrom = UPDT_PROGRESS_DONE;
    gWindowCount = 0;
    if (gPatchInfoCount <= 0) return 0;
    const int records = gPatchInfoCount < UPDT_PATCH_INFO_MAX ? gPatchInfoCount : UPDT_PATCH_INFO_MAX;
    if (PreparePatch(fisDir, count, records) != 0) return -1;

    int64_t writtenBefore = 0;  // image bytes of the records before this one
    for (int i = 0; i < records; ++i) {
        const PatchInfo &p = gPatchInfo[i];
        if (p.fneedupdate == 0) {
            OLOG_RAW(LOG_ERR, "%s: skip updating [%s]", kPatchName, p.part);
            continue;
        }
        if (PatchRecord(p, writtenBefore, progressFrom) != 0) return -1;
        writtenBefore += p.datalen;
    }
    return 0;
}

int UPDTWriteRecoveryRecord(const FIS_DIR_ENTRY *fisDir, int count)
{
    char dir[kCmdSize];
    if (!UPDTRawBackupDir(dir, sizeof dir)) return -1;
    std::string text = "# backup complete; the flash may be changed from here on\n";
    for (int i = 0; i < count; ++i) text += std::string(UPDTFisEntryName(&fisDir[i]).text) + "\n";
    // The record promises a backup to restore from after a power cut: the
    // copies dd left in the page cache, their names and the backup
    // directory's own entry go to storage before it is written.
    for (int i = 0; i < count; ++i) {
        char path[kCmdSize];
        if (!UPDTBackupFilePath(path, sizeof path, UPDTFisEntryName(&fisDir[i]).text) || !OLIBCFileSync(path))
            return -1;
    }
    if (!OLIBCFileSync(dir) || !OLIBCDirSyncOf(dir)) return -1;
    return UPDTJournalSet(UPDT_JOURNAL_RAW_FLASH, text.data(), text.size());
}

bool UPDTPatchReached(uint32_t base, uint32_t size)
{
    if (size == 0) return gWindowCount > 0;
    const uint64_t end = static_cast<uint64_t>(base) + size;
    for (int i = 0; i < gWindowCount; ++i) {
        const uint64_t wEnd = static_cast<uint64_t>(gWindows[i].base) + gWindows[i].size;
        if (gWindows[i].base < end && base < wEnd) return true;
    }
    return false;
}
