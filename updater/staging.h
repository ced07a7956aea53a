// Staging the update's archives on the data volume, after the flash stage.
#pragma once
#include "checks/version.h"

// 0, or -1 when moving or extracting the archive failed.
int UPDTStageFiles(const PatchVersionInfo *patch, int fExtract);
void UPDTPostAction(void);
// Undoes this run's staging on its volume (also what an earlier run of the
// update left there): a moved piece goes back where it came from, the
// rest goes.
void UPDTRemoveStagedFiles(void);
// Undoes the staging an unfinished update left on volume, as above.
void UPDTUndoStaging(const char *volume);
// The staging on volume belongs to an update that has ended new: the
// records of its moved pieces go, and the pieces are its staging for good.
void UPDTKeepStagedFiles(const char *volume);
