// The flash stage on NAND devices with UBI volumes (the boot images in the
// volume "ubi0:patch" and in raw partitions) and on eMMC devices (the boot
// images in the boot partition "/dev/sda4", then the raw NOR flash), and the
// rollbacks of both.
#include <cstdio>
#include <cstring>

#include "boot/boot_image.h"
#include "checksum/checksum.h"
#include "boot/ubi_volume.h"
#include "boot/uboot.h"
#include "flash/patch_info.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "core/backup.h"
#include "core/command.h"
#include "core/report.h"
#include "core/run.h"
#include "updater/flash_stage.h"

namespace {

constexpr const char kMountPoint[] = "/tmp/bootmnt";
constexpr const char kBackupName[] = UPDT_BOOT_BACKUP_DIR;
constexpr const char kUbiVolume[] = "ubi0:patch";
constexpr const char kEmmcPartition[] = "/dev/sda4";

// Puts the eMMC boot images back from the backup. Nothing to put back in a
// group update: it made no backup, and restoring from none (or from a
// backup of an earlier run) would remove or replace the images just
// installed with nothing better.
void RestoreEmmcImages()
{
    if (gfGroupUpdate) return;
    ORVABootRestoreImages(gEmmcPatchInfo, gEmmcPatchInfoCount, kMountPoint, kBackupName);
}

// Mounts volume on the mount point; a run cut after its backup is repaired
// first. 0, or the stage failed (logged, nothing left mounted).
int MountAndRepair(const char *volume, int fUbi, const char *op, UPDT_FLASH_RESULT *result)
{
    // A run cut while it wrote the boot partition may have left its ext2
    // allocation records at odds with its files: it is checked (mounted
    // first, a killed run's mount as it is, so that what the check adds to
    // "lost+found" can be told apart) before the repair. UBIFS keeps a
    // journal.
    const bool check = !fUbi && ORVABootHasRecord();
    ORVA_LOST_FOUND before;
    if (check) {
        UPDTMountVolume(volume, kMountPoint, fUbi);
        ORVABootCheckFileSystem(volume, kMountPoint, &before);
    }
    if (UPDTMountVolume(volume, kMountPoint, fUbi) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", volume);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    if (check) ORVABootDropCheckDebris(kMountPoint, before);
    if (ORVABootHasRecord() && ORVABootRecover(kMountPoint, op, 0, nullptr, 0) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to recover the interrupted update");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_WRITE_FLASH);
    }
    return 0;
}

// Prepares the image table and checks every image to install (on UBI the
// boot loader's image too), the progress at initProgress first. 0, or the
// stage failed (logged, the volume unmounted).
int OpenImages(int initProgress, PatchInfo *table, int count, int fUbi, int fNoChecksum, UPDT_FLASH_RESULT *result)
{
    UPDTSetProgress('P', initProgress);
    if (ORVABootInitPatch(table, count) < 0 ||
        (fUbi ? ORVAUbifsVolumeCheckPatch(table, count, kMountPoint) != 0 || UBootCheckLoaderImage() != 0
              : ORVABootCheckImages(table, count, kMountPoint, fNoChecksum) != 0)) {
        OLOG(LOG_ERR, "%s:%d Fail to initialize patch info");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }
    return 0;
}

}  // namespace

int UPDTFlashUbiVolume(int, UPDT_FLASH_RESULT *result)
{
    static constexpr const char *kName = "UPDTFlashUbiVolume";
    if (MountAndRepair(kUbiVolume, 1, kName, result) != 0) return -1;
    if (OpenImages(UPDT_PROGRESS_BOOT_INIT, gPatchInfo, gPatchInfoCount, 1, 0, result) != 0) return -1;

    if (UPDTFlashStopIfRequested(result) != 0) {
        UPDTUmount(kMountPoint);
        return -1;
    }
    // The volume is backed up in a group update too: its restore needs it.
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_BACKUP);
    if (ORVABootBackupImages(gPatchInfo, gPatchInfoCount, kMountPoint, kBackupName) < 0 ||
        ORVABootBackupRawCopies(gPatchInfo, gPatchInfoCount) != 0 ||
        ORVABootWriteRecord(gPatchInfo, gPatchInfoCount, 1) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to backup images");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }

    if (UPDTFlashBeginChanges(result) != 0) {
        // Nothing was changed: the record of the backup is not needed.
        if (result->outcome == UPDT_FLASH_FAIL_EXIT) ORVABootDropRecord();
        UPDTUmount(kMountPoint);
        return -1;
    }
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_INSTALL);
    if (ORVAUbifsVolumeInstallPatch(gPatchInfo, gPatchInfoCount, kMountPoint) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to install images");
        ORVAUbifsVolumeRestorePatch();
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_INSTALL);
    }
    // Both copies of every image are new (not yet verified).
    if (UPDTFlashStopIfRequested(result) != 0) {
        UPDTUmount(kMountPoint);
        return -1;
    }

    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_VERIFY);
    if (!gfGroupUpdate && ORVAUbifsVolumeVerifyPatch(gPatchInfo, gPatchInfoCount, kMountPoint) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to verify images");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_ROLLBACK, UPDT_ERR_BOOT);
    }

    (void)UPDTJournalStep("boot files new");
    // Both copies are new (and verified). The record stands until the
    // whole update has ended (the staging included): a run cut before
    // then is repaired to the old images by the next one, which does not
    // take the new ones for old.
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_CLOSE);
    UPDTUmount(kMountPoint);
    return UPDTFlashBootLoaderAndFinish(result, 0);
}

// Every check of both devices runs before the first change: the boot
// partition's images, then the raw flash's repair, directory, plan, image
// checks and backup; only then is "/dev/sda4" written.
int UPDTFlashEmmc(int fNoChecksum, UPDT_FLASH_RESULT *result)
{
    static constexpr const char *kName = "UPDTFlashEmmc";
    if (MountAndRepair(kEmmcPartition, 0, kName, result) != 0) return -1;
    if (OpenImages(UPDT_PROGRESS_EMMC_INIT, gEmmcPatchInfo, gEmmcPatchInfoCount, 0, fNoChecksum, result) != 0)
        return -1;
    UPDTUmount(kMountPoint);
    if (UPDTFlashStopIfRequested(result) != 0) return -1;

    if (UPDTFlashRawMtdPrepare(1, result) != 0) return -1;

    if (UPDTMountVolume(kEmmcPartition, kMountPoint, 0) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", kEmmcPartition);
        UPDTFlashDropRawBackup();
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_BACKUP);
    if (!gfGroupUpdate && (ORVABootBackupImages(gEmmcPatchInfo, gEmmcPatchInfoCount, kMountPoint, kBackupName) < 0 ||
                           ORVABootWriteRecord(gEmmcPatchInfo, gEmmcPatchInfoCount, 0) != 0)) {
        OLOG(LOG_ERR, "%s:%d failed to backup images");
        UPDTUmount(kMountPoint);
        UPDTFlashDropRawBackup();
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }

    if (UPDTFlashBeginChanges(result) != 0) {
        if (result->outcome == UPDT_FLASH_FAIL_EXIT) {
            // Nothing was changed: neither backup is needed.
            if (!gfGroupUpdate) ORVABootDropRecord();
            UPDTFlashDropRawBackup();
        }
        UPDTUmount(kMountPoint);
        return -1;
    }
    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_INSTALL);
    if (ORVABootInstallImages(gEmmcPatchInfo, gEmmcPatchInfoCount, kMountPoint, fNoChecksum) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to install images");
        RestoreEmmcImages();
        UPDTUmount(kMountPoint);
        UPDTFlashDropRawBackup();
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_INSTALL);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_VERIFY);
    if (ORVABootVerifyPatch(kMountPoint) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        OLOG(LOG_ERR, "%s:%d failed to verify images");
        RestoreEmmcImages();
        UPDTUmount(kMountPoint);
        UPDTFlashDropRawBackup();
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_DONE);
    (void)UPDTJournalStep("boot files new");
    UPDTUmount(kMountPoint);
    // The boot partition is new. Both devices' parts stand in the one
    // journal until the update has ended: a run cut before then finds both
    // and repairs both devices to old, never one of them alone.
    return UPDTFlashRawMtdPatch(1, result) != 0 ? -1 : 0;
}

int UPDTFlashRollbackUbi(void)
{
    if (UPDTMountVolume(kUbiVolume, kMountPoint, 1) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", kUbiVolume);
        // The record makes the next run put both copies back.
        if (!ORVABootHasRecord()) ORVABootWriteRecord(gPatchInfo, gPatchInfoCount, 1);
        UPDTReportRestore("UPDTFlashRollbackUbi", "[ubi0:patch]", 1);
        return 0;
    }
    if (ORVAUbifsVolumeRestorePatch() < 0) OLOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
    UPDTUmount(kMountPoint);
    return 1;
}

int UPDTFlashRollbackEmmc(char *failed, size_t failedSize)
{
    if (failed && failedSize) failed[0] = '\0';
    if (gfGroupUpdate) return 0;
    if (!ORVABootHasRecord() && ORVABootWriteRecord(gEmmcPatchInfo, gEmmcPatchInfoCount, 0) != 0) {
        if (failed) (void)std::snprintf(failed, failedSize, "[%s]", kBackupName);
        return -1;
    }
    // The eMMC sequence unmounted the boot partition before the raw flash
    // was written: it is mounted again for the restore, which would
    // otherwise fill the bare mount point and leave the partition new.
    if (UPDTMountVolume(kEmmcPartition, kMountPoint, 0) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", kEmmcPartition);
        if (failed) (void)std::snprintf(failed, failedSize, "[%s]", kEmmcPartition);
        return -1;
    }
    const int rc = ORVABootRecover(kMountPoint, "UPDTFlashRollbackEmmc", -1, failed, failedSize);
    UPDTUmount(kMountPoint);
    return rc;
}
