// The analysis step: model, version gate and space checks of an update.
#pragma once
#include <cstdint>

#include "checks/version.h"

int CheckPackageSize(int networkInstall, PatchVersionInfo *patch);
int UPDTCheckSystemPartition(int64_t extractSize);
int UPDTIsSystemPartitionResizable(int64_t partition1Sectors);
int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id);
