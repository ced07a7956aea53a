// Raw NAND partitions: the MTD devices that hold the raw copies of the boot
// images on a device with UBI volumes.
//
// A device is opened once and described once (UPDTNandOpen); the
// description travels with the descriptor to each request, one small
// function per request. Every loop over a device's erase blocks is the one
// good-block walk (UPDTNandNextGoodBlock), which passes over bad blocks as
// the appliance's write tool does: the reader, the comparisons, the raw
// save and the fit check all see the same blocks the tool wrote. Erasing
// and writing are done by the appliance's tools.
#pragma once
#include <cstdint>

#include "flash/patch_info.h"
#include "lib/unique_fd.h"

#define ORVA_NAND_ERASE_TOOL "/usr/orva/bin/flash_erase"
#define ORVA_NAND_WRITE_TOOL "/usr/orva/bin/nandwrite"
#define ORVA_NAND_DUMP_TOOL "/usr/orva/bin/nanddump"
#define ORVA_NAND_DUMP_DIR "/tmp/mtdImage"

// The raw NAND partition of each boot image, by partition name (compared
// exactly); the row with no name ends it.
constexpr int ORVA_NAND_DEVICE_MAP_ROWS = 4;
extern const PartitionDevice gNandDeviceMap[ORVA_NAND_DEVICE_MAP_ROWS];

// *device receives the raw partition of part from gNandDeviceMap, or null
// when part has none: 0. -1 (logged, *device null if given) when an
// argument is missing.
int SzUPDTGetNandDeviceByName(const char *part, const char **device);

// What UPDTNandOpen learnt of a device; read-only afterwards.
struct UPDTNandInfo {
    const char *device;  // the path it was opened by (the caller's text, not copied)
    uint64_t size;       // bytes of the device
    uint32_t eraseSize;  // bytes of one erase block, never 0
    uint32_t pageSize;   // bytes of one write unit, at least 1
    uint32_t blocks;     // whole erase blocks of the device
    bool badBlocks;      // NAND flash: blocks may be marked bad
};

// Opens device for reading into *fd and fills *info from MEMGETINFO: 0.
// -1 (logged; *fd empty) when the device cannot be opened or asked, or
// reports no erase block size.
int UPDTNandOpen(const char *device, UniqueFd *fd, UPDTNandInfo *info);

// Whether erase block `block` of the device open on fd is marked bad: 1
// bad, 0 good (always 0 on flash that has no bad blocks), -1 the device
// cannot tell (logged).
int UPDTNandIsBad(const UPDTNandInfo *info, int fd, uint32_t block);

// The good-block walk: the first good erase block numbered `from` or
// above, or info->blocks when none is left; -1 when a bad-block query
// fails (logged). Changes nothing.
int64_t UPDTNandNextGoodBlock(const UPDTNandInfo *info, int fd, uint32_t from);

// Reads erase block `block` whole into buffer (info->eraseSize bytes): 0,
// or -1 (logged) when it cannot be read whole.
int UPDTNandReadBlock(const UPDTNandInfo *info, int fd, uint32_t block, char *buffer);

// Erases the whole MTD device with the erase tool: 0, or -1 (logged).
int UPDTFlashErase(const char *device);
// Writes imageFile to the MTD device with the write tool, which passes over
// bad blocks and pads the last page: 0, or -1 (logged).
int UPDTNandWrite(const char *device, const char *imageFile);
// 1 when this run has asked the erase or write tool to change the MTD
// device (or cannot tell), 0 when it has not: the device then still holds
// what it held when the run started.
int UPDTNandChangedByThisRun(const char *device);

// Compares the device's good blocks, read in order from its start, with the
// whole of file: 1 the device holds the file's bytes, 0 it holds others or
// its good blocks are too few, -1 either cannot be read (logged). Reads the
// device itself, so that a rollback can tell what the flash holds even when
// the tools cannot be started.
int UPDTNandHoldsFile(const char *device, const char *file);
// The same, and every good byte after the file's erased (0xFF): the device
// holds exactly what UPDTNandSaveContents saved.
int UPDTNandHoldsContents(const char *device, const char *file);
// Whether a bad block lies among the erase blocks that hold the first
// length bytes of the device (those past its end do not count): 1 yes, 0
// no, -1 the device cannot tell (logged). A dump of those bytes that pads
// bad blocks then reads exactly what the good-block walk reads.
int UPDTNandRangeHasBadBlock(const char *device, uint64_t length);
// Copies the first length bytes of the device's good blocks, read as
// UPDTNandHoldsFile reads them (all of them when they hold fewer), into
// file (made or emptied; a link is not followed). 0, or -1 (logged).
int UPDTNandCopyGoodBytes(const char *device, const char *file, uint64_t length);
// Saves the device's good blocks, read as UPDTNandHoldsFile reads them,
// into file (made or emptied; a link is not followed), the erased bytes at
// their end left out: what the write tool writes back after an erase. 0,
// or -1 (logged).
int UPDTNandSaveContents(const char *device, const char *file);
// Whether an image of imageSize bytes, its last page padded, fits the good
// erase blocks of the device: 1 it fits, 0 it does not (logged), -1 the
// device cannot be asked (logged).
int UPDTNandImageFits(const char *device, uint64_t imageSize);
