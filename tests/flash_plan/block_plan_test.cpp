// Planning which erase blocks of a partition must change, the copy that
// writes only those, and the read-back of the erased end: on plain files
// standing in for the device.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/block_plan.h"
#include "flash/file_copy.h"
#include "testbed/fixture/private_namespace.h"

namespace {

// One erase block of 4096 bytes and a partition of four blocks, so every plan in this file has
// exactly four entries.
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kSize = 4 * kBlock;

// The bytes are built with a remainder modulo 255, so each lies in 0..254 and none is 0xFF. A
// block of image data therefore never reads as erased, which the planning and erased-tail cases
// rely on.
std::string Bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 37 + seed * 11 + (i >> 7)) % 255);  // never 0xFF
    return s;
}

// Each test gets its own temporary directory, and files are named inside it. Get returns an empty
// string when the read fails, so a missing file shows up as a size mismatch.
class BlockPlanTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string Path(const char *name) const { return dir_ / name; }
    void Put(const char *name, const std::string &bytes) const { EXPECT_TRUE(testbed::WriteFile(Path(name), bytes)); }
    std::string Get(const char *name) const { return testbed::ReadFile(Path(name)).value_or(""); }
    testbed::TempDir dir_{"block_plan"};
};

using A = BlockAction;

// mustErase holds one flag per block. The loop passes it only when it is non-empty, so an empty
// vector means no block is forced.
struct PlanCase {
    const char *what;
    std::string device;  // what the partition holds
    std::string image;   // the target: these bytes, then 0xFF
    bool trustErased;
    bool eraseAll;
    std::vector<uint8_t> mustErase;
    std::vector<A> expected;
};

TEST_F(BlockPlanTest, EachBlockComparedWithItsTarget)
{
    // The image is 6144 bytes: all of block 0 and half of block 1. "same" pads it with 0xFF to
    // 16384 bytes, which is the exact target, so every block of it matches.
    const std::string image = Bytes(kBlock + kBlock / 2, 1);  // one and a half blocks
    const std::string same = image + std::string(kSize - image.size(), '\xFF');
    std::string oneByte = same;
    // Offset 4096 + 10 = 4106 falls in block 1 (bytes 4096..8191), so block 1 is the only one
    // expected to be erased.
    oneByte[kBlock + 10] ^= 0x40;
    std::string oldTail = same;  // an older, longer image still in block 3
    // Offset 3 * 4096 = 12288 starts block 3, where the target is all 0xFF. The five stale bytes
    // there make only that block differ.
    oldTail.replace(3 * kBlock, 5, "stale");
    const std::string longer = Bytes(3 * kBlock, 2);
    std::string longerOnErased = longer.substr(0, 2 * kBlock) + std::string(2 * kBlock, '\xFF');

    const PlanCase cases[] = {
        {"the target already: nothing to do", same, image, true, false, {}, {A::kKeep, A::kKeep, A::kKeep, A::kKeep}},
        {"one byte differs", oneByte, image, true, false, {}, {A::kKeep, A::kErase, A::kKeep, A::kKeep}},
        {"old data past the image is erased",
         oldTail,
         image,
         true,
         false,
         {},
         {A::kKeep, A::kKeep, A::kKeep, A::kErase}},
        {"a block that reads erased is only programmed",
         longerOnErased,
         longer,
         true,
         false,
         {},
         {A::kKeep, A::kKeep, A::kProgram, A::kKeep}},
        {"not where erased blocks are not trusted",
         longerOnErased,
         longer,
         false,
         false,
         {},
         {A::kKeep, A::kKeep, A::kErase, A::kKeep}},
        {"every block when asked to", same, image, true, true, {}, {A::kErase, A::kErase, A::kErase, A::kErase}},
        {"a block an erase failed on, though it reads right",
         same,
         image,
         true,
         false,
         {0, 0, 0, 1},
         {A::kKeep, A::kKeep, A::kKeep, A::kErase}},
        {"a device shorter than the partition: all",
         same.substr(0, 3 * kBlock),
         image,
         true,
         false,
         {},
         {A::kErase, A::kErase, A::kErase, A::kErase}},
        {"an image longer than the partition: all",
         same,
         Bytes(kSize + 1, 3),
         true,
         false,
         {},
         {A::kErase, A::kErase, A::kErase, A::kErase}},
    };
    // Both files are rewritten on every pass, so no case sees the previous case's device or image.
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.what);
        Put("dev", c.device);
        Put("image", c.image);
        BlockPlanOptions o;
        o.trustErased = c.trustErased;
        o.eraseAll = c.eraseAll;
        if (!c.mustErase.empty()) o.mustErase = &c.mustErase;
        // The arguments are the device path, the image path, the partition size and the erase
        // size. The plan is expected to echo the erase size back and give one action per block.
        const BlockPlan plan = UPDTPlanBlocks(Path("dev").c_str(), Path("image").c_str(), kSize, kBlock, o);
        EXPECT_EQ(plan.eraseSize, kBlock);
        EXPECT_EQ(plan.blocks, c.expected);
    }
    // An image that cannot be opened: the whole partition.
    const BlockPlan plan =
        UPDTPlanBlocks(Path("dev").c_str(), Path("missing").c_str(), kSize, kBlock, BlockPlanOptions{true, false});
    // When the image cannot be opened, the plan falls back to erasing all four blocks.
    EXPECT_TRUE(plan.EveryBlockErased());
    EXPECT_EQ(plan.blocks.size(), 4u);
}

TEST_F(BlockPlanTest, CopyWritesOnlyBlocksNotKept)
{
    // Chunks of 3000 bytes cross the block boundaries.
    const std::string image = Bytes(3 * kBlock + 100, 4);
    // The 'k' filler can never come from the image, so any write into a kept block shows up in the
    // checks below.
    const std::string before = std::string(kSize, 'k');
    Put("image", image);
    Put("dev", before);
    BlockPlan plan;
    plan.eraseSize = kBlock;
    // Blocks 0 and 3 are kept, block 1 is erased and rewritten, and block 2 is only programmed.
    plan.blocks = {A::kKeep, A::kErase, A::kProgram, A::kKeep};
    uint64_t work = 0;
    const uint64_t global = gFlashWorkDone;
    // The image is 12388 bytes. Copied in 3000-byte chunks, the chunks end at 3000, 6000, 9000,
    // 12000 and 12388, so chunks straddle the block edges at 4096, 8192 and 12288.
    ASSERT_EQ(UPDTCopyFileBlocks(Path("image").c_str(), Path("dev").c_str(), image.size(), 3000, plan, &work), 0);
    const std::string after = Get("dev");
    ASSERT_EQ(after.size(), before.size());
    EXPECT_EQ(after.substr(0, kBlock), before.substr(0, kBlock));
    // Blocks 1 and 2 (bytes 4096..12287) come from the image, whether they were marked erase or
    // program.
    EXPECT_EQ(after.substr(kBlock, 2 * kBlock), image.substr(kBlock, 2 * kBlock));
    // Block 3 keeps its 'k' bytes even though the last 100 image bytes fall in it, because that
    // block is marked keep.
    EXPECT_EQ(after.substr(3 * kBlock), before.substr(3 * kBlock));
    // The blocks passed over count as done: the progress is as for a whole
    // copy. It is counted where the caller says, and nowhere else.
    EXPECT_EQ(work, image.size());
    EXPECT_EQ(gFlashWorkDone, global);
    // With a null counter, the progress goes nowhere and the global count still stays where it
    // was.
    ASSERT_EQ(UPDTCopyFileBlocks(Path("image").c_str(), Path("dev").c_str(), image.size(), 3000, plan, nullptr), 0);
    EXPECT_EQ(gFlashWorkDone, global);

    // A missing source or a missing destination each makes the copy return -1.
    EXPECT_EQ(UPDTCopyFileBlocks(Path("missing").c_str(), Path("dev").c_str(), 1, 3000, plan, &work), -1);
    EXPECT_EQ(UPDTCopyFileBlocks(Path("image").c_str(), Path("missing").c_str(), 1, 3000, plan, &work), -1);
}

TEST_F(BlockPlanTest, ErasedTail)
{
    // The device holds 100 data bytes and then 0xFF to the end of the partition.
    std::string dev = Bytes(100, 5) + std::string(kSize - 100, '\xFF');
    Put("dev", dev);
    // The arguments are a label, the device path, the offset where the erased range starts and its
    // end. From 100 on, every byte is 0xFF. From 99, the range includes the last data byte, which
    // Bytes never makes 0xFF. A start equal to the end gives an empty range, and that passes.
    EXPECT_EQ(UPDTVerifyErasedTail("test", Path("dev").c_str(), 100, kSize), 0);
    EXPECT_EQ(UPDTVerifyErasedTail("test", Path("dev").c_str(), 99, kSize), -1);
    EXPECT_EQ(UPDTVerifyErasedTail("test", Path("dev").c_str(), kSize, kSize), 0);
    // A single non-0xFF byte at the very end is enough to fail the check.
    dev[kSize - 1] = '\0';
    Put("dev", dev);
    EXPECT_EQ(UPDTVerifyErasedTail("test", Path("dev").c_str(), 100, kSize), -1);
    // A device that ends early does not read erased.
    Put("dev", std::string(kSize - 1, '\xFF'));
    // Here every byte present is 0xFF, yet the file is one byte short of the end, and that alone
    // gives -1.
    EXPECT_EQ(UPDTVerifyErasedTail("test", Path("dev").c_str(), 0, kSize), -1);
}

TEST_F(BlockPlanTest, FisEntryHolds)
{
    // The directory is zeroed first, so unused name bytes and fields are 0.
    FIS_DIR_ENTRY e[3];
    std::memset(e, 0, sizeof e);
    std::strcpy(e[0].name, "zImage");
    e[0].flashBase = 0xF8040000u;
    e[0].size = 0x200000;
    e[0].dataLength = 0x180000;
    std::strcpy(e[1].name, "rd.gz");
    e[1].flashBase = 0xF8240000u;
    // A third entry made of all 0xFF follows the two real records.
    std::memset(&e[2], 0xFF, sizeof e[2]);
    // The file holds the raw bytes of the array, the same layout that UPDTFisEntryHolds reads
    // back.
    Put("fis", std::string(reinterpret_cast<const char *>(e), sizeof e));
    struct Case {
        const char *name;
        uint32_t base, size, len;
        bool holds;
    } cases[] = {
        {"zImage", 0xF8040000u, 0x200000, 0x180000, true},  {"ZIMAGE", 0xF8040000u, 0x200000, 0x180000, true},
        {"zImage", 0xF8040000u, 0x200000, 0x180001, false}, {"zImage", 0xF8050000u, 0x200000, 0x180000, false},
        {"zImage", 0xF8040000u, 0x210000, 0x180000, false}, {"vendor", 0, 0, 0, false},
    };
    // An entry holds only when the name matches (in either letter case) and the base, size and
    // data length all equal the record's values. One byte more in length, a base 0x10000 off, or a
    // larger size each fails. A name absent from the directory fails too.
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.len));
        MTD_FIS_UPDATE u;
        ORVAMTDInitFISUpdate(&u, c.name, c.base, c.size, c.len);
        EXPECT_EQ(UPDTFisEntryHolds(Path("fis").c_str(), u), c.holds);
    }
    MTD_FIS_UPDATE u;
    ORVAMTDInitFISUpdate(&u, "zImage", 0xF8040000u, 0x200000, 0x180000);
    // A directory file that cannot be read gives false.
    EXPECT_FALSE(UPDTFisEntryHolds(Path("missing").c_str(), u));
}

}  // namespace
