// The analysis step: model, version gate and space checks of an update.
#pragma once
#include <cstdint>

#include "checks/version.h"

int CheckPackageSize(int networkInstall, PatchVersionInfo *patch);
int UPDTCheckSystemPartition(int64_t extractSize);
int UPDTIsSystemPartitionResizable(int64_t partition1Sectors);
// The table row of one partition as "/sbin/sfdisk -l -uS -N<n>" prints it:
// device, start, end, sectors, id (hex), type. Returns the size in sectors
// and fills start and id, or -1 for a row that is short or malformed.
int64_t RCPartitionLineParse(const char *line, uint64_t *start, uint32_t *id);
int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id);
