// The flash stage: picks the kind of boot device, sets up its image tables,
// switches the MTD driver buffer on, runs the update's boot-loader script,
// and runs the raw-flash sequence (or the boot-file sequence of the kind).
// Also the flash rollback after a failed run.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>
#include <time.h>

#include "boot/uboot.h"
#include "core/backup.h"
#include "core/report.h"
#include "core/run.h"
#include "core/termination.h"
#include "flash/mtd.h"
#include "flash/mtd_buffer.h"
#include "flash/patch.h"
#include "flash/restore.h"
#include "flash/patch_info.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "updater/boot_kinds.h"
#include "updater/flash_stage.h"

namespace {

constexpr const char kBootLoaderScript[] = "uboot_do_upd.sh";
constexpr const char kMsgRebootNow[] = "Please reboot the system and upgrade immediately.";

// The stage's own first change was made (UPDTFlashBeginChanges): from here
// on a termination request leads to the rollback.
bool gfStageChanged = false;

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
    (void)std::snprintf(cmd, sizeof cmd, "/bin/sh %s", kBootLoaderScript);
    UPDTTerminationDeviceChanged();
    // The script's own status is its business; only a shell that cannot be
    // started is a failure.
    if (OLIBCProcShell(cmd) == -1) {
        OLOG(LOG_ERR, "%s:%d %s(%d):Execute %s Error", kName, __LINE__, cmd);
        return -1;
    }
    return 0;
}

int UPDTFlashRawMtdPrepare(int fAfterEmmc, UPDT_FLASH_RESULT *result)
{
    // On an eMMC device this runs before the boot partition is written
    // (20 to 50): its steps write no value of their own, the bar would run
    // back. UPDTFlashRawMtdPatch reports them once the boot partition is done.
    const bool report = !fAfterEmmc;

    // An earlier run cut after its backup may have left the flash half
    // rewritten, with a directory that does not describe it: put the old
    // partitions back before the directory is read and a plan built on it.
    if (UPDTRecoverInterruptedUpdate() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to recover the interrupted update");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_WRITE_FLASH);
    }

    int32_t used = 0;
    if (ORVAMTDGetPartitionInfo(gszDevMtdPartition, nullptr, 0, &used) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to get partition info");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PARTITION_TABLE);
    }
    // One spare record keeps the block non-empty for a directory of none.
    std::unique_ptr<FIS_DIR_ENTRY, FreeDeleter> fis(static_cast<FIS_DIR_ENTRY *>(
        std::calloc(static_cast<size_t>(used) / sizeof(FIS_DIR_ENTRY) + 1, sizeof(FIS_DIR_ENTRY))));
    if (!fis) {
        OLOG_ERRNO(LOG_ERR, "%s:%d malloc fail, errno = %d, %s");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    // A directory of no entries gives no buffer to read into: the read
    // refuses it, and the stage ends as for an unreadable directory.
    const int count = ORVAMTDGetPartitionInfo(gszDevMtdPartition, fis.get(), used, &used);
    result->pFisDir = fis.release();
    result->fisCount = count > 0 ? count : 0;
    if (count < 0) {
        OLOG(LOG_ERR, "%s:%d fail to get partition info");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PARTITION_TABLE);
    }
    FIS_DIR_ENTRY *dir = result->pFisDir;

    OLOG(LOG_ERR, "%s:%d number of partitions = [%d]", count);
    for (int i = 0; i < count; ++i) {
        OLOG(LOG_ERR, "%s:%d [%s]  0x%08X  0x%08X  0x%08X\n", UPDTFisEntryName(&dir[i]).text, dir[i].flashBase,
             dir[i].size, dir[i].dataLength);
    }

    if (report) UPDTSetProgress('P', UPDT_PROGRESS_RAW_PLAN);
    // The images are checked before the backup: nothing is erased for a
    // package that is damaged or does not fit.
    if (UPDTInitPatchInfo(dir, count) < 0 || UPDTCheckPackageImages() < 0) {
        OLOG(LOG_ERR, "%s:%d fail to initialize patch info ");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }

    if (UPDTFlashStopIfRequested(result) != 0) return -1;
    if (report) UPDTSetProgress('P', UPDT_PROGRESS_RAW_BACKUP);
    if (!gfGroupUpdate && UPDTBackupOldPartition(dir, count, report ? 1 : 0) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to backup old patch info ");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BACKUP);
    }
    return 0;
}

int UPDTFlashRawMtdPatch(int fAfterEmmc, UPDT_FLASH_RESULT *result)
{
    const int pPatch = fAfterEmmc ? UPDT_PROGRESS_EMMC_RAW_PATCH : UPDT_PROGRESS_RAW_PATCH;
    FIS_DIR_ENTRY *dir = result->pFisDir;
    const int count = result->fisCount;
    if (UPDTFlashBeginChanges(result) != 0) {
        if (result->outcome == UPDT_FLASH_FAIL_EXIT) UPDTFlashDropRawBackup();
        return -1;
    }
    if (fAfterEmmc) {
        // The raw flash's plan and backup, done before the boot partition
        // was written, in the order of the steps.
        UPDTSetProgress('P', UPDT_PROGRESS_EMMC_RAW_PLAN);
        UPDTSetProgress('P', UPDT_PROGRESS_EMMC_RAW_BACKUP);
    }
    UPDTSetProgress('P', pPatch);
    if (UPDTDoPatch(dir, count, pPatch) < 0) {
        OLOG(LOG_ERR, "%s:%d fail to patch new binaries!!");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_ROLLBACK, UPDT_ERR_WRITE_FLASH);
    }
    (void)UPDTJournalStep("raw flash new");

    UPDTSetProgress('P', UPDT_PROGRESS_DONE);
    return UPDTFlashFinish(result, 0);
}

int UPDTFlashRawMtd(int fAfterEmmc, UPDT_FLASH_RESULT *result)
{
    if (UPDTFlashRawMtdPrepare(fAfterEmmc, result) != 0) return -1;
    return UPDTFlashRawMtdPatch(fAfterEmmc, result);
}

int UPDTFlashUpdate(int fUsbBoot, int fNoChecksum, UPDT_FLASH_RESULT *result)
{
    result->outcome = UPDT_FLASH_FINISHED;
    result->code = 0;
    result->letter = 'P';
    result->kind = UPDT_BOOT_NONE;
    result->pFisDir = nullptr;
    result->fisCount = 0;
    result->loader = UBOOT_LOADER_OLD;

    OLOG(LOG_ERR, "%s:%d ==== Start flash update ====");
    const UPDT_BOOT_KIND_ROW *row = UPDTRecogniseBootKind(fUsbBoot);
    UPDTSetUpTables(row->kind);
    result->kind = row->kind;
    UPDTSetProgress('A', UPDT_PROGRESS_FLASH_SETUP);

    if (UPDTMtdDriverBuffer(1) != 0) {
        OLOG_ERRNO(LOG_ERR, "%s:%d fail to malloc mtd driver buffer, error = %d, %s");
        if (errno != ENOSYS) {
            UPDTSetExtraMessage(kMsgRebootNow);
            return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_MTD_BUFFER, 'A');
        }
    }

    UPDTSetProgress('P', UPDT_PROGRESS_START);
    if (UPDTFlashStopIfRequested(result) != 0) return -1;
    // A loader an unfinished update left in its journal goes back to its
    // backup before anything else (the images' parts are repaired by the
    // sequence, before their own first change).
    if (UBootRepairRecorded() != 0) {
        result->loader = UBOOT_LOADER_LOST;
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_BOOT);
    }
    if (ORVARedBootUpdCheckAndApply() != 0) {
        OLOG(LOG_ERR, "%s:%d fail to check if the uboot update is needed");
        return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_PATCH_INFO);
    }

    return row->sequence(fNoChecksum, result);
}

int UPDTFlashRollback(int kind, FIS_DIR_ENTRY *fisDir, int fisCount, int *pfRawIncomplete)
{
    int ignored = 0;
    if (!pfRawIncomplete) pfRawIncomplete = &ignored;
    *pfRawIncomplete = 0;
    // The rollback undoes the sequence the flash stage took: a device that
    // boots from USB and also supports UBI never wrote the UBI volume, and
    // restoring it from the image backup of the boot partition would put
    // wrong images on it.
    const UPDT_BOOT_KIND_ROW *row = UPDTBootKindRow(kind);
    if (!row) row = UPDTRecogniseBootKind(0);
    return row->rollback(fisDir, fisCount, pfRawIncomplete);
}

int UPDTFlashFail(UPDT_FLASH_RESULT *result, int outcome, int code, char letter)
{
    result->outcome = outcome;
    result->code = code;
    result->letter = letter;
    return -1;
}

int UPDTFlashFinish(UPDT_FLASH_RESULT *result, int pendingCode)
{
    OLOG(LOG_ERR, "%s:%d ==== Finish flash update ====");
    result->outcome = UPDT_FLASH_FINISHED;
    result->code = pendingCode;
    result->letter = 'P';
    return 0;
}

int UPDTFlashBootLoaderAndFinish(UPDT_FLASH_RESULT *result, int pendingCode)
{
    if (UPDTFlashStopIfRequested(result) != 0) return -1;
    UPDTSetProgress('P', UPDT_PROGRESS_BOOT_LOADER);
    if (UBootUpdateLoader(&result->loader) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to Update Uboot in MTD");
        pendingCode = UPDT_ERR_BOOT;
    }
    UPDTSetProgress('P', UPDT_PROGRESS_DONE);
    return UPDTFlashFinish(result, pendingCode);
}

int UPDTFlashStopIfRequested(UPDT_FLASH_RESULT *result)
{
    // A group update cannot undo what it changed: it goes on to the end.
    if (gfStageChanged && gfGroupUpdate) return 0;
    if (UPDTTerminationTake() == 0) return 0;
    if (gfStageChanged) return UPDTFlashFail(result, UPDT_FLASH_FAIL_ROLLBACK, UPDT_ERR_STAGE);
    if (UPDTTerminationAnyDeviceChanged()) {
        // Only the update's own loader script has run: nothing the rollback
        // could undo was changed.
        OLOG(LOG_ERR, "%s:%d the update is stopped after %s, before any other change", kBootLoaderScript);
    } else {
        UPDTTerminationReportNothingChanged();
    }
    return UPDTFlashFail(result, UPDT_FLASH_FAIL_EXIT, UPDT_ERR_STAGE);
}

int UPDTFlashBeginChanges(UPDT_FLASH_RESULT *result)
{
    if (UPDTFlashStopIfRequested(result) != 0) return -1;
    UPDTTerminationDeviceChanged();
    gfStageChanged = true;
    return 0;
}

void UPDTFlashPause(int seconds)
{
    // A request the stage will not take (a group update's after a change)
    // must not cut the pause short.
    if (gfGroupUpdate && gfStageChanged) {
        struct timespec left {
            seconds, 0
        };
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        return;
    }
    UPDTWaitTermination(seconds * 1000);
}

void UPDTFlashDropRawBackup(void)
{
    if (UPDTJournalDrop(UPDT_JOURNAL_RAW_FLASH) != 0)
        OLOG(LOG_ERR, "%s:%d fail to remove the raw flash's record (errno = %d)", errno);
    (void)UPDTRemoveRawBackup();  // logged
}
