// The flash stage: picks the kind of boot device, sets up its image tables,
// switches the MTD driver buffer on, runs the update's boot-loader script,
// and runs the raw-flash sequence (or the boot-file sequence of the kind).
// Also the flash rollback after a failed run.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "flash/mtd.h"
#include "flash/patch.h"
#include "flash/patch_info.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "updater/flash_stage.h"
#include "updater/updater.h"

namespace {

constexpr const char kFisDevice[] = "/dev/mtd5";
constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr const char kMsgRebootNow[] = "Please reboot the system and upgrade immediately.";

enum class Kind { kNone, kUsbBoot, kUbiVolume, kEmmc, kRawFlash };

// The kind whose sequence this run's flash stage took; the rollback undoes
// that one.
Kind gKind = Kind::kNone;

void InstallRawFlashTables()
{
    gszDevMtdPartition = kFisDevice;
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    std::memcpy(gPatchInfo, gRawFlashPatchTemplate, sizeof gRawFlashPatchTemplate);
    gPatchInfoCount = UPDT_RAW_TEMPLATE_COUNT;
    std::memset(gPartitionDeviceMap, 0, sizeof gPartitionDeviceMap);
    std::memcpy(gPartitionDeviceMap, gRawFlashDeviceMap, sizeof gRawFlashDeviceMap);
    OLOG(LOG_ERR, "%s:%d This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

void InstallBootImageTable(PatchInfo *table, int *count)
{
    std::memset(table, 0, sizeof(PatchInfo) * UPDT_PATCH_INFO_MAX);
    std::memcpy(table, gBootImagePatchTemplate, sizeof gBootImagePatchTemplate);
    *count = UPDT_BOOT_TEMPLATE_COUNT;
}

Kind SetUpTables(int fUsbBoot)
{
    // Every run starts from the templates; nothing of an earlier plan stays.
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    gPatchInfoCount = 0;
    std::memset(gEmmcPatchInfo, 0, sizeof gEmmcPatchInfo);
    gEmmcPatchInfoCount = 0;
    std::memset(gPartitionDeviceMap, 0, sizeof gPartitionDeviceMap);
    gszDevMtdPartition = "";

    if (fUsbBoot || gfSupportUbifs) {
        InstallBootImageTable(gPatchInfo, &gPatchInfoCount);
        OLOG(LOG_ERR, "%s:%d The OrvaBoot partitions exist.");
        return fUsbBoot ? Kind::kUsbBoot : Kind::kUbiVolume;
    }
    if (gfSupportEmmc) {
        InstallBootImageTable(gEmmcPatchInfo, &gEmmcPatchInfoCount);
        OLOG(LOG_ERR, "%s:%d The Emmc exist.");
        InstallRawFlashTables();
        return Kind::kEmmc;
    }
    InstallRawFlashTables();
    return Kind::kRawFlash;
}

int Fail(UPDT_FLASH_RESULT *result, int outcome, int code, char letter = 'P')
{
    result->outcome = outcome;
    result->code = code;
    result->letter = letter;
    return -1;
}

}  // namespace

int ORVARedBootUpdCheckAndApply(void)
{
    static constexpr const char *kName = "ORVARedBootUpdCheckAndApply";
    struct stat st;
    if (stat(kBootLoaderScript, &st) != 0) {
        OLOG(LOG_ERR, "%s:%d %s(%d): Skip bootloader update, no %s exists", kName, __LINE__, kBootLoaderScript);
        return 0;
    }
    char cmd[64];
    std::snprintf(cmd, sizeof cmd, "/bin/sh %s", kBootLoaderScript);
    // The script's own status is its business; only a shell that cannot be
    // started is a failure.
    if (std::system(cmd) == -1) {
        OLOG(LOG_ERR, "%s:%d %s(%d):Execute %s Error", kName, __LINE__, cmd);
        return -1;
    }
    return 0;
}

int UPDTFlashRawMtd(int fAfterEmmc, UPDT_FLASH_RESULT *result)
{
    const int pInit = fAfterEmmc ? 60 : 10;
    const int pBackup = fAfterEmmc ? 70 : 20;
    const int pPatch = fAfterEmmc ? 80 : 60;

    int32_t used = 0;
    if (ORVAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &used) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to get partition info");
        return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PARTITION_TABLE);
    }
    // One spare record keeps the block non-empty for a directory of none.
    std::unique_ptr<FIS_DIR_ENTRY, FreeDeleter> fis(
        static_cast<FIS_DIR_ENTRY *>(std::calloc(static_cast<size_t>(used) / sizeof(FIS_DIR_ENTRY) + 1,
                                                 sizeof(FIS_DIR_ENTRY))));
    if (!fis) {
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d malloc fail, errno = %d, %s", err, std::strerror(err));
        return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    const int count = used > 0 ? ORVAMTDGetPartitionInfo(gszDevMtdPartition, fis.get(), used, &used) : 0;
    result->pFisDir = fis.release();
    result->fisCount = count > 0 ? count : 0;
    if (count < 0) {
        OLOG(LOG_ERR, "%s:%d fail to get partition info");
        return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PARTITION_TABLE);
    }
    FIS_DIR_ENTRY *dir = result->pFisDir;

    OLOG(LOG_ERR, "%s:%d number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        OLOG(LOG_ERR, "%s:%d [%s]  0x%08X  0x%08X  0x%08X\n", UPDTFisEntryName(&dir[i]).text, dir[i].flashBase,
             dir[i].size, dir[i].dataLength);
    }

    UPDTSetProgress('P', pInit);
    if (UPDTInitPatchInfo(dir, count) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to initialize patch info ");
        return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }

    UPDTSetProgress('P', pBackup);
    if (!gfGroupUpdate && UPDTBackupOldPartition(dir, count) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to backup old patch info ");
        return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }

    UPDTSetProgress('P', pPatch);
    if (UPDTDoPatch(dir, count) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to patch new binaries!!");
        return Fail(result, UPDT_FLASH_FAIL_ROLLBACK, UPDT_ERR_WRITE_FLASH);
    }

    UPDTSetProgress('P', 100);
    OLOG(LOG_ERR, "%s:%d ==== Finish flash update ====");
    result->outcome = UPDT_FLASH_FINISHED;
    result->code = 0;
    result->letter = 'P';
    return 0;
}

int UPDTFlashUpdate(int fUsbBoot, int fNoChecksum, UPDT_FLASH_RESULT *result)
{
    result->outcome = UPDT_FLASH_FINISHED;
    result->code = 0;
    result->letter = 'P';
    result->pFisDir = nullptr;
    result->fisCount = 0;

    OLOG(LOG_ERR, "%s:%d ==== Start flash update ====");
    const Kind kind = SetUpTables(fUsbBoot);
    gKind = kind;
    UPDTSetProgress('A', 10);

    if (UPDTMtdDriverBuffer(1) != 0) {
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s", err, std::strerror(err));
        if (err != ENOSYS) {
            UPDTSetExtraMessage(kMsgRebootNow);
            return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_MTD_BUFFER, 'A');
        }
    }

    UPDTSetProgress('P', 0);
    if (ORVARedBootUpdCheckAndApply() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to check if the uboot update is needed");
        return Fail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }

    switch (kind) {
    case Kind::kUsbBoot:
        return UPDTFlashUsbBoot(fNoChecksum, result);
    case Kind::kUbiVolume:
        return UPDTFlashUbiVolume(fNoChecksum, result);
    case Kind::kEmmc:
        return UPDTFlashEmmc(fNoChecksum, result);
    case Kind::kNone:
    case Kind::kRawFlash:
        break;
    }
    return UPDTFlashRawMtd(0, result);
}

int UPDTFlashRollback(FIS_DIR_ENTRY *fisDir, int fisCount)
{
    // A device that boots from USB and also supports UBI took the USB boot
    // sequence: the UBI volume was never written, and restoring it from the
    // image backup of the boot partition would put wrong images on it.
    const bool ubi = gKind == Kind::kNone ? gfSupportUbifs != 0 : gKind == Kind::kUbiVolume;
    const bool emmc = gKind == Kind::kNone ? gfSupportEmmc != 0 : gKind == Kind::kEmmc;
    if (ubi) return UPDTFlashRollbackUbi() ? 0 : 1;
    if (emmc) UPDTFlashRollbackEmmc();
    if (UPDTRollBack(fisDir, fisCount) < 0) OLOG(LOG_ERR, "%s:%d UPDTRollBack() fail");
    return 0;
}
