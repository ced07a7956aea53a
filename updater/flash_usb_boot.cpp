// The flash stage on a device that boots from its USB boot partition: the
// images are files of that partition, opened (mounted at /tmp/bootmnt under
// the system-wide semaphore) for the installation and closed again.
#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "boot/uboot.h"
#include "checksum/checksum.h"
#include "flash/patch_info.h"
#include "lib/olibc_log.h"
#include "core/backup.h"
#include "core/report.h"
#include "core/run.h"
#include "updater/flash_stage.h"

namespace {

constexpr const char kMountPoint[] = ORVA_BOOT_MOUNT_POINT;
constexpr const char kBackupName[] = ORVA_BOOT_BACKUP_NAME;
// Installation and verification are tried this often before the rollback.
constexpr int kVerifyAttempts = 5;
// The partition stays closed this long before each verification.
constexpr int kVerifyPauseSeconds = 5;

// The stage's failure once the partition is open: closed first.
int LockAndFail(UPDT_FLASH_RESULT *result, int outcome, int code)
{
    ORVABootPartitionLock();
    return UPDTFlashFail(result, outcome, code);
}

// A termination request taken while the partition is open: it is closed,
// and true returned (the result says how the stage ends).
bool StoppedAndLocked(UPDT_FLASH_RESULT *result)
{
    if (UPDTFlashStopIfRequested(result) == 0) return false;
    ORVABootPartitionLock();
    return true;
}

}  // namespace

int UPDTFlashUsbBoot(int fNoChecksum, UPDT_FLASH_RESULT *result)
{
    if (ORVABootPartitionUnlock() != 0) {
        // The wait for the partition ends on a termination request.
        if (UPDTFlashStopIfRequested(result) != 0) return -1;
        OLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }

    // A run cut after its backup may have left any mix of old and new
    // files, and a file system whose allocation records were cut short:
    // it is checked, then the files are put back before anything else is
    // read or written.
    if (ORVABootHasRecord() && ORVABootPartitionCheck() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    if (ORVABootHasRecord() && ORVABootRecover(kMountPoint, "UPDTFlashUsbBoot", 0, nullptr, 0) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to recover the interrupted update");
        return LockAndFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_WRITE_FLASH);
    }

    // Every image is checked before the first change.
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_INIT);
    if (ORVABootInitPatch(gPatchInfo, gPatchInfoCount) != 0 ||
        ORVABootCheckImages(gPatchInfo, gPatchInfoCount, kMountPoint, fNoChecksum) != 0 ||
        UBootCheckLoaderImage() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to initialize patch info");
        return LockAndFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }

    if (StoppedAndLocked(result)) return -1;
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_BACKUP);
    if (!gfGroupUpdate && (ORVABootBackupImages(gPatchInfo, gPatchInfoCount, kMountPoint, kBackupName) != 0 ||
                           ORVABootWriteRecord(gPatchInfo, gPatchInfoCount, 0) != 0)) {
        OLOG(LOG_ERR, "%s:%d failed to backup images");
        return LockAndFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }

    if (UPDTFlashBeginChanges(result) != 0) {
        // Nothing was changed: the record of the backup is not needed.
        if (result->outcome == UPDT_FLASH_FAIL_EXIT && !gfGroupUpdate) ORVABootDropRecord();
        ORVABootPartitionLock();
        return -1;
    }
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_INSTALL);
    for (int attempt = 0;; ++attempt) {
        if (ORVABootInstallImages(gPatchInfo, gPatchInfoCount, kMountPoint, fNoChecksum) != 0) {
            OLOG(LOG_ERR, "%s:%d failed to install images");
            if (!gfGroupUpdate) ORVABootRestoreImages(gPatchInfo, gPatchInfoCount, kMountPoint, kBackupName);
            return LockAndFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_INSTALL);
        }
        // Every image is new (not yet verified): a request is taken here.
        if (StoppedAndLocked(result)) return -1;
        UPDTSetProgress('P', UPDT_PROGRESS_BOOT_VERIFY);
        if (fNoChecksum) break;

        // The images are checked as the boot loader will find them: written
        // out by a close, then read from a fresh mount.
        ORVABootPartitionLock();
        UPDTFlashPause(kVerifyPauseSeconds);
        if (UPDTFlashStopIfRequested(result) != 0) return -1;
        if (ORVABootPartitionUnlock() != 0) {
            OLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
            return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
        }
        if (ORVABootVerifyPatch(kMountPoint) == 0) break;
        OLOG_RAW(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        OLOG(LOG_ERR, "%s:%d failed to verify images, retry %d", attempt);
        if (gfGroupUpdate) return LockAndFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
        if (attempt == kVerifyAttempts - 1) return LockAndFail(result, UPDT_FLASH_FAIL_ROLLBACK, UPDT_ERR_BOOT);
    }

    (void)UPDTJournalStep(fNoChecksum ? "boot files written" : "boot files new");
    // The new images are in place and verified. The record stands until
    // the whole update has ended (the staging included): a run cut before
    // then is repaired to the old images by the next one.

    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_CLOSE);
    int pending = 0;
    if (ORVABootPartitionLock() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to lock boot partition");
        pending = UPDT_ERR_BOOT;
    }
    return UPDTFlashBootLoaderAndFinish(result, pending);
}

void UPDTFlashRollbackUsbBoot(void)
{
    if (ORVABootPartitionUnlock() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to unlock boot partition");
        // Nothing could be put back; the record makes the next run do it.
        if (!ORVABootHasRecord()) ORVABootWriteRecord(gPatchInfo, gPatchInfoCount, 0);
        UPDTReportRestore("UPDTFlashRollbackUsbBoot", "[" ORVA_BOOT_DEVICE "]", 1);
        return;
    }
    if (ORVABootRestoreImages(gPatchInfo, gPatchInfoCount, kMountPoint, kBackupName) != 0)
        OLOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
    ORVABootPartitionLock();
}
