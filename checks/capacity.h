// The analysis step: model, version gate and space checks of an update.
#pragma once
#include <cstdint>

#include "checks/version.h"

// The analysis step: reads the update's VERSION from gszUpdateDir into
// *patch (zeroed first; may be null), then checks that the system
// partition can hold the unpacked archive, the running system ("/") passes
// the upgrade gate, and the model ("unique", any letter case) matches. In
// network-install mode also: an internal data volume has room for the
// packages when "/var/packages/Python" is a folder, and (without UBI) the
// system installed on the disk, mounted on "/tmpRoot" and unmounted again
// in every case, passes the gate as an on-disk target (a disk without a
// readable system passes). Returns 0, or the first refusal's result code:
// the readers' and the gate's codes (6 to 10, 13, 20), UPDT_ERR_MODEL (12),
// UPDT_ERR_SPACE (16, with the message file's text), UPDT_ERR_MOUNT_ROOT
// (5) when the disk's system cannot be mounted. Refusals are logged.
int CheckPackageSize(int networkInstall, PatchVersionInfo *patch);
// Whether the system partition (the RAID device "/dev/md0" where the
// appliance has RAID, else "/dev/sda1"; one the next boot may enlarge
// counts as 361431 KiB) has more than extractSize + 10240 KiB. 1 when it has,
// and always on UBI devices; 0 when it has not or its size cannot be read
// (logged).
int UPDTCheckSystemPartition(int64_t extractSize);
// Whether the system partition of partition1Sectors sectors is one the
// next boot may enlarge: "/dev/sda3" starts above sector 1333331 and the
// size is one of the two known layouts (273042 or 530082 sectors). 1 or 0;
// 0 also when "/dev/sda3" cannot be read (logged).
int UPDTIsSystemPartitionResizable(int64_t partition1Sectors);
// The table row of one partition as "/sbin/sfdisk -l -uS -N<n>" prints it:
// device, start, end, sectors, id (hex), type. Returns the size in sectors
// and fills start and id, or -1 for a row that is short or malformed.
int64_t RCPartitionLineParse(const char *line, uint64_t *start, uint32_t *id);
// Partition number partition of disk ("sda" or "/dev/sda") as the first
// line of "/sbin/sfdisk -l -uS -N<partition> /dev/<disk>" gives it (run
// without a shell). Returns its size in sectors and fills *start and *id
// (each may be null); -1 for a bad argument, a name that does not fit, a
// tool that cannot be started or prints no such line. Logs nothing.
int64_t RCPartitionConfigs(int partition, const char *disk, uint64_t *start, uint32_t *id);
