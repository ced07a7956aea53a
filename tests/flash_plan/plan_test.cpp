// The flash patch plan: records built from a FIS directory and the image
// files present, the size limit, and the lending of erase blocks.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "flash/patch_info.h"
#include "testbed/fixture/private_namespace.h"
#include "updater/boot_kinds.h"

namespace {

// Erase blocks are 64 KiB, and all partition addresses are offsets from the flash base 0xF8000000.
constexpr uint32_t kBlock = 64u << 10;
constexpr uint32_t kBase = 0xF8000000u;

struct Entry {
    const char *name;
    uint32_t base;
    uint32_t size;
    uint32_t datalen;
};

// The entry is zeroed first, and the name is copied without its terminator, at most the field's
// full size. A name as long as the field is therefore left unterminated, which the lookup test
// depends on.
FIS_DIR_ENTRY MakeEntry(const Entry &e)
{
    FIS_DIR_ENTRY f;
    std::memset(&f, 0, sizeof f);
    std::memcpy(f.name, e.name, std::min(std::strlen(e.name), sizeof f.name));
    f.flashBase = e.base;
    f.size = e.size;
    f.dataLength = e.datalen;
    return f;
}

std::vector<FIS_DIR_ENTRY> MakeFis(const std::vector<Entry> &entries)
{
    std::vector<FIS_DIR_ENTRY> out;
    for (const Entry &e : entries) out.push_back(MakeEntry(e));
    return out;
}

// The appliance's layout: 118 blocks from RedBoot to the end of the FIS
// directory.
std::vector<Entry> StandardLayout()
{
    // The partitions sit back to back: RedBoot 4 blocks, zImage 16, rd.gz 80, vendor 16, and
    // RedBoot Config and the FIS Directory one block each, for 0x760000 bytes in all.
    return {
        {"RedBoot", kBase + 0x000000, 0x040000, 0x030000},
        {"zImage", kBase + 0x040000, 0x100000, 0x0C0000},
        {"rd.gz", kBase + 0x140000, 0x500000, 0x300000},
        {"vendor", kBase + 0x640000, 0x100000, 0x000010},
        {"RedBoot Config", kBase + 0x740000, 0x010000, 0x001000},
        {"FIS Directory", kBase + 0x750000, 0x010000, 0x000400},
    };
}
// 0x760000 / 0x10000 = 118 blocks.
constexpr uint32_t kStandardBlocks = 0x760000 / kBlock;

// The tables of the raw flash, as the flash stage sets them up.
void UseRawFlashPlan() { UPDTSetUpTables(UPDT_BOOT_RAW_FLASH); }

// Runs each test in an empty directory of its own, as the update directory.
class PlanTest : public testing::Test {
protected:
    // The tables are reset before each test. The working directory is the empty temporary
    // directory, so image files that Image creates by bare name are the ones the plan sees.
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_TRUE(cwd_.ok());
        UseRawFlashPlan();
    }
    // ftruncate gives a file of exactly the requested length with no written content. Only the
    // sizes of image files matter to the plan.
    void Image(const char *file, uint64_t bytes)
    {
        const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, static_cast<off_t>(bytes)), 0);
        close(fd);
    }

    testbed::TempDir dir_{"flash_plan"};
    // cwd_ is declared after dir_, and members are built in declaration order, so the directory
    // exists before the process moves into it.
    testbed::WorkingDirectory cwd_{dir_.path()};
};

// datalen and balance are signed: a balance below zero means the image needs more blocks than its
// partition has.
struct Expect {
    int32_t datalen;
    uint32_t size;
    int32_t balance;
    int32_t fneedupdate;
};

struct PlanCase {
    const char *what;
    std::vector<std::pair<const char *, uint64_t>> images;
    int rc;
    // Per template record (RedBoot, zImage, rd.gz, vendor, Config, FIS) when rc is 0.
    std::vector<Expect> records;
};

TEST_F(PlanTest, RecordsFromDirectoryAndImages)
{
    // The balance is the partition's blocks minus the blocks its data needs, rounded up. For
    // example, rd.gz has 0x500000 = 80 blocks and 0x300000 = 48, so 32, and vendor's 0x10 bytes
    // still take one block, so 15. The file rd.bin feeds the rd.gz record. 16 blocks plus one byte
    // needs 17 blocks. A zero-length image needs none, yet still marks its record for update. The
    // 50 + 68 case totals exactly kStandardBlocks, and one more byte fails.
    const std::vector<PlanCase> cases = {
        {"no image: every partition as it is",
         {},
         0,
         {{0x030000, 0x040000, 4 - 3, 0},
          {0x0C0000, 0x100000, 16 - 12, 0},
          {0x300000, 0x500000, 80 - 48, 0},
          {0x000010, 0x100000, 16 - 1, 0},
          {0x001000, 0x010000, 0, 0},
          {0x000400, 0x010000, 0, 0}}},
        {"exact multiple of the block, and one byte more",
         {{"zImage", 16ull * kBlock}, {"rd.bin", 16ull * kBlock + 1}},
         0,
         {{0x030000, 0x040000, 1, 0},
          {0x100000, 0x100000, 0, 1},
          {0x100001, 0x500000, 80 - 17, 1},
          {0x000010, 0x100000, 15, 0},
          {0x001000, 0x010000, 0, 0},
          {0x000400, 0x010000, 0, 0}}},
        {"1 MiB partition, 1 MiB + 1 image: 17 blocks, balance -1",
         {{"zImage", (1u << 20) + 1}},
         0,
         {{0x030000, 0x040000, 1, 0},
          {0x100001, 0x100000, -1, 1},
          {0x300000, 0x500000, 32, 0},
          {0x000010, 0x100000, 15, 0},
          {0x001000, 0x010000, 0, 0},
          {0x000400, 0x010000, 0, 0}}},
        {"an empty image needs no block",
         {{"vendor", 0}},
         0,
         {{0x030000, 0x040000, 1, 0},
          {0x0C0000, 0x100000, 4, 0},
          {0x300000, 0x500000, 32, 0},
          {0, 0x100000, 16, 1},
          {0x001000, 0x010000, 0, 0},
          {0x000400, 0x010000, 0, 0}}},
        {"total equal to the usable blocks passes",
         {{"zImage", 50ull * kBlock}, {"rd.bin", (kStandardBlocks - 50ull) * kBlock}},
         0,
         {{0x030000, 0x040000, 1, 0},
          {static_cast<int32_t>(50 * kBlock), 0x100000, 16 - 50, 1},
          {static_cast<int32_t>((kStandardBlocks - 50) * kBlock), 0x500000, 80 - 68, 1},
          {0x000010, 0x100000, 15, 0},
          {0x001000, 0x010000, 0, 0},
          {0x000400, 0x010000, 0, 0}}},
        {"one block over the usable blocks fails",
         {{"zImage", 50ull * kBlock}, {"rd.bin", (kStandardBlocks - 50ull) * kBlock + 1}},
         -1,
         {}},
        {"an image past 4 GiB cannot fit", {{"rd.bin", (4ull << 30) + kBlock}}, -1, {}},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.what);
        UseRawFlashPlan();
        // The directory is emptied so that image files from the previous case do not leak into
        // this one.
        ASSERT_TRUE(dir_.clear());
        for (const auto &[file, bytes] : c.images) Image(file, bytes);
        auto fis = MakeFis(StandardLayout());
        ASSERT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), static_cast<int>(fis.size()), kBlock), c.rc);
        // The erase block size is stored even when planning fails.
        EXPECT_EQ(gEraseBlockSize, kBlock);
        if (c.rc != 0) continue;
        // There is one record per raw-flash template, in the same order as the directory built
        // from StandardLayout.
        ASSERT_EQ(c.records.size(), static_cast<size_t>(UPDT_RAW_TEMPLATE_COUNT));
        for (int i = 0; i < UPDT_RAW_TEMPLATE_COUNT; ++i) {
            const PatchInfo &p = gPatchInfo[i];
            SCOPED_TRACE(p.part);
            // Each record's start is copied from the directory entry of the same position.
            EXPECT_EQ(p.start, fis[i].flashBase);
            EXPECT_EQ(p.datalen, c.records[i].datalen);
            EXPECT_EQ(p.size, c.records[i].size);
            EXPECT_EQ(p.balance, c.records[i].balance);
            EXPECT_EQ(p.fneedupdate, c.records[i].fneedupdate);
            EXPECT_EQ(p.nadjust, 0);
            EXPECT_EQ(p.frequired, 1);
            EXPECT_STREQ(p.file, gRawFlashPatchTemplate[i].file);
        }
    }
}

struct DirCase {
    const char *what;
    std::vector<Entry> entries;
    uint32_t block;
    int rc;
};

TEST_F(PlanTest, DirectoryGeometry)
{
    auto standard = StandardLayout();
    // without drops the named entry, and with replaces it with a given entry, leaving the rest of
    // the standard layout as it is.
    auto without = [&](const char *name) {
        std::vector<Entry> v;
        for (const Entry &e : standard)
            if (std::strcmp(e.name, name) != 0) v.push_back(e);
        return v;
    };
    auto with = [&](const char *name, Entry repl) {
        std::vector<Entry> v = standard;
        for (Entry &e : v)
            if (std::strcmp(e.name, name) == 0) e = repl;
        return v;
    };
    // The rejected geometries are these. 0xFFFF0000 + 0x20000 passes 2^32. rd.gz moved to 0x100000
    // lies inside zImage (0x40000..0x140000). A vendor of 0x120000 bytes from 0x640000 reaches
    // 0x760000 and covers RedBoot Config and the FIS Directory. The lower-case FIS entry shows
    // that names are matched without regard to letter case.
    const std::vector<DirCase> cases = {
        {"the standard layout", standard, kBlock, 0},
        {"names in another letter case are found",
         with("FIS Directory", {"fis directory", kBase + 0x750000, 0x10000, 0x400}), kBlock, 0},
        {"erase block of 0", standard, 0, -1},
        {"no FIS Directory entry", without("FIS Directory"), kBlock, -1},
        {"no RedBoot entry: the plan cannot place the boot loader", without("RedBoot"), kBlock, -1},
        {"FIS Directory before RedBoot", with("FIS Directory", {"FIS Directory", kBase - 0x10000, 0x10000, 0x400}),
         kBlock, -1},
        {"FIS Directory of size 0", with("FIS Directory", {"FIS Directory", kBase + 0x750000, 0, 0}), kBlock, -1},
        {"flash size that wraps past 4 GiB", with("FIS Directory", {"FIS Directory", 0xFFFF0000u, 0x20000, 0x400}),
         kBlock, -1},
        {"a partition beyond the 32-bit address space", with("vendor", {"vendor", 0xFFFF0000u, 0x20000, 0x10}), kBlock,
         -1},
        {"overlapping partitions", with("rd.gz", {"rd.gz", kBase + 0x100000, 0x500000, 0x300000}), kBlock, -1},
        {"a vendor partition overlapping the FIS directory",
         with("vendor", {"vendor", kBase + 0x640000, 0x120000, 0x10}), kBlock, -1},
    };
    for (const DirCase &c : cases) {
        SCOPED_TRACE(c.what);
        UseRawFlashPlan();
        auto fis = MakeFis(c.entries);
        EXPECT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), static_cast<int>(fis.size()), c.block), c.rc);
    }
    auto fis = MakeFis(standard);
    // A null directory, or a count of zero, is refused, through the call that names the block size
    // and through the plain one alike.
    EXPECT_EQ(UPDTInitPatchInfoWithBlock(nullptr, 6, kBlock), -1);
    EXPECT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), 0, kBlock), -1);
    EXPECT_EQ(UPDTInitPatchInfo(fis.data(), 0), -1);

    // With no plan records only the directory is checked.
    gPatchInfoCount = 0;
    // The standard directory alone passes once the record count is set to zero.
    EXPECT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), static_cast<int>(fis.size()), kBlock), 0);
}

TEST_F(PlanTest, NewImageOutsideTheFlashIsRefused)
{
    // A RedBoot Config lying after the FIS directory is left alone; a
    // partition there that would be written is refused before anything is
    // erased.
    auto entries = StandardLayout();
    // zImage now starts at 0x760000, the end of the FIS Directory, so it lies past the flash that
    // the directory describes. rd.gz is stretched from 0x40000 to 0x640000 so that nothing
    // overlaps.
    entries[1] = {"zImage", kBase + 0x760000, 0x100000, 0x1000};
    entries[2].size = 0x600000;  // rd.gz spans the old zImage place too
    entries[2].base = kBase + 0x040000;
    auto fis = MakeFis(entries);
    // With no image file, nothing is written, so the out-of-range zImage passes.
    EXPECT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), static_cast<int>(fis.size()), kBlock), 0);
    Image("zImage", 0x1000);
    // Once a zImage file exists, that partition would be written, and the plan is refused.
    EXPECT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), static_cast<int>(fis.size()), kBlock), -1);
}

TEST_F(PlanTest, PartitionToWriteMustLieOnEraseBlocks)
{
    // A partition that is erased must start and end on block boundaries; one
    // that is left alone may lie anywhere inside the flash.
    struct Case {
        const char *what;
        uint32_t zImageBase, zImageSize;
        const char *image;
        int rc;
    };
    // 0x041000 and 0x0FF000 are not multiples of 0x10000. When the vendor image is written
    // instead, zImage is left alone and its odd size passes.
    const Case cases[] = {
        {"aligned, written", 0x040000, 0x100000, "zImage", 0},
        {"base off a block, written", 0x041000, 0x0FF000, "zImage", -1},
        {"size off a block, written", 0x040000, 0x0FF000, "zImage", -1},
        {"size off a block, not written", 0x040000, 0x0FF000, "vendor", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        UseRawFlashPlan();
        auto entries = StandardLayout();
        entries[1].base = kBase + c.zImageBase;
        entries[1].size = c.zImageSize;
        auto fis = MakeFis(entries);
        Image(c.image, 0x1000);
        EXPECT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), static_cast<int>(fis.size()), kBlock), c.rc);
        // The image is removed so that the next case starts with no image files.
        unlink(c.image);
    }
}

TEST(PlanLookup, NamesAndDevices)
{
    UseRawFlashPlan();
    // The device numbers follow the template order: RedBoot is mtd0, RedBoot Config mtd4 and the
    // FIS Directory mtd5. Lookup ignores letter case.
    EXPECT_STREQ(SzUPDTGetDeviceByName("RedBoot"), "/dev/mtd0");
    EXPECT_STREQ(SzUPDTGetDeviceByName("REDBOOT CONFIG"), "/dev/mtd4");
    EXPECT_STREQ(SzUPDTGetDeviceByName("fis directory"), "/dev/mtd5");
    // A file name such as rd.bin is not a partition name, so it has no device.
    EXPECT_EQ(SzUPDTGetDeviceByName("rd.bin"), nullptr);
    EXPECT_EQ(SzUPDTGetDeviceByName(nullptr), nullptr);
    // Once the map is cleared, even a known name finds no device.
    std::memset(gPartitionDeviceMap, 0, sizeof gPartitionDeviceMap);
    EXPECT_EQ(SzUPDTGetDeviceByName("RedBoot"), nullptr);

    auto fis = MakeFis({{"zImage", 0, 1, 0}, {"ZIMAGE", 1, 1, 0}, {"0123456789abcdefXYZ", 2, 1, 0}});
    // Matching ignores letter case and returns the first match, so "zimage" gives 0, not the
    // "ZIMAGE" at 1.
    EXPECT_EQ(GetIdxByName("zimage", fis.data(), 3), 0);
    // A name that fills all 16 bytes has no terminator in the record.
    EXPECT_EQ(GetIdxByName("0123456789ABCDEF", fis.data(), 3), 2);
    // The third name is stored as its first 16 bytes. The full 16 characters match it, while a
    // 15-character prefix does not, so the whole field is compared.
    EXPECT_EQ(GetIdxByName("0123456789abcde", fis.data(), 3), -1);
    EXPECT_EQ(GetIdxByName("vendor", fis.data(), 3), -1);
    EXPECT_EQ(GetIdxByName(nullptr, fis.data(), 3), -1);
    EXPECT_EQ(GetIdxByName("zImage", nullptr, 3), -1);
    // The index counts from the pointer passed in, so starting one entry later turns "ZIMAGE" into
    // 0.
    EXPECT_EQ(GetIdxByName("ZImage", fis.data() + 1, 2), 0);

    // Only the exact names vendor, RedBoot Config and FIS Directory are fixed, in any letter case.
    // "vendor2", the movable partitions, an empty name and a null name are not.
    for (const char *fixed : {"vendor", "VENDOR", "RedBoot Config", "fis DIRECTORY"})
        EXPECT_TRUE(IsFixedPartition(fixed));
    for (const char *movable : {"RedBoot", "zImage", "rd.gz", "vendor2", ""}) EXPECT_FALSE(IsFixedPartition(movable));
    EXPECT_FALSE(IsFixedPartition(nullptr));
}

TEST(PlanLookup, FillFromDirectory)
{
    gEraseBlockSize = kBlock;
    // Every numeric field starts nonzero, so the fill's resets are visible.
    PatchInfo p{"zImage", "zImage", 1, 2, 3, 4, 5, 1, 1};
    FIS_DIR_ENTRY e = MakeEntry({"zImage", 0xF8040000, 0x100000, 0x10001});
    FillPatchInfoFromFIS(&p, &e);
    EXPECT_EQ(p.start, 0xF8040000u);
    EXPECT_EQ(p.size, 0x100000u);
    EXPECT_EQ(p.datalen, 0x10001);
    // 0x100000 is 16 blocks. 0x10001 bytes round up to 2 blocks, so the balance is 14. nadjust and
    // fneedupdate are reset, while part and frequired are kept.
    EXPECT_EQ(p.balance, 16 - 2);
    EXPECT_EQ(p.nadjust, 0);
    EXPECT_EQ(p.fneedupdate, 0);
    EXPECT_STREQ(p.part, "zImage");
    EXPECT_EQ(p.frequired, 1);
}

// ---------------------------------------------------------------- lending

struct Rec {
    const char *part;
    uint32_t start;  // in blocks
    uint32_t size;   // in blocks
    int32_t balance;
    int32_t fneedupdate;
};

struct AdjustCase {
    const char *what;
    std::vector<Rec> before;
    int rc;
    std::vector<Rec> after;  // start/size in blocks
    std::vector<int32_t> nadjust;
};

// Block counts become addresses from kBase. datalen and nadjust start at 0, and every record is
// required.
std::vector<PatchInfo> ToPlan(const std::vector<Rec> &recs)
{
    std::vector<PatchInfo> plan;
    for (const Rec &r : recs)
        plan.push_back({r.part, r.part, kBase + r.start * kBlock, 0, r.size * kBlock, r.balance, 0, r.fneedupdate, 1});
    return plan;
}

// Trace of the first case: rd.gz has the greatest movable balance (3), so it lends one block (2
// left, zImage at -1). It still leads RedBoot's 1, so it lends again (1 left, zImage at 0). zImage
// grows to 18 blocks and rd.gz starts 2 blocks later. vendor's balance of 3 is never drawn on,
// since it is fixed. When no movable record can cover the shortfall, the call returns -1.
TEST(PlanAdjust, LendingAndRelayout)
{
    const std::vector<Rec> fixedTail = {
        {"vendor", 100, 16, 3, 0}, {"RedBoot Config", 116, 1, 0, 0}, {"FIS Directory", 117, 1, 0, 0}};
    auto with = [&](std::vector<Rec> head) {
        head.insert(head.end(), fixedTail.begin(), fixedTail.end());
        return head;
    };
    const std::vector<AdjustCase> cases = {
        {"zImage short by two, rd.gz lends both (greatest balance each time)",
         with({{"RedBoot", 0, 4, 1, 0}, {"zImage", 4, 16, -2, 1}, {"rd.gz", 20, 80, 3, 1}}),
         0,
         with({{"RedBoot", 0, 4, 1, 0}, {"zImage", 4, 18, 0, 1}, {"rd.gz", 22, 78, 1, 1}}),
         {0, 2, -2, 0, 0, 0}},
        {"equal balances: the earlier record lends",
         with({{"RedBoot", 0, 4, 2, 0}, {"zImage", 4, 16, 2, 0}, {"rd.gz", 20, 80, -1, 1}}),
         0,
         with({{"RedBoot", 0, 3, 1, 1}, {"zImage", 3, 16, 2, 1}, {"rd.gz", 19, 81, 0, 1}}),
         {-1, 0, 1, 0, 0, 0}},
        {"a partition that only moves is rewritten",
         with({{"RedBoot", 0, 4, 3, 0}, {"zImage", 4, 16, 0, 0}, {"rd.gz", 20, 80, -1, 1}}),
         0,
         with({{"RedBoot", 0, 3, 2, 1}, {"zImage", 3, 16, 0, 1}, {"rd.gz", 19, 81, 0, 1}}),
         {-1, 0, 1, 0, 0, 0}},
        {"the lender changes when balances cross",
         with({{"RedBoot", 0, 4, 2, 0}, {"zImage", 4, 16, -3, 1}, {"rd.gz", 20, 80, 3, 1}}),
         0,
         with({{"RedBoot", 0, 3, 1, 1}, {"zImage", 3, 19, 0, 1}, {"rd.gz", 22, 78, 1, 1}}),
         {-1, 3, -2, 0, 0, 0}},
        {"fixed partitions never lend",
         with({{"RedBoot", 0, 4, 0, 0}, {"zImage", 4, 16, -1, 1}, {"rd.gz", 20, 80, 0, 1}}),
         -1,
         {},
         {}},
        {"the lender runs dry",
         with({{"RedBoot", 0, 4, 1, 0}, {"zImage", 4, 16, -2, 1}, {"rd.gz", 20, 80, 0, 1}}),
         -1,
         {},
         {}},
        {"nothing short: nothing moves",
         with({{"RedBoot", 0, 4, 1, 0}, {"zImage", 4, 16, 0, 1}, {"rd.gz", 20, 80, 3, 1}}),
         0,
         with({{"RedBoot", 0, 4, 1, 0}, {"zImage", 4, 16, 0, 1}, {"rd.gz", 20, 80, 3, 1}}),
         {0, 0, 0, 0, 0, 0}},
    };
    // The adjustment works in erase blocks, so the block size must be set before the call.
    gEraseBlockSize = kBlock;
    for (const AdjustCase &c : cases) {
        SCOPED_TRACE(c.what);
        auto plan = ToPlan(c.before);
        ASSERT_EQ(ErrUPDTAdjustPartitionSize(plan.data(), static_cast<int>(plan.size())), c.rc);
        if (c.rc != 0) continue;
        auto want = ToPlan(c.after);
        // Every record is checked, the fixed tail included, and it must come out unmoved with
        // nadjust 0.
        for (size_t i = 0; i < plan.size(); ++i) {
            SCOPED_TRACE(plan[i].part);
            EXPECT_EQ(plan[i].start, want[i].start);
            EXPECT_EQ(plan[i].size, want[i].size);
            EXPECT_EQ(plan[i].balance, want[i].balance);
            EXPECT_EQ(plan[i].fneedupdate, want[i].fneedupdate);
            EXPECT_EQ(plan[i].nadjust, c.nadjust[i]);
        }
    }
}

TEST(PlanAdjust, FixedPartitionThatDoesNotFitFails)
{
    // vendor cannot grow: taking a block for it from rd.gz would shrink
    // rd.gz and leave vendor's image overflowing into RedBoot Config.
    gEraseBlockSize = kBlock;
    auto plan = ToPlan({{"RedBoot", 0, 4, 1, 0},
                        {"zImage", 4, 16, 0, 0},
                        {"rd.gz", 20, 80, 5, 0},
                        {"vendor", 100, 16, -1, 1},
                        {"RedBoot Config", 116, 1, 0, 0},
                        {"FIS Directory", 117, 1, 0, 0}});
    const auto before = plan;
    EXPECT_EQ(ErrUPDTAdjustPartitionSize(plan.data(), static_cast<int>(plan.size())), -1);
    // After the failure, rd.gz keeps its size and balance: nothing was lent.
    EXPECT_EQ(plan[2].size, before[2].size);
    EXPECT_EQ(plan[2].balance, before[2].balance);
}

TEST_F(PlanTest, AdjustedLayoutIsCheckedBeforeWriting)
{
    // Movable partitions that are not neighbours in flash: growing zImage
    // would run into vendor, which lies between it and rd.gz.
    auto fis = MakeFis({
        {"RedBoot", kBase, 0x40000, 0x30000},
        {"zImage", kBase + 0x40000, 0x100000, 0x1000},
        {"vendor", kBase + 0x140000, 0x100000, 0x10},
        {"rd.gz", kBase + 0x240000, 0x500000, 0x1000},
        {"RedBoot Config", kBase + 0x740000, 0x10000, 0x1000},
        {"FIS Directory", kBase + 0x750000, 0x10000, 0x400},
    });
    // 0x100001 bytes need 17 blocks against zImage's 16, which gives a balance of -1.
    Image("zImage", 0x100000 + 1);
    ASSERT_EQ(UPDTInitPatchInfoWithBlock(fis.data(), 6, kBlock), 0);
    ASSERT_EQ(gPatchInfo[1].balance, -1);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount), 0);
    // After the lend, zImage grows to 17 blocks and reaches into vendor at 0x140000, and the
    // geometry check rejects that.
    EXPECT_EQ(UPDTCheckPlanGeometry(fis.data(), 6), -1);

    // The appliance's own order passes after the same adjustment.
    auto good = MakeFis(StandardLayout());
    UseRawFlashPlan();
    ASSERT_EQ(UPDTInitPatchInfoWithBlock(good.data(), 6, kBlock), 0);
    ASSERT_EQ(gPatchInfo[1].balance, 16 - 17);
    ASSERT_EQ(ErrUPDTAdjustPartitionSize(gPatchInfo, gPatchInfoCount), 0);
    // zImage grows by one block to 0x110000. rd.gz gives up its first block and so starts at
    // 0x150000, which still fits before vendor.
    EXPECT_EQ(gPatchInfo[1].size, 0x110000u);
    EXPECT_EQ(gPatchInfo[2].start, kBase + 0x150000);
    EXPECT_EQ(UPDTCheckPlanGeometry(good.data(), 6), 0);
}

}  // namespace
