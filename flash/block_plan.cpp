// Writing only the erase blocks of a partition that must change: the plan
// made by reading each block against its target, the copy that skips the
// blocks left alone, and the read-back of the erased end.
#include "flash/block_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

int gfFlashDistrustErased;

namespace {

using Buffer = std::unique_ptr<uint8_t, FreeDeleter>;

// Asks malloc for at least one byte, so a zero size does not come back null and look like a
// failure; a null Buffer means the allocation failed, and callers test for that.
Buffer Allocate(size_t bytes) { return Buffer(static_cast<uint8_t *>(std::malloc(bytes ? bytes : 1))); }

// True when each of the n bytes holds the erased value 0xFF; an n of 0 gives true.
bool AllErased(const uint8_t *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (p[i] != 0xFF) return false;
    }
    return true;
}

// The fallback plan is one kErase per block, with a partial last block rounded up. For example,
// size 0x30000 with eraseSize 0x10000 gives 3 blocks and size 0x30001 gives 4; an eraseSize of 0
// gives no blocks instead of dividing by zero.
BlockPlan EraseEverything(uint32_t size, uint32_t eraseSize)
{
    BlockPlan plan;
    plan.eraseSize = eraseSize;
    const uint32_t count = eraseSize ? size / eraseSize + (size % eraseSize ? 1 : 0) : 0;
    plan.blocks.assign(count, BlockAction::kErase);
    return plan;
}

}  // namespace

// An empty plan also gives true, since none of its blocks differs from kErase.
bool BlockPlan::EveryBlockErased() const
{
    for (BlockAction a : blocks) {
        if (a != BlockAction::kErase) return false;
    }
    return true;
}

// Counts whole blocks of eraseSize each and sums in 64 bits. For example, two kKeep blocks of
// 0x10000 give 0x20000; a plan rounded up by EraseEverything counts its partial last block as a
// whole one.
uint64_t BlockPlan::Bytes(BlockAction action) const
{
    uint64_t n = 0;
    for (BlockAction a : blocks) {
        if (a == action) n += eraseSize;
    }
    return n;
}

BlockPlan UPDTPlanBlocks(const char *device, const char *source, uint32_t size, uint32_t eraseSize,
                         const BlockPlanOptions &options)
{
    // Starts from the all-erase plan and returns it unchanged on every early exit, so any failure
    // to read or compare falls back to writing the whole partition.
    BlockPlan plan = EraseEverything(size, eraseSize);
    // A partial last block cannot be compared whole, so a size that is not a multiple of eraseSize
    // keeps the all-erase plan.
    if (options.eraseAll || !device || !source || eraseSize == 0 || size % eraseSize != 0) return plan;

    UniqueFd dev(open(device, O_RDONLY | O_CLOEXEC));
    UniqueFd src(open(source, O_RDONLY | O_CLOEXEC));
    Buffer have = Allocate(eraseSize);
    Buffer want = Allocate(eraseSize);
    // A failed open or allocation keeps the all-erase plan; UniqueFd and Buffer release whatever
    // did succeed.
    if (!dev || !src || !have || !want) return plan;

    bool sourceEnded = false;
    // Decisions go into a separate vector that is moved into the plan only after every block and
    // the source's end were checked, so a failure midway still returns the untouched all-erase
    // plan.
    std::vector<BlockAction> blocks(plan.blocks.size(), BlockAction::kErase);
    for (size_t b = 0; b < blocks.size(); ++b) {
        // Anything but a full eraseSize read from the device abandons the comparison.
        if (OLIBCFdReadFull(dev.get(), have.get(), eraseSize) != static_cast<ssize_t>(eraseSize)) return plan;
        size_t got = 0;
        // Once the source came up short it is not read again, and every later block is compared
        // with an all-0xFF target.
        if (!sourceEnded) {
            const ssize_t n = OLIBCFdReadFull(src.get(), want.get(), eraseSize);
            if (n < 0) return plan;
            got = static_cast<size_t>(n);
            // For example, with eraseSize 0x10000 and 0x4000 bytes left in the source, got is
            // 0x4000, the source counts as ended, and the other 0xC000 bytes of want become 0xFF
            // on the next line.
            sourceEnded = got < eraseSize;
        }
        std::memset(want.get() + got, 0xFF, eraseSize - got);
        // Blocks listed in mustErase stay kErase whatever they read; indexes past the end of
        // mustErase are not forced.
        const bool forced = options.mustErase && b < options.mustErase->size() && (*options.mustErase)[b];
        if (forced) continue;
        // Equal bytes mean the block already holds its target. Otherwise a block reading all 0xFF
        // becomes kProgram only when trustErased is set, and any other block stays kErase.
        if (std::memcmp(have.get(), want.get(), eraseSize) == 0) {
            blocks[b] = BlockAction::kKeep;
        } else if (options.trustErased && AllErased(have.get(), eraseSize)) {
            blocks[b] = BlockAction::kProgram;
        }
    }
    // A source longer than the partition: the copy runs into the device's
    // end as a whole write would.
    uint8_t extra;
    // Reads one byte beyond a partition's worth of source; any result but 0 (more data or a read
    // error) keeps the all-erase plan.
    if (!sourceEnded && read(src.get(), &extra, 1) != 0) return plan;
    plan.blocks = std::move(blocks);
    return plan;
}

int UPDTCopyFileBlocks(const char *source, const char *destination, int64_t expected, int64_t chunk,
                       const BlockPlan &plan, uint64_t *work)
{
    static constexpr const char *kName = "UPDTCopyFile";
    // An expected of 0, a non-positive chunk or a plan with no eraseSize ends at once with -1 and
    // no message; eraseSize is divided by below.
    if (!source || !destination || expected == 0 || chunk <= 0 || plan.eraseSize == 0) return -1;

    UniqueFd in(open(source, O_RDONLY | O_CLOEXEC));
    if (!in) return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kName, source);
    UniqueFd out(open(destination, O_WRONLY | O_CLOEXEC));
    if (!out) return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", kName, destination);
    Buffer buffer = Allocate(static_cast<size_t>(chunk));
    if (!buffer) {
        errno = ENOMEM;
        return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", kName, static_cast<ssize_t>(chunk));
    }

    int64_t copied = 0;
    for (;;) {
        // Cleared so that the short-source message at the end reports no stale error.
        errno = 0;
        const ssize_t n = OLIBCFdReadFull(in.get(), buffer.get(), static_cast<size_t>(chunk));
        // Reaching the source's end is success; a length other than expected is only logged.
        if (n == 0) {
            if (copied != expected) {
                OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", kName,
                           source, static_cast<long long>(copied), static_cast<long long>(expected));
            }
            return 0;
        }
        if (n < 0) return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kName, source);
        // The chunk in pieces that end at block boundaries; a piece of a
        // block left alone is passed over.
        int64_t at = copied;
        const int64_t end = copied + n;
        while (at < end) {
            // For example, with eraseSize 0x10000, copied 0xC000 and a chunk of 0x8000, the first
            // piece lies in block 0 and runs to 0x10000, and the second runs from 0x10000 to
            // 0x14000 in block 1.
            const uint64_t block = static_cast<uint64_t>(at) / plan.eraseSize;
            const int64_t blockEnd = static_cast<int64_t>((block + 1) * plan.eraseSize);
            const int64_t pieceEnd = blockEnd < end ? blockEnd : end;
            // Only kKeep blocks are passed over; kProgram, kErase and blocks beyond the plan's end
            // are all written.
            const bool keep = block < plan.blocks.size() && plan.blocks[block] == BlockAction::kKeep;
            if (!keep) {
                const uint8_t *data = buffer.get() + (at - copied);
                const size_t length = static_cast<size_t>(pieceEnd - at);
                // Seeks to each piece's own offset before writing, since skipped pieces leave the
                // file position short of where the next written piece starts.
                if (lseek(out.get(), static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at) ||
                    !OLIBCFdWriteAll(out.get(), data, length)) {
                    return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", kName, destination);
                }
            }
            at = pieceEnd;
        }
        copied = end;
        // Adds the whole chunk, skipped pieces included, so progress grows as it would for a full
        // copy.
        if (work) *work += static_cast<uint64_t>(n);
    }
}

int UPDTVerifyErasedTail(const char *op, const char *device, int64_t from, uint32_t size)
{
    // When from is at or past size there is nothing after the image, and the check passes without
    // opening the device.
    if (from >= static_cast<int64_t>(size)) return 0;
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", op, device);
    constexpr size_t kChunk = 8192;
    uint8_t buffer[kChunk];
    int64_t at = from;
    if (lseek(fd.get(), static_cast<off_t>(at), SEEK_SET) != static_cast<off_t>(at)) {
        return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", op, device);
    }
    while (at < static_cast<int64_t>(size)) {
        const int64_t left = static_cast<int64_t>(size) - at;
        // Reads at most 8192 bytes at a time, with the last read shortened to end exactly at size;
        // for example, 0x3000 bytes left gives a 0x2000 read and then a 0x1000 read.
        const size_t want = left < static_cast<int64_t>(kChunk) ? static_cast<size_t>(left) : kChunk;
        if (OLIBCFdReadFull(fd.get(), buffer, want) != static_cast<ssize_t>(want)) {
            return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", op, device);
        }
        for (size_t i = 0; i < want; ++i) {
            // The first byte that is not 0xFF fails the check and is logged with its absolute
            // device offset.
            if (buffer[i] != 0xFF) {
                OLOG(LOG_ERR, "%s:%d(%s) [%s] is not erased after its image at offset 0x%llx.", op, device,
                     static_cast<unsigned long long>(at + static_cast<int64_t>(i)));
                return -1;
            }
        }
        at += static_cast<int64_t>(want);
    }
    return 0;
}

bool UPDTFisEntryHolds(const char *device, const MTD_FIS_UPDATE &request)
{
    // A null or empty device path counts as no match.
    if (!device || !device[0]) return false;
    UniqueFd fd(open(device, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    FIS_DIR_ENTRY e;
    // Walks 256-byte records from the device's start; a short read or a read error ends the walk
    // with false.
    while (OLIBCFdReadFull(fd.get(), &e, sizeof e) == static_cast<ssize_t>(sizeof e)) {
        // A record starting with 0xFF ends the directory, so a name that was never found gives
        // false.
        if (static_cast<unsigned char>(e.name[0]) == 0xFF) return false;
        // Compares at most the 16 name bytes, ignoring case; the first record with that name
        // decides, and later ones are not looked at.
        if (strncasecmp(e.name, request.name, sizeof e.name) != 0) continue;
        return e.flashBase == request.flashBase && e.size == request.size && e.dataLength == request.dataLength;
    }
    return false;
}
