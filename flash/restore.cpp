// Putting partitions back from the backup: the rollback of a failed patch,
// the repair of an update that was cut after its backup, and the checks
// that run before anything is erased.
//
// The backup in "b@ckup" is complete and read back before the first erase;
// then the raw flash's part of the update's journal is written. While it
// stands the flash may hold a mix of old and new partitions and a FIS
// directory that does not describe them, so every run that finds it
// restores the old partitions first. The part goes once the flash reads back as the
// backup; the driver removes the directory at the end of a run, unless the
// part still stands (a rollback that left partitions it could not
// restore): the backup is then all that can repair them.
#include "flash/restore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

#include "checksum/checksum.h"
#include "core/backup.h"
#include "flash/block_plan.h"
#include "flash/file_copy.h"
#include "flash/mtd.h"
#include "flash/patch.h"
#include "flash/patch_info.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "core/report.h"
#include "core/run.h"

namespace {

constexpr int kAttempts = 3;
constexpr size_t kPathSize = 256;
constexpr int64_t kVerifyChunk = 8192;
constexpr int64_t kRestoreChunk = 131072;

// Erases the runs of blocks the plan marks for erasing and writes the
// backup into every block it does not keep. 0, or -1.
int RestoreBlocks(const char *op, const char *device, const char *path, const BlockPlan &plan,
                  std::vector<uint8_t> *mustErase)
{
    const uint32_t eb = plan.eraseSize;
    for (uint32_t b = 0; b < plan.blocks.size();) {
        if (plan.blocks[b] != BlockAction::kErase) {
            ++b;
            continue;
        }
        uint32_t end = b + 1;
        while (end < plan.blocks.size() && plan.blocks[end] == BlockAction::kErase) ++end;
        if (ORVAMTDErasePartitionRange(device, b * eb, (end - b) * eb) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail", op);
            for (uint32_t i = b; i < end && i < mustErase->size(); ++i) (*mustErase)[i] = 1;
            return -1;
        }
        b = end;
    }
    if (plan.Bytes(BlockAction::kKeep) == plan.blocks.size() * static_cast<uint64_t>(eb)) return 0;
    OLOG(LOG_ERR, "%s:%d(%s) writing the blocks of [%s] that differ from [%s]: 0x%llx bytes erased, 0x%llx programmed",
         op, device, path, static_cast<unsigned long long>(plan.Bytes(BlockAction::kErase)),
         static_cast<unsigned long long>(plan.Bytes(BlockAction::kErase) + plan.Bytes(BlockAction::kProgram)));
    // Not the patch's work: not counted.
    return UPDTCopyFileBlocks(path, device, static_cast<int64_t>(plan.blocks.size()) * eb, kRestoreChunk, plan,
                              nullptr);
}

// One partition put back from its backup file: the old range, erase, the
// backup written and read back, the old FIS entry. Each try goes through
// all steps; up to kAttempts tries. Only the blocks that differ from the
// backup are erased and written, unless eraseAll. 0, or -1.
int RestorePartition(const char *op, const FIS_DIR_ENTRY &entry, bool rewriteEntry, bool eraseAll)
{
    const FisName name = UPDTFisEntryName(&entry);
    const char *device = SzUPDTGetDeviceByName(name.text);
    if (!device) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", op, __LINE__);
        return -1;
    }
    char path[kPathSize];
    char input[kPathSize];
    char output[kPathSize];
    char cmd[kPathSize];
    if (!UPDTBackupFilePath(path, sizeof path, name.text) || !OLIBCStrFormat(input, sizeof input, "if=%s", path) ||
        !OLIBCStrFormat(output, sizeof output, "of=%s", device) ||
        !OLIBCStrFormat(cmd, sizeof cmd, "/bin/dd if=\"%s/%s/mtd_%s\" of=\"%s\" bs=131072", UPDTRawBackupParent(),
                        UPDT_BACKUP_DIR, name.text, device)) {
        OLOG_RAW(LOG_ERR, "%s(%d): backup path too long [%s]", op, __LINE__, UPDTRawBackupParent());
        return -1;
    }
    // Only a regular file of the partition's length is a backup of it: a
    // short one would leave half an image under the old data length, and
    // a FIFO or device would block the copy or write something else.
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != entry.size) {
        const int err = errno;
        OLOG_RAW(LOG_ERR, "%s(%d): backup [%s] of [%s] is not a regular file of 0x%08X bytes (errno = %d)", op,
                 __LINE__, path, device, entry.size, err);
        return -1;
    }

    std::vector<uint8_t> mustErase;  // blocks an erase request failed on
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        OLOG(LOG_ERR, "%s:%d(%s) Try to restore [%s] from [%s], [%d/%d]...", op, device, path, attempt, kAttempts);
        if (ORVAMTDModifyPartitionSize(device, entry.flashBase, entry.size) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyPartitionSize() fail", op);
            continue;
        }
        if (ORVAMTDUnlock(device) != 0) {
            OLOG_RAW(LOG_ERR, "%s: unlock [%s] fail", op, device);
            continue;
        }
        OLOG(LOG_ERR, "%s:%d(%s) ORVAMTDErasePartition(%s)...", op, device);
        // Only the blocks that differ from the backup are erased and
        // written, unless every block must be.
        struct mtd_info_user info;
        BlockPlan plan;
        if (ORVAMTDGetDeviceInfo(device, &info, sizeof info) == 0 && info.erasesize != 0 &&
            info.size % info.erasesize == 0) {
            BlockPlanOptions options;
            options.eraseAll = eraseAll || info.writesize > 1;  // NAND: whole pages, as dd writes them
            options.trustErased = attempt == 0 && !gfFlashDistrustErased;
            mustErase.resize(info.size / info.erasesize, 0);
            options.mustErase = &mustErase;
            plan = UPDTPlanBlocks(device, path, info.size, info.erasesize, options);
        }
        if (plan.blocks.empty() || plan.EveryBlockErased()) {
            if (ORVAMTDErasePartition(device) != 0) {
                OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail", op);
                mustErase.assign(mustErase.size(), 1);
                continue;
            }
            OLOG_RAW(LOG_ERR, "%s(%d): command=[%s]", op, __LINE__, cmd);
            const int rc = OLIBCExec("/bin/dd", input, output, "bs=131072", nullptr);
            if (rc != 0) {
                OLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", op, __LINE__, cmd, rc);
                continue;
            }
        } else if (RestoreBlocks(op, device, path, plan, &mustErase) != 0) {
            continue;
        }
        if (UPDTVerifyFile(path, device, static_cast<int64_t>(entry.size), kVerifyChunk) != 0) {
            OLOG(LOG_ERR, "%s:%d(%s) [%s] does not read back as its backup", op, device);
            continue;
        }
        if (rewriteEntry) {
            MTD_FIS_UPDATE rec;
            ORVAMTDInitFISUpdate(&rec, name.text, entry.flashBase, entry.size, entry.dataLength);
            if (ORVAMTDModifyFISEntry(gszDevMtdPartition, &rec) != 0) {
                OLOG_RAW(LOG_ERR, "%s: ORVAMTDModifyFISEntry() fail", op);
                continue;
            }
        }
        return 0;
    }
    OLOG(LOG_ERR, "%s:%d(%s) Try to restore [%s] %d counts failed ...", op, device, kAttempts);
    return -1;
}

// Whether a partition may differ from its backup: false only when its old
// range could be set and reads back as the backup byte for byte. Anything
// but a regular file is not read (a FIFO would block): the restore refuses
// it.
bool DiffersFromBackup(const FIS_DIR_ENTRY &e)
{
    const FisName n = UPDTFisEntryName(&e);
    const char *device = SzUPDTGetDeviceByName(n.text);
    char path[kPathSize];
    if (!device || !UPDTBackupFilePath(path, sizeof path, n.text)) return true;
    struct stat st;
    if (lstat(path, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (ORVAMTDModifyPartitionSize(device, e.flashBase, e.size) != 0) return true;
    struct mtd_info_user info;
    if (ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0 || info.size != e.size) return true;
    return UPDTVerifyFile(path, device, static_cast<int64_t>(e.size), kVerifyChunk) != 0;
}

// Restores the FIS Directory partition first (the entries of the others
// are then the old ones whatever the patch did to them, and a damaged
// directory cannot block the requests that follow), then every other
// partition; only those that want() selects are written. Goes on past a
// failure. Returns the names of the partitions that were not restored, ""
// when all were.
template <typename Want>
std::string RestoreAll(const char *op, const FIS_DIR_ENTRY *fisDir, int count, Want want, bool eraseAll)
{
    std::string failed;
    const int fis = GetIdxByName(UPDT_FIS_DIRECTORY_NAME, fisDir, count);
    if (fis < 0 || (want(fisDir[fis]) && RestorePartition(op, fisDir[fis], false, eraseAll) != 0)) {
        failed += "[" UPDT_FIS_DIRECTORY_NAME "]";
    }
    // A restored directory already holds every old entry; without it each
    // partition's entry is rewritten on its own.
    const bool rewriteEntries = !failed.empty();
    for (int i = 0; i < count; ++i) {
        if (i == fis || !want(fisDir[i])) continue;
        if (RestorePartition(op, fisDir[i], rewriteEntries, eraseAll) != 0) {
            if (!failed.empty()) failed += " ";
            failed += '[';
            failed += UPDTFisEntryName(&fisDir[i]).text;
            failed += ']';
        }
    }
    return failed;
}

}  // namespace

int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count, int *pfIncomplete)
{
    if (pfIncomplete) *pfIncomplete = 0;
    static constexpr const char *kName = "UPDTRollBack";
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kName, __LINE__);
        return -1;
    }
    const int records = gPatchInfoCount < UPDT_PATCH_INFO_MAX ? gPatchInfoCount : UPDT_PATCH_INFO_MAX;
    bool any = false;
    for (int i = 0; i < records; ++i) {
        const PatchInfo &p = gPatchInfo[i];
        if (p.fneedupdate == 0) {
            OLOG_RAW(LOG_ERR, "%s: skip recoverying [%s]", kName, p.part);
            continue;
        }
        if (GetIdxByName(p.part, fisDir, count) < 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kName, __LINE__, i, p.part ? p.part : "");
        }
        any = true;
    }
    if (!any) return 0;

    // The FIS Directory partition, and every partition marked for writing
    // (a partition that lends blocks or moves is marked too) under a window
    // the patch set: each unless it still reads back as its backup. A
    // partition no window reached holds its old bytes, even when a request
    // for it fails every time.
    auto changed = [&](const FIS_DIR_ENTRY &e) {
        const FisName n = UPDTFisEntryName(&e);
        bool want = strcasecmp(n.text, UPDT_FIS_DIRECTORY_NAME) == 0;
        for (int i = 0; i < records && !want; ++i) {
            const PatchInfo &p = gPatchInfo[i];
            want = p.fneedupdate && p.part && strcasecmp(p.part, n.text) == 0 && UPDTPatchReached(e.flashBase, e.size);
        }
        return want && DiffersFromBackup(e);
    };
    // Before the patch set its first window the flash is the old one.
    std::string failed;
    if (UPDTPatchReached(0, 0)) {
        failed = RestoreAll(kName, fisDir, count, changed, false);
        // A marked partition without an entry in the old directory cannot
        // be put back.
        for (int i = 0; i < records; ++i) {
            const PatchInfo &p = gPatchInfo[i];
            if (p.fneedupdate && p.part && GetIdxByName(p.part, fisDir, count) < 0) {
                failed += failed.empty() ? "[" : " [";
                failed += p.part;
                failed += ']';
            }
        }
    } else {
        OLOG_RAW(LOG_ERR, "%s: the patch changed nothing on the flash", kName);
    }
    UPDTReportRestore(kName, failed.c_str(), 1);
    if (!failed.empty()) {
        if (pfIncomplete) *pfIncomplete = 1;
        return -1;
    }
    // The flash is the old one again: nothing is left to recover.
    if (UPDTJournalDrop(UPDT_JOURNAL_RAW_FLASH) != 0)
        OLOG(LOG_ERR, "%s:%d(%s) fail to remove the raw flash's record (errno = %d)", kName, errno);
    return 0;
}

namespace {

// The backup of the FIS directory's partition. The backup is named after the
// directory's entry as the chip spells it (RedBoot's own "FIS directory"),
// which the program matches without case: found the same way here.
bool FisBackupPath(char *path, size_t size)
{
    if (!UPDTBackupFilePath(path, size, UPDT_FIS_DIRECTORY_NAME)) return false;
    struct stat st;
    char dir[kPathSize];
    if (lstat(path, &st) == 0 || !UPDTRawBackupDir(dir, sizeof dir)) return true;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir), closedir);
    if (!d) return true;
    while (const struct dirent *e = readdir(d.get())) {
        if (strncmp(e->d_name, "mtd_", 4) == 0 && strcasecmp(e->d_name + 4, UPDT_FIS_DIRECTORY_NAME) == 0)
            return UPDTBackupFilePath(path, size, e->d_name + 4);
    }
    return true;
}

}  // namespace

int UPDTRecoverInterruptedUpdate(void)
{
    static constexpr const char *kName = "UPDTRecoverInterruptedUpdate";
    char fisPath[kPathSize];
    if (!FisBackupPath(fisPath, sizeof fisPath)) return -1;
    if (!UPDTJournalHas(UPDT_JOURNAL_RAW_FLASH)) return 0;

    OLOG(LOG_ERR, "%s:%d(%s) an update was cut after its backup: restoring the partitions from [%s/%s]", kName,
         UPDTRawBackupParent(), UPDT_BACKUP_DIR);
    // The old directory, as the backup of its partition holds it.
    std::vector<FIS_DIR_ENTRY> old;
    {
        UniqueFd fd(open(fisPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        struct stat fst;
        if (!fd || fstat(fd.get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
            OLOG(LOG_ERR, "%s:%d(%s) no usable backup [%s]", kName, fisPath);
            UPDTReportRestore(kName, "[" UPDT_FIS_DIRECTORY_NAME "]", 1);
            return -1;
        }
        FIS_DIR_ENTRY e;
        while (read(fd.get(), &e, sizeof e) == static_cast<ssize_t>(sizeof e) &&
               static_cast<unsigned char>(e.name[0]) != 0xFF) {
            old.push_back(e);
        }
    }
    if (old.empty()) {
        OLOG(LOG_ERR, "%s:%d(%s) the backup [%s] holds no FIS directory", kName, fisPath);
        UPDTReportRestore(kName, "[" UPDT_FIS_DIRECTORY_NAME "]", 1);
        return -1;
    }
    // Every partition that has a backup and no longer reads back as it.
    // An erase cut short can read as erased and still be weak: every block
    // the repair writes is erased first, and for the rest of the run no
    // block that reads erased is trusted to be so.
    gfFlashDistrustErased = 1;
    const std::string failed = RestoreAll(kName, old.data(), static_cast<int>(old.size()), DiffersFromBackup, true);
    UPDTReportRestore(kName, failed.c_str(), 0);
    if (!failed.empty()) return -1;
    return UPDTJournalDrop(UPDT_JOURNAL_RAW_FLASH);
}

namespace {

// A FIS directory image: 256-byte records, each with a name, ended by an
// erased record; among them the directory's own entry.
bool IsFisDirectoryImage(const char *file)
{
    UniqueFd fd(open(file, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    FIS_DIR_ENTRY e;
    int records = 0;
    bool self = false;
    for (;;) {
        const ssize_t n = read(fd.get(), &e, sizeof e);
        if (n != static_cast<ssize_t>(sizeof e)) return false;  // no end record
        if (static_cast<unsigned char>(e.name[0]) == 0xFF) break;
        const FisName name = UPDTFisEntryName(&e);
        if (name.text[0] == '\0' || e.size == 0) return false;
        for (const char *c = name.text; *c; ++c) {
            if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7F) return false;
        }
        if (strcasecmp(name.text, UPDT_FIS_DIRECTORY_NAME) == 0) self = true;
        ++records;
    }
    return records > 0 && self;
}

}  // namespace

int UPDTCheckPackageImages(void)
{
    static constexpr const char *kName = "UPDTCheckPackageImages";
    const int records = gPatchInfoCount < UPDT_PATCH_INFO_MAX ? gPatchInfoCount : UPDT_PATCH_INFO_MAX;
    int rc = 0;
    for (int i = 0; i < records; ++i) {
        const PatchInfo &p = gPatchInfo[i];
        if (!p.file) continue;
        // Every image of the package, whether the plan writes it or not:
        // a link, a FIFO, an empty file or a line that does not match
        // refuses the run. An image without a line is written as it is,
        // but for the loader, which the plan leaves alone then.
        struct stat st;
        if (lstat(p.file, &st) != 0) continue;
        if (ORVABootCheckPackageImage(gszUpdateDir, p.file, 0) < 0) {
            rc = -1;
            continue;
        }
        if (p.fneedupdate && p.part && strcasecmp(p.part, UPDT_FIS_DIRECTORY_NAME) == 0 &&
            !IsFisDirectoryImage(p.file)) {
            OLOG_RAW(LOG_ERR, "%s(%d): image [%s] is not a FIS directory", kName, __LINE__, p.file);
            rc = -1;
        }
    }
    if (rc != 0) return rc;

    // The blocks must be lendable before the backup and the first erase:
    // a fixed partition whose image does not fit, or an image that no
    // neighbour can make room for, fails here, on a copy of the plan.
    PatchInfo plan[UPDT_PATCH_INFO_MAX];
    std::memcpy(plan, gPatchInfo, sizeof plan);
    bool resize = false;
    for (int i = 0; i < records; ++i) resize = resize || plan[i].balance < 0;
    if (resize && ErrUPDTAdjustPartitionSize(plan, records) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): the images do not fit their partitions", kName, __LINE__);
        return -1;
    }
    // A loader the plan left alone may still have to move for the others:
    // its image is then written after all, which only a line it matches,
    // or the flash holding it already, allows.
    for (int i = 0; i < records; ++i) {
        struct stat st;
        if (gPatchInfo[i].fneedupdate || !plan[i].fneedupdate || !plan[i].file ||
            std::strcmp(plan[i].file, UPDT_REDBOOT_IMAGE) != 0 || lstat(plan[i].file, &st) != 0)
            continue;
        int listed = 0;
        const bool vouched = ORVABootVerifyListedFile(gszUpdateDir, plan[i].file, &listed) == 0 && listed;
        if (!vouched && UPDTCompareMtdImage(plan[i].file, static_cast<uint32_t>(st.st_size), 0) != 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): [%s] would be written without a line it matches", kName, __LINE__, plan[i].file);
            return -1;
        }
    }
    return 0;
}
