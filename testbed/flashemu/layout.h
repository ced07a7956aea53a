// Flash layout files of the flash emulator and its image tool.
//
// A layout is a text file, one directive per line, '#' starts a comment,
// values may be quoted with "...". Global settings are key=value tokens:
//
//   chip_size=16M          bytes of the chip (suffixes K and M allowed)
//   erase_size=64K         bytes of one erase block
//   page_size=2K           NAND flash with pages of this many bytes (default
//                          0: NOR flash, any byte writable)
//   flash_base=0xF8000000  FIS address of chip offset 0 (default 0)
//   byte_order=big         FIS words: big, little or native (default native)
//   fis="FIS Directory"    name of the partition holding the FIS directory
//                          (default "FIS Directory"; none: no directory)
//   erase_time=500ms:1s    the chip's datasheet figures, fast:slow, for its
//   program_time=1us:3.333us  timing model (see chip_time.h; defaults for
//   read_time=0:0          NOR and for NAND flash)
//
// Each partition is one line starting with the word "part":
//
//   part name="zImage" base=0xF8040000 size=1M datalen=0x1234 content=file:zImage
//        mtd=1 lock=1 fis=1 mem=0 entry=0
//
//   name     16 characters at most (16: stored without a terminating zero)
//   base     FIS flash address; size: bytes (both erase-block aligned)
//   datalen  data length written to the FIS entry (default: the content's
//            length, 0 for erased partitions)
//   content  erased (default) | fill:0xNN | pattern:SEED | file:PATH
//            (PATH relative to the layout file); written from the partition's
//            start, datalen bytes for fill and pattern (size when datalen is
//            not given)
//   mtd      device number (default: the next one); "none" for a FIS entry
//            without a device
//   lock     1: the partition's blocks start locked
//   fis      0: a device with no FIS directory entry
//   mem, entry  the FIS entry's memory base and entry point (default 0)
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "chip_time.h"

namespace flashemu {

struct Part {
    std::string name;
    uint32_t base = 0;
    uint32_t size = 0;
    int64_t datalen = -1;  // -1: not given
    std::string content = "erased";
    int mtd = -2;  // -2: next free number, -1: no device
    bool locked = false;
    bool inFis = true;
    uint32_t memBase = 0;
    uint32_t entryPoint = 0;
};

struct Layout {
    uint32_t chipSize = 0;
    uint32_t eraseSize = 0;
    uint32_t pageSize = 0;  // 0: NOR flash
    uint32_t flashBase = 0;
    bool bigEndian = false;  // FIS words big-endian
    std::string fisPart = "FIS Directory";
    TimePair eraseTime, programTime, readTime;  // not set: the kind's defaults
    std::vector<Part> parts;
    std::string dir;  // folder of the layout file, for content=file:

    // Chip offset of a FIS address, or -1 when outside the chip.
    int64_t ChipOffset(uint32_t address, uint32_t length) const;
    // The partition holding the FIS directory, or null.
    const Part *FisPartition() const;
    // Parts with a device, indexed by device number (all numbers 0..N-1).
    std::vector<const Part *> Devices() const;
};

// Parses a layout; on failure returns false and describes why in *error.
bool ParseLayout(const std::string &text, const std::string &dir, Layout *out, std::string *error);
bool LoadLayout(const std::string &path, Layout *out, std::string *error);
// The layout without contents (the geometry sidecar written beside an image).
std::string FormatLayout(const Layout &layout);

// Byte order of the FIS words.
uint32_t ToFlash(const Layout &layout, uint32_t v);
uint32_t FromFlash(const Layout &layout, uint32_t v);
bool HostIsBigEndian();

}  // namespace flashemu
