// Writing only the erase blocks of a partition that must change.
//
// The target of a partition is a file's bytes from its start, then erased
// bytes (0xFF) to the partition's end. Each erase block is read and compared
// with its target before anything is erased: a block that already holds it
// is left alone; a block that reads erased can be programmed without an
// erase, where erased blocks are trusted; every other block is erased and
// programmed.
#pragma once
#include <cstdint>
#include <vector>

#include "flash/mtd.h"

enum class BlockAction : uint8_t {
    kKeep,     // holds its target: neither erased nor programmed
    kProgram,  // reads erased: programmed only
    kErase,    // erased, then programmed
};

struct BlockPlan {
    uint32_t eraseSize = 0;
    std::vector<BlockAction> blocks;  // one per erase block of the partition

    bool EveryBlockErased() const;
    // Bytes of blocks marked this way.
    uint64_t Bytes(BlockAction action) const;
};

struct BlockPlanOptions {
    // A block that reads all 0xFF may be programmed without an erase. Not
    // where an erase may have been cut short: such a block can read erased
    // and still be weak.
    bool trustErased = false;
    // Every block is erased and programmed (nothing is read).
    bool eraseAll = false;
    // Blocks (by index) that must be erased whatever they read: those an
    // erase request failed on.
    const std::vector<uint8_t> *mustErase = nullptr;
};

// Plans the partition on device (size bytes, blocks of eraseSize) against
// the target made of source. Whatever cannot be read is erased and written
// as a whole partition: every block kErase.
BlockPlan UPDTPlanBlocks(const char *device, const char *source, uint32_t size, uint32_t eraseSize,
                         const BlockPlanOptions &options);

// UPDTCopyFile that writes only into the blocks the plan does not keep;
// the chunks it passes over still count as work done, into *work (nothing
// is counted when work is null). 0, or -1.
int UPDTCopyFileBlocks(const char *source, const char *destination, int64_t expected, int64_t chunk,
                       const BlockPlan &plan, uint64_t *work);

// Whether the device reads erased (0xFF) from byte `from` to byte `size`.
// Logs where it does not. 0, or -1.
int UPDTVerifyErasedTail(const char *op, const char *device, int64_t from, uint32_t size);

// Whether the FIS directory on device already holds the entry the request
// would write (the entry of its name, any letter case, with its flash base,
// size and data length): its rewrite would change nothing.
bool UPDTFisEntryHolds(const char *device, const MTD_FIS_UPDATE &request);

// Set once a run has found an interrupted update: from then on no block
// that reads erased is trusted to be so.
extern int gfFlashDistrustErased;
