// Images copied onto emulated flash devices: NOR takes the image's bytes as
// they are, NAND programs whole pages only, so an image that ends inside a
// page is written with its last page filled up with erased bytes.
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>
#include <string>

#include "flash/file_copy.h"
#include "flash_test_util.h"
#include "private_namespace.h"
#include "testbed/fixture/test_data.h"

using flashtest::FlashTest;
using testbed::FlashLayout;

namespace {

using testbed::Pattern;

constexpr int64_t kChunk = 16384;

std::string Hex(uint64_t v, int width = 0)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%0*llX", width, static_cast<unsigned long long>(v));
    return buf;
}

struct CopyCase {
    const char *what;
    bool nand;
    size_t image;
    uint32_t lastWrite;  // offset of the last write on the device
    uint32_t written;    // bytes of that write
};

class FileCopyOnFlash : public FlashTest {};

TEST_F(FileCopyOnFlash, NandGetsWholePagesNorTheBytes)
{
    // zImage: mtd3 of 4 MiB with 2 KiB pages on NAND, mtd1 of 2 MiB on NOR.
    const CopyCase cases[] = {
        {"NAND: two chunks and part of a page", true, 2 * kChunk + 123, 2 * kChunk, 0x800},
        {"NAND: less than a page", true, 100, 0, 0x800},
        {"NAND: whole pages are not padded", true, 3 * 2048, 0, 3 * 2048},
        {"NAND: the padding ends at the device's end", true, 0x400000 - 1, 0x400000 - kChunk, kChunk},
        {"NOR: two chunks and some bytes", false, 2 * kChunk + 123, 2 * kChunk, 123},
        {"NOR: less than a page's worth", false, 100, 0, 100},
    };
    testbed::TempDir dir("file-copy");
    unsigned seed = 0;
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start(c.nand ? FlashLayout::UbiNand() : FlashLayout::RawFlash()));
        const int mtd = c.nand ? 3 : 1;
        const uint32_t base = c.nand ? 0xA00000u : 0xF8040000u;
        const uint32_t size = c.nand ? 0x400000u : 0x200000u;
        erase_info_user all{0, size};
        ASSERT_EQ(Ioctl(Dev(mtd), MEMERASE, &all), 0);

        const std::string image = Pattern(c.image, ++seed);
        const std::string file = dir / "image.bin";
        ASSERT_TRUE(testbed::WriteFile(file, image));
        ASSERT_TRUE(flash_->clearOpLog());
        const uint64_t before = gFlashWorkDone;
        ASSERT_EQ(UPDTCopyFile(file.c_str(), Dev(mtd).c_str(), static_cast<int64_t>(c.image), kChunk), 0);
        // The work done and the comparison count the image's bytes only.
        EXPECT_EQ(gFlashWorkDone - before, c.image);
        ASSERT_EQ(UPDTVerifyFile(file.c_str(), Dev(mtd).c_str(), static_cast<int64_t>(c.image), 8192), 0);

        const std::string flash = flash_->readFlash(base, size);
        EXPECT_TRUE(flash.compare(0, image.size(), image) == 0) << "the image is not on the device";
        EXPECT_EQ(flash.substr(image.size()), std::string(size - image.size(), '\xFF'));
        const std::string last =
            "mtd" + std::to_string(mtd) + " write " + Hex(c.lastWrite, 8) + " " + Hex(c.written) + " ok";
        const auto ops = flash_->opLog();
        ASSERT_FALSE(ops.empty());
        size_t writes = 0;
        std::string lastLogged;
        for (const std::string &op : ops) {
            if (op.find(" write ") == std::string::npos) continue;
            ++writes;
            lastLogged = op;
        }
        EXPECT_EQ(lastLogged, last);
        EXPECT_EQ(writes, (c.image + kChunk - 1) / kChunk);
    }
}

}  // namespace
