// Staging the update's archives on the data volume, after the flash stage.
#pragma once
#include "checks/version.h"

// 0, or -1 when moving or extracting the archive failed.
int UPDTStageFiles(const PatchVersionInfo *patch, int fExtract);
void UPDTPostAction(void);
void UPDTRemoveStagedFiles(void);
