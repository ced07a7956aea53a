// The sequences of the flash stage by kind of boot device, and the pieces
// of the stage that they share.
#pragma once
#include "updater/updater.h"

// Runs the update's boot-loader script "uboot_do_upd.sh" when there is one.
// 0, or -1 when the shell cannot be started.
int ORVARedBootUpdCheckAndApply(void);

// The raw-flash sequence on the FIS directory of gszDevMtdPartition; after
// the eMMC sequence (fAfterEmmc 1) its progress values are 60, 70 and 80
// instead of 10, 20 and 60. Outcomes as for UPDTFlashUpdate.
int UPDTFlashRawMtd(int fAfterEmmc, UPDT_FLASH_RESULT *result);

// The boot-file sequences; outcomes as for UPDTFlashUpdate.
int UPDTFlashUsbBoot(int fNoChecksum, UPDT_FLASH_RESULT *result);
int UPDTFlashUbiVolume(int fNoChecksum, UPDT_FLASH_RESULT *result);
// The eMMC boot partition, then UPDTFlashRawMtd(1, ...).
int UPDTFlashEmmc(int fNoChecksum, UPDT_FLASH_RESULT *result);

// Restores the UBI volume; 1 when it could be mounted, 0 when not (the run
// must then end at once).
int UPDTFlashRollbackUbi(void);
// Restores the eMMC boot images.
void UPDTFlashRollbackEmmc(void);
