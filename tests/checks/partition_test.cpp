// The sfdisk table-row parser, the partition reader and the system-partition
// test, with the sfdisk stand-in as "/sbin/sfdisk" in a private mount
// namespace.
#include <gtest/gtest.h>

#include <string>

#include "checks/capacity.h"
#include "isolated.h"
#include "core/run.h"

namespace {

using testbed::InPrivateNamespace;

// One parser case: the line, the size expected back (-1 when refused), and the start and type id
// expected when the line is accepted.
struct RowCase {
    const char *line;
    int64_t size;    // -1: refused
    uint64_t start;  // checked when accepted
    uint32_t id;
};

TEST(PartitionRow, ParsesOrRefuses)
{
    // Fields are split on spaces and tabs, and leading blanks are allowed. Field 2 gives the
    // start, which may pass 32 bits (5000000000), field 4 gives the size, and field 5 gives the
    // type id read as hex, so "83" gives 0x83 and "fd" gives 0xfd. The header line below is
    // accepted: "/dev/sda:" reads as start 0, "cylinders," as size 0, and "255" as hex 0x255.
    const RowCase cases[] = {
        {"/dev/sda1            63    273104    273042  83  Linux\n", 273042, 63, 0x83},
        {"/dev/sda3\t1333332\t9999999\t8666668\tfd\tLinux raid autodetect\n", 8666668, 1333332, 0xfd},
        {"  /dev/sda2 273105 1333331 1060227 82 Linux swap\n", 1060227, 273105, 0x82},
        {"/dev/sda1 5000000000 5000273041 273042 83 x", 273042, 5000000000ULL, 0x83},
        // Field 5 must be followed by a blank: a line end is part of it.
        {"/dev/sda1 63 273104 273042 83\n", -1, 0, 0},
        {"/dev/sda1 63 273104 273042 83", -1, 0, 0},
        {"/dev/sda1 63 273104 273042 83 ", 273042, 63, 0x83},
        {"/dev/sda1 63 273104 273042\n", -1, 0, 0},
        {"/dev/sda1 63\n", -1, 0, 0},
        {"\n", -1, 0, 0},
        {"", -1, 0, 0},
        {"   \t  ", -1, 0, 0},
        // Text where a number belongs reads as 0 up to its first non-digit.
        {"/dev/sda1 abc 273104 xyz 83 Linux\n", 0, 0, 0x83},
        {"/dev/sda1 63 273104 2730x42 zz Linux\n", 2730, 63, 0},
        // Negative sector counts are refused, not wrapped round.
        {"/dev/sda1 -1 273104 273042 83 Linux\n", -1, 0, 0},
        {"/dev/sda1 63 273104 -273042 83 Linux\n", -1, 0, 0},
        // A header line in place of the row is no row.
        {"Disk /dev/sda: 30401 cylinders, 255 heads, 63 sectors/track\n", 0, 0, 0x255},
    };
    for (const RowCase &c : cases) {
        // Both outputs start at 777, so a refused line can be seen to leave them unwritten.
        uint64_t start = 777;
        uint32_t id = 777;
        const int64_t got = RCPartitionLineParse(c.line, &start, &id);
        EXPECT_EQ(got, c.size) << "[" << c.line << "]";
        if (c.size < 0) {
            EXPECT_EQ(start, 777u) << c.line;
            EXPECT_EQ(id, 777u) << c.line;
        } else {
            EXPECT_EQ(start, c.start) << c.line;
            EXPECT_EQ(id, c.id) << c.line;
        }
    }
    // A null line is refused even when the outputs are null too.
    EXPECT_EQ(RCPartitionLineParse(nullptr, nullptr, nullptr), -1);
}

TEST(PartitionRow, BadArgumentsRunNothing)
{
    uint64_t start = 0;
    uint32_t id = 0;
    // A partition number of zero or below, a null disk and an 80-character disk name all give -1.
    // These calls run outside any private namespace.
    EXPECT_EQ(RCPartitionConfigs(0, "/dev/sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(-3, "/dev/sda", &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, nullptr, &start, &id), -1);
    EXPECT_EQ(RCPartitionConfigs(1, std::string(80, 'x').c_str(), &start, &id), -1);
}

// Each test is skipped where private mount namespaces are unavailable. gfSupportUbifs is a global
// that changes what UPDTCheckSystemPartition does, so it is cleared before and after every test.
class WithSfdisk : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = testbed::PrivateNamespaceUnsupported(SfdiskNamespace(""));
        if (!why.empty()) GTEST_SKIP() << why;
        gfSupportUbifs = 0;
    }
    void TearDown() override { gfSupportUbifs = 0; }
};

// Row(3, "x") gives "/dev/sda3=x\n", one entry of the table the built sfdisk reads.
std::string Row(int n, const std::string &text) { return "/dev/sda" + std::to_string(n) + "=" + text + "\n"; }

TEST_F(WithSfdisk, ReadsThePartitionWithOrWithoutDevPrefix)
{
    const std::string table = Row(1, "/dev/sda1 63 273104 273042 83 Linux") +
                              Row(3, "/dev/sda3 1333332 9999999 8666668 fd Linux raid autodetect");
    // Partition 1 is asked for with "/dev/sda" and partition 3 with a bare "sda", and both find
    // their rows. Partition 2 has no row, so it yields -1 with start and id left at 0. Ids come
    // back as numbers: 0x83 prints as 131 and 0xfd as 253.
    auto got = InPrivateNamespace(
        [] {
            std::string out;
            for (auto [n, disk] : {std::pair{1, "/dev/sda"}, std::pair{3, "sda"}, std::pair{2, "/dev/sda"}}) {
                uint64_t start = 0;
                uint32_t id = 0;
                const int64_t size = RCPartitionConfigs(n, disk, &start, &id);
                out += std::to_string(size) + "," + std::to_string(start) + "," + std::to_string(id) + ";";
            }
            return out;
        },
        SfdiskNamespace(table));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "273042,63,131;8666668,1333332,253;-1,0,0;");
}

// One system-partition case: the sfdisk table, the update's extract size in KiB, and the expected
// result, 1 when there is room and 0 otherwise.
struct SystemPartitionCase {
    const char *what;
    std::string table;
    int64_t extractSize;
    int expected;
};

TEST_F(WithSfdisk, SystemPartitionBoundaryAndResizableLayout)
{
    // 4194304 sectors of 512 bytes are 2097152 KiB. The check passes while the extract size is at
    // most that figure less 10240 KiB.
    const std::string small = Row(1, "/dev/sda1 63 4999999 4194304 83 Linux");  // 2097152 KiB
    const std::string resizable = Row(1, "/dev/sda1 63 273104 273042 83 Linux");
    const std::string bigResizable = Row(1, "/dev/sda1 63 530144 530082 83 Linux");
    const std::string p3Above = Row(3, "/dev/sda3 1333332 9999999 8666668 fd Linux");
    const std::string p3At = Row(3, "/dev/sda3 1333331 9999999 8666669 fd Linux");
    // Measured capacity is the sector count halved and truncated, so both 273042 and 273043 give
    // 136521 KiB. A partition 1 of 273042 or 530082 sectors, with partition 3 starting above
    // 1333331, is taken as resizable and given 361431 KiB instead. A zero or negative extract size
    // passes, INT64_MAX fails rather than wrapping, and an unreadable partition 1 row makes the
    // check give 0.
    const SystemPartitionCase cases[] = {
        {"exactly capacity - 10240 KiB", small + p3At, 2097152 - 10240, 1},
        {"one KiB more", small + p3At, 2097152 - 10240 + 1, 0},
        {"empty update", small + p3At, 0, 1},
        {"negative size", small + p3At, -5, 1},
        {"huge size does not wrap", small + p3At, INT64_MAX, 0},
        // 273042 sectors with partition 3 above 1333331: 361431 KiB assumed.
        {"resizable: assumed capacity passes", resizable + p3Above, 361431 - 10240, 1},
        {"resizable: one KiB more", resizable + p3Above, 361431 - 10240 + 1, 0},
        {"530082 sectors are resizable too", bigResizable + p3Above, 361431 - 10240, 1},
        // Partition 3 at 1333331: measured 136521 KiB.
        {"not resizable: measured size", resizable + p3At, 136521 - 10240, 1},
        {"not resizable: assumed size fails", resizable + p3At, 361431 - 10240, 0},
        {"no partition 3: measured size", resizable, 136521 - 10240, 1},
        {"no partition 3: assumed size fails", resizable, 136521 - 10240 + 1, 0},
        {"other size is never resizable", Row(1, "/dev/sda1 63 273105 273043 83 Linux") + p3Above, 136521 - 10240, 1},
        {"other size, assumed capacity fails", Row(1, "/dev/sda1 63 273105 273043 83 Linux") + p3Above,
         136521 - 10240 + 1, 0},
        {"sfdisk prints nothing", p3Above, 0, 0},
        {"sfdisk prints an empty line", Row(1, "") + p3Above, 0, 0},
        {"short row", Row(1, "/dev/sda1 63 273104") + p3Above, 0, 0},
        {"row without type", Row(1, "/dev/sda1 63 273104 4194304 83") + p3Above, 0, 0},
        {"non-numeric size", Row(1, "/dev/sda1 63 273104 lots 83 Linux") + p3Above, 0, 0},
        {"negative size", Row(1, "/dev/sda1 63 273104 -4194304 83 Linux") + p3Above, 0, 0},
    };
    for (const SystemPartitionCase &c : cases) {
        // Every case gets its own namespace and its own table. The result is turned into a string
        // so it can be carried back out.
        auto got = InPrivateNamespace([&] { return std::to_string(UPDTCheckSystemPartition(c.extractSize)); },
                                      SfdiskNamespace(c.table));
        ASSERT_TRUE(got.has_value()) << c.what;
        EXPECT_EQ(*got, std::to_string(c.expected)) << c.what;
    }
}

// UPDTIsSystemPartitionResizable takes the partition 1 size as its argument and reads only the
// partition 3 row. It gives 1 for 273042 or 530082 when partition 3 starts above 1333331. A size
// of 273041, a start of 1333331, a short row or no row at all each give 0.
TEST_F(WithSfdisk, ResizableRule)
{
    struct Case {
        std::string table;
        int64_t size;
        int expected;
    } cases[] = {
        {Row(3, "/dev/sda3 1333332 9999999 8666668 fd Linux"), 273042, 1},
        {Row(3, "/dev/sda3 1333332 9999999 8666668 fd Linux"), 530082, 1},
        {Row(3, "/dev/sda3 1333332 9999999 8666668 fd Linux"), 273041, 0},
        {Row(3, "/dev/sda3 1333331 9999999 8666668 fd Linux"), 273042, 0},
        {Row(3, "/dev/sda3 1333332 9999999"), 273042, 0},
        {"", 273042, 0},
    };
    for (const Case &c : cases) {
        auto got = InPrivateNamespace([&] { return std::to_string(UPDTIsSystemPartitionResizable(c.size)); },
                                      SfdiskNamespace(c.table));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::to_string(c.expected)) << c.table << " " << c.size;
    }
}

TEST_F(WithSfdisk, UbiDeviceNeedsNoPartition)
{
    auto got = InPrivateNamespace(
        [] {
            // The flag is set inside the namespaced call, where the check runs. With it set, the
            // check passes for INT64_MAX even though the table is empty.
            gfSupportUbifs = 1;
            return std::to_string(UPDTCheckSystemPartition(INT64_MAX));
        },
        SfdiskNamespace(""));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "1");
}

}  // namespace
