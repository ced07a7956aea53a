// MTD device access: geometry, the RedBoot FIS directory, erase, lock and
// unlock, and the two requests of the appliance kernel's MTD driver
// (partition range, FIS entry rewrite).
//
// Every operation takes a device path, opens the device itself, issues its
// requests, closes the device and returns 0 (or a count) on success and -1 on
// failure, reporting why in the system log. Nothing is kept between calls.
#pragma once
#include <cstdint>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include "flash/fis.h"

// Argument of the partition-range request: afterwards the device addresses
// exactly the flash range [start, start + size) (FIS address space).
// Words in the program's native byte order (the target's).
typedef struct MTD_PART_RANGE {
    uint32_t start;
    uint32_t size;
} MTD_PART_RANGE;

// Argument of the FIS-entry request: afterwards the FIS directory entry named
// `name` holds these three values. The name is at most 15 characters,
// zero-filled to the end.
typedef struct MTD_FIS_UPDATE {
    char name[16];
    uint32_t flashBase;
    uint32_t size;
    uint32_t dataLength;
} MTD_FIS_UPDATE;

// The appliance driver's requests, encoded like the kernel's own MTD requests.
#define MEMSETPARTRANGE _IOW('M', 0x16, MTD_PART_RANGE)
#define MEMSETFISENTRY _IOW('M', 0x17, MTD_FIS_UPDATE)

static_assert(sizeof(struct mtd_info_user) == 32, "mtd_info_user is 32 bytes");
static_assert(sizeof(struct erase_info_user) == 8, "erase_info_user is 8 bytes");
static_assert(sizeof(MTD_PART_RANGE) == 8, "MTD_PART_RANGE is 8 bytes");
static_assert(sizeof(MTD_FIS_UPDATE) == 28, "MTD_FIS_UPDATE is 28 bytes");
static_assert(sizeof(FIS_DIR_ENTRY) == 256, "FIS_DIR_ENTRY is 256 bytes");

#if defined(__powerpc__) && !defined(__powerpc64__)
static_assert(MEMGETINFO == 0x40204D01u, "MEMGETINFO on the target");
static_assert(MEMERASE == 0x80084D02u, "MEMERASE on the target");
static_assert(MEMLOCK == 0x80084D05u, "MEMLOCK on the target");
static_assert(MEMUNLOCK == 0x80084D06u, "MEMUNLOCK on the target");
static_assert(MEMGETBADBLOCK == 0x80084D0Bu, "MEMGETBADBLOCK on the target");
static_assert(MEMSETPARTRANGE == 0x80084D16u, "partition-range request on the target");
static_assert(MEMSETFISENTRY == 0x801C4D17u, "FIS-entry request on the target");
#endif

// Clears the whole buffer (cbBuffer >= 32) and fills it with MEMGETINFO.
int ORVAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, int32_t cbBuffer);

// Reads the FIS directory. Counting mode: pBuffer null and cbBuffer 0.
// Copying mode: pBuffer given and cbBuffer > 0. Returns the number of records
// before the first erased (0xFF) record and stores their bytes in *pcbUsed.
int ORVAMTDGetPartitionInfo(const char *szDevice, FIS_DIR_ENTRY *pBuffer, int32_t cbBuffer, int32_t *pcbUsed);

// Partition-range request: the device then addresses [start, start + size).
int ORVAMTDModifyPartitionSize(const char *szDevice, uint32_t start, uint32_t size);

// FIS-entry request on the device holding the FIS directory.
int ORVAMTDModifyFISEntry(const char *szDevice, const MTD_FIS_UPDATE *pEntry);

// One MEMERASE of [start, start + length) after checking it lies in the device.
int ORVAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length);

// One MEMERASE of the whole device.
int ORVAMTDErasePartition(const char *szDevice);

// MEMLOCK of the whole device when lock is 1, MEMUNLOCK for any other value.
int ORVAMTDILock(const char *szDevice, int lock);

// ORVAMTDILock with lock 0.
int ORVAMTDUnlock(const char *szDevice);

// Fills an MTD_FIS_UPDATE: the name cut to its first 15 characters and
// zero-filled to the end (always at least one zero byte), and the three words.
void ORVAMTDInitFISUpdate(MTD_FIS_UPDATE *pEntry, const char *szName, uint32_t flashBase, uint32_t size,
                          uint32_t dataLength);
