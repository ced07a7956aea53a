// The flash chip's timing model: how long the chip itself is busy for a
// run's erases, programs and reads, from datasheet figures given as a fast
// and a slow value each; and the least work that turns one chip image into
// another.
//
// Layout settings (see layout.h), each FAST or FAST:SLOW, a number with a
// unit ns, us, ms or s:
//   erase_time=500ms:1s     one erase block (NAND default 2ms:3ms)
//   program_time=1us:3.333us  one byte on NOR flash (1 to 0.3 MB/s), one
//                           page on NAND (default 200us:500us)
//   read_time=0:0           one byte (default 0: reads are cheap)
#pragma once
#include <cstdint>
#include <string>

namespace flashemu {

struct Layout;

// A fast and a slow figure, in nanoseconds; negative: not set (default).
struct TimePair {
    double fast = -1;
    double slow = -1;
    bool set() const { return fast >= 0; }
};

bool ParseTimePair(const std::string &text, TimePair *out);
std::string FormatTimePair(const TimePair &t);

// The figures a chip runs with: the layout's, or the defaults of its kind.
struct Timing {
    TimePair erase;     // per erase block
    TimePair program;   // per byte (NOR) or per page (NAND)
    TimePair read;      // per byte
    uint32_t page = 0;  // 0: NOR (programs by the byte)
};
Timing TimingOf(const Layout &layout);

// What the chip did (or must do).
struct ChipWork {
    uint64_t erases = 0;           // erase blocks erased (FIS rewrites included)
    uint64_t bytesProgrammed = 0;  // bytes handed to programming
    uint64_t pagesProgrammed = 0;  // NAND pages programmed
    uint64_t bytesRead = 0;
};
// Seconds the chip is busy, with the fast or the slow figures.
double ChipSeconds(const Timing &t, const ChipWork &w, bool slow);

// The least work that turns before into after (two images of the whole
// chip): the blocks whose content differs; of those, the ones in which a
// bit must go back from 0 to 1 need an erase; the bytes of a changed block
// that are not 0xFF need programming (on NAND the pages holding them).
struct Minimum {
    uint64_t blocksChanged = 0;
    ChipWork work;  // erases: the blocks needing one
};
Minimum MinimumWork(const Layout &layout, const std::string &before, const std::string &after);

// The emulator's stats text ("key value" lines) read back.
bool ParseStats(const std::string &text, ChipWork *work);

}  // namespace flashemu
