// Finding the boot loader's partition in the kernel's MTD table.
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "boot/uboot.h"

namespace {

// The first line of the table; several cases omit it, which shows that the first line is skipped
// whatever it holds.
constexpr const char *kHeader = "dev:    size   erasesize  name\n";

// One row of the table below: the table text, the partition name sought, the expected return (1
// found, 0 not found, -1 refused), and the device path and number expected on success.
struct TableCase {
    const char *what;
    std::string table;
    const char *part;
    int found;
    const char *device;
    int number;
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const TableCase &c, std::ostream *os) { *os << c.what; }

class MtdTable : public testing::TestWithParam<TableCase> {};

TEST_P(MtdTable, Find)
{
    const TableCase &c = GetParam();
    // The parameter is const, but fmemopen needs a writable buffer, so the table is copied first.
    std::string text = c.table;
    FILE *table = fmemopen(text.data(), text.size(), "r");
    ASSERT_NE(table, nullptr);
    // These sentinels show whether the call wrote its outputs.
    char device[UBOOT_DEVICE_MAX] = "unchanged";
    int number = -7;
    EXPECT_EQ(UBootFindMtdPartition(table, c.part, device, sizeof device, &number), c.found);
    std::fclose(table);
    // A miss (0) may leave the device buffer as it is but must not touch the number; a refusal
    // (-1) must empty the device and still leave the number alone.
    if (c.found == 1) {
        EXPECT_STREQ(device, c.device);
        EXPECT_EQ(number, c.number);
    } else {
        EXPECT_EQ(number, -7);
        if (c.found < 0) {
            EXPECT_STREQ(device, "");
        }
    }
}

// Forty characters. The first_32_characters case looks for all 40, and its row holds the first 32
// followed by "xxxx", so the row matches only if the comparison stops after 32 characters.
const std::string kLong40 = "0123456789012345678901234567890123456789";

// Each case's what string becomes its test name, as the lambda at the end returns it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MtdTable,
    testing::Values(TableCase{"another_device",
                              std::string(kHeader) + "mtd0: 00040000 00010000 \"boot0\"\n"
                                                     "mtd1: 00010000 00010000 \"u-boot-env\"\n"
                                                     "mtd3: 00080000 00010000 \"u-boot\"\n"
                                                     "mtd4: 00080000 00010000 \"u-boot\"\n",
                              "u-boot", 1, "/dev/mtd3", 3},
                    TableCase{"device_zero", std::string(kHeader) + "mtd0: 00040000 00010000 \"u-boot\"\n", "u-boot", 1,
                              "/dev/mtd0", 0},
                    TableCase{"two_digit_device", std::string(kHeader) + "mtd12: 00040000 00010000 \"u-boot\"\n",
                              "u-boot", 1, "/dev/mtd12", 12},
                    TableCase{"name_without_quotes", std::string(kHeader) + "mtd2: 00040000 00010000 u-boot\n",
                              "u-boot", 1, "/dev/mtd2", 2},
                    TableCase{"header_never_matches", "mtd0: 00040000 00010000 \"u-boot\"\n", "u-boot", 0, "", 0},
                    TableCase{"only_longer_names",
                              std::string(kHeader) + "mtd1: 00010000 00010000 \"u-boot-env\"\n"
                                                     "mtd2: 00010000 00010000 \"xu-boot\"\n"
                                                     "mtd3: 00010000 00010000 \"u-boo\"\n",
                              "u-boot", 0, "", 0},
                    TableCase{"garbled_lines_passed_over",
                              std::string(kHeader) + "\n" + "mtd1: zz\n" + "mtd2: 00010000 00010000\n" +
                                  "mtd5: 00040000 00010000 \"u-boot\"\n",
                              "u-boot", 1, "/dev/mtd5", 5},
                    TableCase{"empty_table", "", "u-boot", 0, "", 0},
                    TableCase{"header_only", kHeader, "u-boot", 0, "", 0},
                    // Names are compared in their first 32 characters.
                    TableCase{"first_32_characters",
                              std::string(kHeader) + "mtd6: 00040000 00010000 \"" + kLong40.substr(0, 32) + "xxxx\"\n",
                              kLong40.c_str(), 1, "/dev/mtd6", 6},
                    // A row that names no MTD device is never turned into a path.
                    TableCase{"not_an_mtd_device", std::string(kHeader) + "sda1: 00040000 00010000 \"u-boot\"\n",
                              "u-boot", -1, "", 0},
                    TableCase{"device_with_path", std::string(kHeader) + "mtd1/../sda: 00040000 00010000 \"u-boot\"\n",
                              "u-boot", -1, "", 0},
                    TableCase{"device_without_number", std::string(kHeader) + "mtd: 00040000 00010000 \"u-boot\"\n",
                              "u-boot", -1, "", 0}),
    [](const testing::TestParamInfo<TableCase> &i) { return std::string(i.param.what); });

// A null stream, a null name or a zero-sized device buffer makes the call return 0.
TEST(MtdTableArguments, AbsentArgumentsFindNothing)
{
    // The single "dev:" line is enough to stand for the header.
    char text[] = "dev:\nmtd0: 00040000 00010000 \"u-boot\"\n";
    // sizeof counts the terminating NUL, so one is taken off to leave it out of the stream.
    FILE *table = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(table, nullptr);
    char device[UBOOT_DEVICE_MAX];
    int number = 0;
    EXPECT_EQ(UBootFindMtdPartition(nullptr, "u-boot", device, sizeof device, &number), 0);
    EXPECT_EQ(UBootFindMtdPartition(table, nullptr, device, sizeof device, &number), 0);
    EXPECT_EQ(UBootFindMtdPartition(table, "u-boot", device, 0, &number), 0);
    std::fclose(table);
}

// A device path that does not fit the caller's buffer is refused, not cut.
TEST(MtdTableArguments, DevicePathTooLongForBuffer)
{
    // "/dev/mtd123456" has 14 characters plus its NUL, which is 15 bytes against the 12-byte
    // buffer, so the call must return -1, empty the buffer and leave the number at -7.
    char text[] = "dev:\nmtd123456: 00040000 00010000 \"u-boot\"\n";
    FILE *table = fmemopen(text, sizeof text - 1, "r");
    ASSERT_NE(table, nullptr);
    char device[12];
    int number = -7;
    EXPECT_EQ(UBootFindMtdPartition(table, "u-boot", device, sizeof device, &number), -1);
    EXPECT_STREQ(device, "");
    EXPECT_EQ(number, -7);
    std::fclose(table);
}

}  // namespace
