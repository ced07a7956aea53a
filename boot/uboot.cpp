// The boot-loader update in its own MTD partition.
//
// The loader is the one thing on these devices whose loss cannot be repaired
// from the running system, so every step that touches it is checked: the
// backup is compared with the partition before the first erase, and the
// restore after three failed attempts erases, writes and verifies the backup
// just like the update itself (flash programming only clears bits, so a
// backup written over half-programmed blocks without an erase would not be
// the old loader).
//
// dd is started by its path without a shell, so neither the volume path nor
// a device name read from the kernel's table can become part of a command.
#include "boot/uboot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "checksum/checksum.h"
#include "core/backup.h"
#include "core/command_line.h"
#include "core/report.h"
#include "flash/mtd.h"
#include "flash/file_copy.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "core/run.h"

namespace {

constexpr int kAttempts = 3;
constexpr int64_t kWriteChunk = 16384;
constexpr int64_t kVerifyChunk = 8192;
constexpr size_t kPathSize = 512;  // an update directory of 255 characters and a file name
constexpr size_t kTableLineSize = 256;
constexpr size_t kCmdlineLineSize = 4096;
constexpr size_t kNameCompared = 32;
constexpr const char *kSkipCommand = "cat /proc/cmdline | grep " UBOOT_SKIP_FLAG;
constexpr const char *kMsgLoaderLost =
    "The boot loader could not be restored. Do not reboot the device; run the same update again.";

// The record every call starts from.
const PatchInfo kUBootTemplate = {UBOOT_PART_NAME, UBOOT_IMAGE_FILE, 0, 0, 0, 0, 0, 0, 1};

// Whether the kernel command line carries the skip flag: the grep's output
// is read up to three times, a second apart.
bool SkipFlagPresent()
{
    ProcStream pipe(OLIBCProcPopen("/bin/sh", "re", "-c", kSkipCommand, static_cast<const char *>(nullptr)));
    if (!pipe) {
        OLOG_RAW(LOG_ERR, "Cannot execute %s", kSkipCommand);
        return false;
    }
    char line[kCmdlineLineSize];
    for (int read = 0; read < kAttempts; ++read) {
        if (std::fgets(line, sizeof line, pipe.get()) && line[0] != '\0') return true;
        if (read + 1 < kAttempts) sleep(1);
    }
    return false;
}

// "mtdN" or "mtdN:" -> N; -1 for anything else.
int MtdNumber(const char *column)
{
    if (std::strncmp(column, "mtd", 3) != 0) return -1;
    const char *p = column + 3;
    int number = 0;
    int digits = 0;
    for (; *p >= '0' && *p <= '9'; ++p, ++digits) {
        if (digits >= 6) return -1;
        number = number * 10 + (*p - '0');
    }
    if (digits == 0) return -1;
    if (*p == ':') ++p;
    return *p == '\0' ? number : -1;
}

// Runs "/bin/dd if=<from> of=<to>" without a shell.
int RunDd(const char *op, const char *from, const char *to)
{
    // The line as the shell would read it, for the log.
    UPDTCommandLine<kPathSize * 2 + 32> cmd("/bin/dd if=");
    char input[kPathSize + 8];
    char output[kPathSize + 8];
    if (!cmd.quoted(from).text(" of=").quoted(to).fits() || !OLIBCStrFormat(input, sizeof input, "if=%s", from) ||
        !OLIBCStrFormat(output, sizeof output, "of=%s", to)) {
        OLOG_RAW(LOG_ERR, "%s(%d): command too long [%s] [%s]", op, __LINE__, from, to);
        return -1;
    }
    const int rc = OLIBCExec("/bin/dd", input, output, nullptr, nullptr);
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d %s(%d): failed to execute cmd=[%s], ret = %d", op, __LINE__, cmd.c_str(), rc);
        return -1;
    }
    return 0;
}

// Takes the backup of the partition and checks it: it must hold as many
// bytes as the device and the same bytes, and be on the volume's storage.
int BackupPartition(const char *op, const char *device, const char *backup)
{
    if (RunDd(op, device, backup) != 0) return -1;
    struct mtd_info_user mtd {};
    if (ORVAMTDGetDeviceInfo(device, &mtd, sizeof mtd) != 0) return -1;
    struct stat st;
    if (lstat(backup, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int err = errno;
        OLOG_RAW(LOG_ERR, "%s(%d): no backup [%s], errno = %d", op, __LINE__, backup, err);
        return -1;
    }
    if (st.st_size != static_cast<off_t>(mtd.size)) {
        OLOG_RAW(LOG_ERR, "%s(%d): backup [%s] holds %lld bytes, [%s] has %u", op, __LINE__, backup,
                 static_cast<long long>(st.st_size), device, static_cast<unsigned>(mtd.size));
        return -1;
    }
    if (!OLIBCFileSync(backup)) {
        const int err = errno;
        OLOG_RAW(LOG_ERR, "%s(%d): backup [%s] cannot be synced, errno = %d", op, __LINE__, backup, err);
        return -1;
    }
    if (mtd.size == 0) return 0;
    if (UPDTVerifyFile(backup, device, st.st_size, kVerifyChunk) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): backup [%s] differs from [%s]", op, __LINE__, backup, device);
        return -1;
    }
    return 0;
}

// The loader's part of the update's journal (core/backup.h) says the
// backup is whole and the partition may differ from it: written once the
// backup was read back against the partition, removed once the partition
// holds the backup again, verified. A loader verified new keeps it until
// the whole update has ended (the driver ends the journal): a later run
// puts the old loader back whenever it puts the images back.
bool BackupPath(char (&path)[kPathSize]) { return UPDTLoaderBackupPath(path, sizeof path); }

int WriteBackupRecord(const char *op, const char *device)
{
    char text[128];
    OLIBCStrFormat(text, sizeof text, "backup of %s complete; the loader may be changed from here on\n", device);
    if (UPDTJournalSet(UPDT_JOURNAL_BOOT_LOADER, text, std::strlen(text)) != 0) {
        const int err = errno;
        char journal[kPathSize] = "";
        UPDTJournalPath(journal, sizeof journal);
        OLOG_RAW(LOG_ERR, "%s(%d): cannot record the backup in [%s], errno = %d", op, __LINE__, journal, err);
        return -1;
    }
    return 0;
}

// The loader is its backup again, verified: the backup may be taken anew
// by a later run.
void RemoveBackupRecord(const char *op)
{
    if (UPDTJournalDrop(UPDT_JOURNAL_BOOT_LOADER) != 0) {
        const int err = errno;
        OLOG_RAW(LOG_ERR, "%s(%d): cannot remove the loader's record, errno = %d", op, __LINE__, err);
    }
}

bool BackupRecorded() { return UPDTJournalHas(UPDT_JOURNAL_BOOT_LOADER); }

// Whether the partition reads back as the backup, byte for byte.
bool MatchesBackup(const char *device, const char *backup)
{
    struct stat st;
    struct mtd_info_user mtd {};
    if (lstat(backup, &st) != 0 || !S_ISREG(st.st_mode) || ORVAMTDGetDeviceInfo(device, &mtd, sizeof mtd) != 0 ||
        st.st_size != static_cast<off_t>(mtd.size) || st.st_size <= 0) {
        return false;
    }
    return UPDTVerifyFile(backup, device, st.st_size, kVerifyChunk) == 0;
}

// Tells the user, the update log and the system log that the loader is
// neither the old one nor the new one.
void ReportLoaderLost(const char *op)
{
    OLOG_RAW(LOG_ERR, "%s: %s", op, kMsgLoaderLost);
    UPDTLogAppend(kMsgLoaderLost);
    UPDTSetExtraMessage(kMsgLoaderLost);
}

// Writes the backup back the way the new loader goes in (erase, write,
// verify, up to three attempts). 0 when the partition then reads back as
// the backup.
int RestoreBackup(const char *op, const PatchInfo &info, const char *device, const char *backup)
{
    struct stat st;
    struct mtd_info_user mtd {};
    if (lstat(backup, &st) != 0 || !S_ISREG(st.st_mode) || ORVAMTDGetDeviceInfo(device, &mtd, sizeof mtd) != 0 ||
        st.st_size != static_cast<off_t>(mtd.size) || st.st_size <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): backup [%s] is not a whole copy of [%s]", op, __LINE__, backup, device);
        return -1;
    }
    PatchInfo restore = info;
    restore.file = backup;
    restore.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));
    if (UpdMTDWithSpecifiedPatchInfo(&restore, device, backup) == 0) return 0;
    // Every attempt failed, yet the partition may hold the backup all the
    // same (a request that failed before it changed anything).
    return MatchesBackup(device, backup) ? 0 : -1;
}

}  // namespace

int UBootFindMtdPartition(FILE *table, const char *part, char *szDevice, size_t cbDevice, int *pMtdNumber)
{
    static constexpr const char *kName = "FillupPatchInfoWithSpecifiedMTD";
    if (!table || !part || !szDevice || cbDevice == 0 || !pMtdNumber) return 0;
    char line[kTableLineSize];
    if (!std::fgets(line, sizeof line, table)) return 0;  // the header
    while (std::fgets(line, sizeof line, table)) {
        char device[32];
        char name[kTableLineSize];
        unsigned size = 0, eraseSize = 0;
        // NOLINTNEXTLINE(cert-err34-c): eight hex digits fit; a row not matching all four is skipped
        if (std::sscanf(line, "%31s %x %x %255s", device, &size, &eraseSize, name) != 4) continue;
        char *bare = name;
        if (*bare == '"') ++bare;
        const size_t len = std::strlen(bare);
        if (len > 0 && bare[len - 1] == '"') bare[len - 1] = '\0';
        if (std::strncmp(bare, part, kNameCompared) != 0) continue;

        const int number = MtdNumber(device);
        if (number < 0 || !OLIBCStrFormat(szDevice, cbDevice, "/dev/mtd%d", number)) {
            szDevice[0] = '\0';
            OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path from [%s]", kName, __LINE__, device);
            return -1;
        }
        *pMtdNumber = number;
        return 1;
    }
    return 0;
}

int FillupPatchInfoWithSpecifiedMTD(PatchInfo *info, char *szDevice, size_t cbDevice, int *pMtdNumber)
{
    static constexpr const char *kName = "FillupPatchInfoWithSpecifiedMTD";
    if (!info || !info->part || !szDevice || cbDevice == 0 || !pMtdNumber) return -1;
    szDevice[0] = '\0';
    UniqueFile table(std::fopen(UBOOT_MTD_TABLE, "re"));
    if (!table) {
        // Without the kernel's table the loader's partition cannot be known:
        // nothing is touched.
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d %s(%d): fail to open %s, errno = %d", kName, __LINE__, UBOOT_MTD_TABLE, err);
        return -1;
    }
    const int found = UBootFindMtdPartition(table.get(), info->part, szDevice, cbDevice, pMtdNumber);
    if (found == 0) OLOG(LOG_ERR, "%s:%d %s(%d): %s not found in system MTD devices.", kName, __LINE__, info->part);
    if (found <= 0) return -1;
    info->fneedupdate = 1;
    return 0;
}

namespace {

// The attempts of UpdMTDWithSpecifiedPatchInfo; *pErased tells whether any
// attempt got as far as asking for the erase (from then on the partition may
// no longer hold what it held).
int UpdatePartition(const PatchInfo *info, const char *szDevice, const char *szImage, bool *pErased)
{
    static constexpr const char *kName = "UpdMTDWithSpecifiedPatchInfo";
    if (!szDevice || !szDevice[0]) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to get device path", kName, __LINE__);
        return -1;
    }
    if (!info || !szImage) return -1;
    for (ssize_t attempt = 0; attempt < kAttempts; ++attempt) {
        if (ORVAMTDUnlock(szDevice) != 0) {
            OLOG_RAW(LOG_ERR, "%s: unlock [%s] fail", kName, szDevice);
            continue;
        }
        OLOG(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%zd/%d]...", kName, szDevice, attempt, kAttempts);
        if (pErased) *pErased = true;
        if (ORVAMTDErasePartition(szDevice) != 0) {
            OLOG_RAW(LOG_ERR, "%s: ORVAMTDErasePartition() fail", kName);
            continue;
        }
        OLOG(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%zd/%d]...", kName, szDevice, attempt, kAttempts);
        if (UPDTCopyFile(szImage, szDevice, static_cast<int64_t>(info->datalen), kWriteChunk) != 0) continue;
        OLOG(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%zd/%d]...", kName, szDevice, attempt, kAttempts);
        if (UPDTVerifyFile(szImage, szDevice, static_cast<int64_t>(info->datalen), kVerifyChunk) != 0) continue;
        OLOG_RAW(LOG_ERR, "%s: Finish updating [%s]", kName, info->part ? info->part : "");
        return 0;
    }
    OLOG(LOG_ERR, "%s:%d(%s) Try to Update [%s] %zd counts failed ...", kName, szDevice,
         static_cast<ssize_t>(kAttempts));
    return -1;
}

// A run cut (or failed) after its backup was recorded left the loader in an
// unknown state: it is brought back to the backup, verified, before anything
// else is done with it. 0 when the loader is the backup again (the record is
// then gone); -1 when it could not be restored (the record stays).
int RecoverRecordedBackup(const char *op)
{
    PatchInfo info = kUBootTemplate;
    char device[UBOOT_DEVICE_MAX];
    int mtdNumber = -1;
    char backup[kPathSize];
    OLOG(LOG_ERR, "%s:%d %s(%d): the loader backup of an earlier run is recorded: restoring it first", op, __LINE__);
    if (!BackupPath(backup) || FillupPatchInfoWithSpecifiedMTD(&info, device, sizeof device, &mtdNumber) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): no partition to restore the loader to", op, __LINE__);
        return -1;
    }
    if (!MatchesBackup(device, backup) && RestoreBackup(op, info, device, backup) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to roll back uboot", op, __LINE__);
        return -1;
    }
    OLOG_RAW(LOG_ERR, "%s(%d): [%s] holds the loader of [%s] again", op, __LINE__, device, backup);
    RemoveBackupRecord(op);
    return 0;
}

}  // namespace

const char *UBootLoaderLostMessage(void) { return kMsgLoaderLost; }

int UBootCheckLoaderImage(void)
{
    struct stat st;
    if (lstat(UBOOT_IMAGE_FILE, &st) != 0 && errno == ENOENT) return 0;
    return ORVABootCheckPackageImage(gszUpdateDir, UBOOT_IMAGE_FILE, 0) < 0 ? -1 : 0;
}

int UpdMTDWithSpecifiedPatchInfo(const PatchInfo *info, const char *szDevice, const char *szImage)
{
    return UpdatePartition(info, szDevice, szImage, nullptr);
}

int UpdateUBootWithOrvabootPresent(void)
{
    int state = UBOOT_LOADER_OLD;
    return UBootUpdateLoader(&state);
}

int UBootUpdateLoader(int *state)
{
    static constexpr const char *kName = "UpdateUBootWithOrvabootPresent";
    PatchInfo info = kUBootTemplate;
    int ignored = UBOOT_LOADER_OLD;
    if (!state) state = &ignored;
    *state = UBOOT_LOADER_OLD;

    if (BackupRecorded() && RecoverRecordedBackup(kName) != 0) {
        ReportLoaderLost(kName);
        *state = UBOOT_LOADER_LOST;
        return -1;
    }

    if (SkipFlagPresent()) {
        OLOG(LOG_ERR, "%s:%d %s Flag found, skipping uboot update\n", UBOOT_SKIP_FLAG);
        return 0;
    }

    struct stat st;
    if (stat(info.file, &st) != 0) {
        OLOG(LOG_ERR, "%s:%d %s(%d): file [%s] not included in the patch package, skipping uboot update", kName,
             __LINE__, info.file);
        return 0;
    }
    info.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_size));

    // The partition is looked up before the comparison, so that the image is
    // compared with the loader's own partition wherever the table puts it.
    char device[UBOOT_DEVICE_MAX];
    int mtdNumber = -1;
    if (FillupPatchInfoWithSpecifiedMTD(&info, device, sizeof device, &mtdNumber) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): Filling up the Patch info failed, skipping uBoot update.", kName, __LINE__);
        return 0;
    }

    if (UPDTCompareMtdImage(info.file, static_cast<uint32_t>(info.datalen), mtdNumber) <= 0) {
        OLOG_RAW(LOG_ERR, "Skipping %s due to the checksum matches", info.file);
        return 0;
    }

    char image[kPathSize];
    char backup[kPathSize];
    if (!OLIBCPathJoin(image, sizeof image, gszUpdateDir, info.file) || !BackupPath(backup)) {
        // Not reached: the buffers hold the longest paths the run state has.
        OLOG_RAW(LOG_ERR, "%s(%d): path too long [%s] [%s]", kName, __LINE__, gszUpdateDir, gszVolumePath);
        return -1;
    }

    // An image that cannot be written whole would only have the loader
    // erased: in a group update, with no backup to put back. (A device that
    // does not tell its size fails the backup check, or the erase.)
    struct mtd_info_user mtd {};
    const bool fKnown = ORVAMTDGetDeviceInfo(device, &mtd, sizeof mtd) == 0;
    if (info.datalen == 0 || (fKnown && static_cast<uint32_t>(info.datalen) > mtd.size)) {
        OLOG_RAW(LOG_ERR, "%s(%d): image [%s] of %u bytes does not fit [%s] of %u bytes, skipping uboot update", kName,
                 __LINE__, info.file, static_cast<unsigned>(info.datalen), device, static_cast<unsigned>(mtd.size));
        return 0;
    }

    // A loader that no line of the package vouches for is never written.
    if (ORVABootCheckPackageImage(gszUpdateDir, info.file, 1) != 1) {
        OLOG_RAW(LOG_ERR, "Skipping %s: no line of %s that it matches", info.file, ORVA_CHECKSUM_FILE);
        return 0;
    }

    // The backup is recorded as complete only once it was read back against
    // the partition; while the record stands no later run takes it again.
    const bool fBackup = !gfGroupUpdate;
    if (fBackup && (BackupPartition(kName, device, backup) != 0 || WriteBackupRecord(kName, device) != 0)) {
        OLOG_RAW(LOG_ERR, "%s(%d): Backup Target MTD failed.", kName, __LINE__);
        return -1;
    }

    bool erased = false;
    if (UpdatePartition(&info, device, image, &erased) == 0) {
        // The record stands until the whole update has ended.
        if (fBackup) (void)UPDTJournalStep("boot loader new");
        *state = UBOOT_LOADER_NEW;
        return 0;
    }

    OLOG_RAW(LOG_ERR, "%s(%d): fail to patch new binaries, rolling back!!", kName, __LINE__);
    if (!fBackup) {
        // Nothing to put back: a loader that no attempt began to erase is
        // still the old one; any other is neither old nor new.
        if (!erased) return 0;
        ReportLoaderLost(kName);
        *state = UBOOT_LOADER_LOST;
        return -1;
    }
    // The backup was checked to hold the whole partition; it goes back the
    // way the new loader went in.
    if (RestoreBackup(kName, info, device, backup) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to roll back uboot", kName, __LINE__);
        ReportLoaderLost(kName);
        *state = UBOOT_LOADER_LOST;
        return -1;
    }
    RemoveBackupRecord(kName);
    return 0;
}

int UBootRepairRecorded(void)
{
    static constexpr const char *kName = "UBootRepairRecorded";
    if (!BackupRecorded()) return 0;
    if (RecoverRecordedBackup(kName) == 0) return 0;
    ReportLoaderLost(kName);
    return -1;
}

int UBootRollBack(void)
{
    static constexpr const char *kName = "UBootRollBack";
    PatchInfo info = kUBootTemplate;
    char device[UBOOT_DEVICE_MAX];
    int mtdNumber = -1;
    char backup[kPathSize];
    if (!BackupPath(backup) || FillupPatchInfoWithSpecifiedMTD(&info, device, sizeof device, &mtdNumber) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): no partition to restore the loader to", kName, __LINE__);
        ReportLoaderLost(kName);
        return -1;
    }
    // The record first: a restore that is cut is finished by the next run.
    if (!BackupRecorded() && WriteBackupRecord(kName, device) != 0) {
        ReportLoaderLost(kName);
        return -1;
    }
    if (!MatchesBackup(device, backup) && RestoreBackup(kName, info, device, backup) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to roll back uboot", kName, __LINE__);
        ReportLoaderLost(kName);
        return -1;
    }
    OLOG_RAW(LOG_ERR, "%s(%d): [%s] holds the loader of [%s] again", kName, __LINE__, device, backup);
    RemoveBackupRecord(kName);
    return 0;
}
