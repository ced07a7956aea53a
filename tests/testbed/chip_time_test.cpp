// The flash timing model's figures and the least work between two chip
// images.
#include <gtest/gtest.h>

#include <string>

#include "testbed/flashemu/chip_time.h"
#include "testbed/flashemu/layout.h"

namespace {

flashemu::Layout Chip(const char *extra)
{
    flashemu::Layout l;
    std::string error;
    EXPECT_TRUE(flashemu::ParseLayout(std::string("chip_size=4K erase_size=1K\n") + extra, ".", &l, &error)) << error;
    return l;
}

TEST(ChipTime, FiguresParsedDefaultedAndWrittenBack)
{
    const flashemu::Timing nor = flashemu::TimingOf(Chip(""));
    EXPECT_DOUBLE_EQ(nor.erase.fast, 500e6);
    EXPECT_DOUBLE_EQ(nor.erase.slow, 1e9);
    EXPECT_DOUBLE_EQ(nor.program.fast, 1e3);
    EXPECT_NEAR(nor.program.slow, 3333.3, 0.1);
    EXPECT_DOUBLE_EQ(nor.read.slow, 0);
    const flashemu::Timing nand = flashemu::TimingOf(Chip("page_size=512\n"));
    EXPECT_DOUBLE_EQ(nand.erase.fast, 2e6);
    EXPECT_DOUBLE_EQ(nand.program.slow, 500e3);

    const flashemu::Layout set = Chip("erase_time=1.5ms:2s program_time=7us read_time=3ns:4ns\n");
    const flashemu::Timing t = flashemu::TimingOf(set);
    EXPECT_DOUBLE_EQ(t.erase.fast, 1.5e6);
    EXPECT_DOUBLE_EQ(t.erase.slow, 2e9);
    EXPECT_DOUBLE_EQ(t.program.fast, 7e3);
    EXPECT_DOUBLE_EQ(t.program.slow, 7e3);
    EXPECT_DOUBLE_EQ(t.read.slow, 4);
    // The sidecar keeps them.
    flashemu::Layout again;
    std::string error;
    ASSERT_TRUE(flashemu::ParseLayout(flashemu::FormatLayout(set), ".", &again, &error)) << error;
    EXPECT_DOUBLE_EQ(flashemu::TimingOf(again).erase.slow, 2e9);
    EXPECT_DOUBLE_EQ(flashemu::TimingOf(again).read.fast, 3);

    for (const char *bad : {"erase_time=1\n", "erase_time=2s:1s\n", "program_time=fast\n", "read_time=-1ns\n"}) {
        flashemu::Layout l;
        EXPECT_FALSE(flashemu::ParseLayout(std::string("chip_size=4K erase_size=1K\n") + bad, ".", &l, &error)) << bad;
    }
}

TEST(ChipTime, MinimumBetweenTwoImages)
{
    const flashemu::Layout l = Chip("");
    const std::string erased(1024, '\xFF');
    const std::string data(1024, '\x5A');
    std::string halfData = erased;
    halfData.replace(0, 100, 100, '\x11');
    std::string cleared = data;  // only bits cleared from data: no erase
    cleared[3] = '\x50';
    struct Case {
        const char *what;
        std::string before, after;
        uint64_t changed, erases, programmed;
    } cases[] = {
        {"the same chip", data + erased + data + erased, data + erased + data + erased, 0, 0, 0},
        {"erased blocks filled: programmed only", erased + erased + data + erased, halfData + erased + data + data, 2,
         0, 100 + 1024},
        {"data to erased: erased only", data + data + erased + erased, data + erased + erased + erased, 1, 1, 0},
        {"bits cleared only", data + erased + erased + erased, cleared + erased + erased + erased, 1, 0, 1024},
        {"a bit set back", cleared + erased + erased + erased, data + erased + erased + erased, 1, 1, 1024},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const flashemu::Minimum m = flashemu::MinimumWork(l, c.before, c.after);
        EXPECT_EQ(m.blocksChanged, c.changed);
        EXPECT_EQ(m.work.erases, c.erases);
        EXPECT_EQ(m.work.bytesProgrammed, c.programmed);
    }
    // On NAND the pages that hold programmed bytes.
    const flashemu::Layout nand = Chip("page_size=256\n");
    const flashemu::Minimum m =
        flashemu::MinimumWork(nand, erased + erased + erased + erased, halfData + erased + erased + erased);
    EXPECT_EQ(m.work.pagesProgrammed, 1u);
    const flashemu::Timing t = flashemu::TimingOf(nand);
    EXPECT_NEAR(flashemu::ChipSeconds(t, m.work, false), 200e-6, 1e-9);
}

}  // namespace
