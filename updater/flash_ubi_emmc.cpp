// The flash stage on NAND devices with UBI volumes (the boot images in the
// volume "ubi0:patch" and in raw partitions) and on eMMC devices (the boot
// images in the boot partition "/dev/sda4", then the raw NOR flash), and the
// rollbacks of both.
#include <cstring>

#include "boot/boot_image.h"
#include "boot/checksum.h"
#include "boot/ubi_volume.h"
#include "flash/patch_info.h"
#include "lib/olibc_log.h"
#include "core/command.h"
#include "core/report.h"
#include "core/run.h"
#include "updater/flash_stage.h"

namespace {

constexpr const char kMountPoint[] = "/tmp/bootmnt";
constexpr const char kBackupName[] = "orvab@ckup";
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

// Mounts volume on the mount point and prepares the image table, the
// progress at initProgress once mounted. 0, or the stage failed (logged,
// the volume unmounted again when it was mounted).
int OpenImages(const char *volume, int fUbi, int initProgress, PatchInfo *table, int count, UPDT_FLASH_RESULT *result)
{
    if (UPDTMountVolume(volume, kMountPoint, fUbi) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", volume);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    UPDTSetProgress('P', initProgress);
    if (ORVABootInitPatch(table, count) < 0) {
        OLOG(LOG_ERR, "%s:%d Fail to initialize patch info");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }
    return 0;
}

}  // namespace

int UPDTFlashUbiVolume(int, UPDT_FLASH_RESULT *result)
{
    if (OpenImages(kUbiVolume, 1, UPDT_PROGRESS_BOOT_INIT, gPatchInfo, gPatchInfoCount, result) != 0) return -1;

    // The volume is backed up in a group update too: its restore needs it.
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_BACKUP);
    if (ORVABootBackupImages(gPatchInfo, gPatchInfoCount, kMountPoint, kBackupName) < 0) {
        OLOG(LOG_ERR, "%s:%d failed to backup images");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_INSTALL);
    if (ORVAUbifsVolumeInstallPatch(gPatchInfo, gPatchInfoCount, kMountPoint) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to install images");
        ORVAUbifsVolumeRestorePatch();
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_INSTALL);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_VERIFY);
    if (!gfGroupUpdate && ORVAUbifsVolumeVerifyPatch(gPatchInfo, gPatchInfoCount, kMountPoint) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to verify images");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_ROLLBACK, UPDT_ERR_BOOT);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_CLOSE);
    UPDTUmount(kMountPoint);
    return UPDTFlashBootLoaderAndFinish(result, 0);
}

int UPDTFlashEmmc(int fNoChecksum, UPDT_FLASH_RESULT *result)
{
    if (OpenImages(kEmmcPartition, 0, UPDT_PROGRESS_EMMC_INIT, gEmmcPatchInfo, gEmmcPatchInfoCount, result) != 0)
        return -1;

    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_BACKUP);
    if (!gfGroupUpdate && ORVABootBackupImages(gEmmcPatchInfo, gEmmcPatchInfoCount, kMountPoint, kBackupName) < 0) {
        OLOG(LOG_ERR, "%s:%d failed to backup images");
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_INSTALL);
    if (ORVABootInstallImages(gEmmcPatchInfo, gEmmcPatchInfoCount, kMountPoint, fNoChecksum) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to install images");
        RestoreEmmcImages();
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_INSTALL);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_VERIFY);
    if (ORVABootVerifyPatch(kMountPoint) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVABootVerifyPatch", __LINE__);
        OLOG(LOG_ERR, "%s:%d failed to verify images");
        RestoreEmmcImages();
        UPDTUmount(kMountPoint);
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }

    UPDTSetProgress('P', UPDT_PROGRESS_EMMC_DONE);
    UPDTUmount(kMountPoint);
    return UPDTFlashRawMtd(1, result);
}

int UPDTFlashRollbackUbi(void)
{
    if (UPDTMountVolume(kUbiVolume, kMountPoint, 1) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", kUbiVolume);
        return 0;
    }
    if (ORVAUbifsVolumeRestorePatch() < 0) OLOG(LOG_ERR, "%s:%d fail to rollback flash (restore)");
    UPDTUmount(kMountPoint);
    return 1;
}

void UPDTFlashRollbackEmmc(void)
{
    // The eMMC sequence unmounted the boot partition before the raw flash
    // was written: it is mounted again for the restore, which would
    // otherwise fill the bare mount point and leave the partition new.
    if (UPDTMountVolume(kEmmcPartition, kMountPoint, 0) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to mount [%s]", kEmmcPartition);
        return;
    }
    RestoreEmmcImages();
    UPDTUmount(kMountPoint);
}
