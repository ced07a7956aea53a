// The flash stage: its result, the sequences by kind of boot device and the
// pieces of the stage that they share.
#pragma once
#include <cstddef>
#include "flash/fis.h"

// The kinds of boot device; UPDT_BOOT_NONE until the flash stage chose one.
enum UPDT_BOOT_KIND : int {
    UPDT_BOOT_NONE = 0,
    UPDT_BOOT_USB = 1,        // USB boot partition
    UPDT_BOOT_UBI = 2,        // UBI volumes on NAND
    UPDT_BOOT_EMMC = 3,       // eMMC boot partition, then the raw flash
    UPDT_BOOT_RAW_FLASH = 4,  // raw NOR flash with a RedBoot FIS directory
};

enum UPDT_FLASH_OUTCOME : int {
    UPDT_FLASH_FINISHED = 0,       // pendingCode is 0 or 21
    UPDT_FLASH_FAIL_EXIT = 1,      // end the run with code
    UPDT_FLASH_FAIL_ROLLBACK = 2,  // roll back with code (20 or 21)
};

typedef struct UPDT_FLASH_RESULT {
    int outcome;             // UPDT_FLASH_OUTCOME
    int code;                // pending or exit code
    char letter;             // progress letter of a failure ('P', or 'A' for 23)
    int kind;                // UPDT_BOOT_KIND whose sequence the stage took
    FIS_DIR_ENTRY *pFisDir;  // FIS directory copy (malloc'd; may be null)
    int fisCount;
    int loader;              // UBOOT_LOADER_STATE: what the boot loader's partition holds
} UPDT_FLASH_RESULT;

// Chooses the kind of boot device, sets up its tables and runs its
// sequence; result->kind tells which.
int UPDTFlashUpdate(int fUsbBoot, int fNoChecksum, UPDT_FLASH_RESULT *result);
// Undoes the flash stage of kind (UPDT_BOOT_NONE: the kind this device is
// recognised as without USB boot). Returns 1 when the run must end at once
// (UBI volume not mountable), else 0. *pfRawIncomplete (when given): 1 when
// raw flash partitions could not be restored (their backup must outlive the
// run), else 0.
int UPDTFlashRollback(int kind, FIS_DIR_ENTRY *fisDir, int fisCount, int *pfRawIncomplete = nullptr);

// Records a failed stage in result (outcome UPDT_FLASH_FAIL_EXIT or
// UPDT_FLASH_FAIL_ROLLBACK, the code, the progress letter); returns -1.
int UPDTFlashFail(UPDT_FLASH_RESULT *result, int outcome, int code, char letter = 'P');
// Logs the end of the stage and records it as finished with pendingCode
// (0, or 21 for a failure after the images were written); returns 0.
int UPDTFlashFinish(UPDT_FLASH_RESULT *result, int pendingCode);
// The last step of the boot-file sequences: brings the boot loader in the
// MTD up to date (a failure leaves code 21 pending), then UPDTFlashFinish.
int UPDTFlashBootLoaderAndFinish(UPDT_FLASH_RESULT *result, int pendingCode);

// Runs the update's boot-loader script "uboot_do_upd.sh" when there is one
// (whatever it does counts as a change to a device). 0, or -1 when the
// shell cannot be started.
int ORVARedBootUpdCheckAndApply(void);

// Termination requests in the flash stage, asked at points where every
// device is whole. A pending request ends the stage with code 26: before
// the sequence's first change at once (UPDT_FLASH_FAIL_EXIT; "nothing was
// changed" logged and in the update log, unless the update's loader script
// ran, which is said instead); after it to be rolled back
// (UPDT_FLASH_FAIL_ROLLBACK), except in a group update, which has no
// rollback: there the request waits for the end of the stage. -1 when the
// stage must end (the caller releases what it holds; after an exit it drops
// what it made for a rollback), else 0.
int UPDTFlashStopIfRequested(UPDT_FLASH_RESULT *result);
// UPDTFlashStopIfRequested right before the sequence's first change; when
// the stage goes on, from here on every device counts as changed.
int UPDTFlashBeginChanges(UPDT_FLASH_RESULT *result);
// Waits the given seconds of a pause inside the stage; a termination
// request the stage will take ends it early.
void UPDTFlashPause(int seconds);
// Removes the raw flash's part of the journal and its backup directory of a
// stage that ends before its first erase: the flash is unchanged
// (UPDTRemoveRawBackup; a failure is logged only).
void UPDTFlashDropRawBackup(void);

// The raw-flash sequence on the FIS directory of gszDevMtdPartition, in two
// halves: everything before the first erase (repair of an interrupted
// update, FIS directory, plan, image checks, backup), then the writing. The
// directory copy is kept in result between them. Each: 0, or -1 with the
// outcome in result (outcomes as for UPDTFlashUpdate). Progress 'P': 10, 20
// and the backup's values, then 60 and the writing up to 100; on an eMMC
// device (fAfterEmmc 1), whose boot partition is written between the two
// halves, the first half writes none, the second 60, 70, 80 and the writing
// up to 100.
int UPDTFlashRawMtdPrepare(int fAfterEmmc, UPDT_FLASH_RESULT *result);
int UPDTFlashRawMtdPatch(int fAfterEmmc, UPDT_FLASH_RESULT *result);
int UPDTFlashRawMtd(int fAfterEmmc, UPDT_FLASH_RESULT *result);

// The boot-file sequences; outcomes as for UPDTFlashUpdate.
int UPDTFlashUsbBoot(int fNoChecksum, UPDT_FLASH_RESULT *result);
int UPDTFlashUbiVolume(int fNoChecksum, UPDT_FLASH_RESULT *result);
// The eMMC boot partition, then UPDTFlashRawMtd(1, ...).
int UPDTFlashEmmc(int fNoChecksum, UPDT_FLASH_RESULT *result);

// Restores the images of the USB boot partition from their backup, with
// the partition opened for it.
void UPDTFlashRollbackUsbBoot(void);
// Restores the UBI volume; 1 when it could be mounted, 0 when not (the run
// must then end at once).
int UPDTFlashRollbackUbi(void);
// Restores the eMMC boot images, each read back against its backup; failed
// receives the names not restored. Reports nothing: the raw flash's
// rollback follows, and the caller tells the outcome of both. 0, or -1.
int UPDTFlashRollbackEmmc(char *failed, size_t failedSize);
