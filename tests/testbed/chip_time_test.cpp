// The flash timing model's figures and the least work between two chip
// images.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "testbed/fixture/private_namespace.h"
#include "testbed/fixture/target.h"
#include "testbed/flashemu/chip_time.h"
#include "testbed/flashemu/layout.h"

namespace {

// Builds a chip of 4 KiB in 1 KiB erase blocks, so four blocks, with the extra settings text
// appended to the settings line. A parse failure is only a non-fatal expectation, so the layout is
// still returned and the test goes on.
flashemu::Layout Chip(const char *extra)
{
    flashemu::Layout l;
    std::string error;
    EXPECT_TRUE(flashemu::ParseLayout(std::string("chip_size=4K erase_size=1K\n") + extra, ".", &l, &error)) << error;
    return l;
}

TEST(ChipTime, FiguresParsedDefaultedAndWrittenBack)
{
    // With no page_size the defaults are the NOR figures, all in nanoseconds: erase 500 ms to 1 s,
    // program 1 µs to about 3.33 µs, and a read cost of 0.
    const flashemu::Timing nor = flashemu::TimingOf(Chip(""));
    EXPECT_DOUBLE_EQ(nor.erase.fast, 500e6);
    EXPECT_DOUBLE_EQ(nor.erase.slow, 1e9);
    EXPECT_DOUBLE_EQ(nor.program.fast, 1e3);
    EXPECT_NEAR(nor.program.slow, 3333.3, 0.1);
    EXPECT_DOUBLE_EQ(nor.read.slow, 0);
    // A page_size alone switches to the NAND defaults, such as a 2 ms fast erase and a 500 µs slow
    // program.
    const flashemu::Timing nand = flashemu::TimingOf(Chip("page_size=512\n"));
    EXPECT_DOUBLE_EQ(nand.erase.fast, 2e6);
    EXPECT_DOUBLE_EQ(nand.program.slow, 500e3);

    // A "fast:slow" pair sets both ends. A single value sets both to the same figure, so 7us gives
    // 7e3 ns as fast and as slow.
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
    // FormatLayout's output must parse back with the timing intact, read's fast figure included.
    ASSERT_TRUE(flashemu::ParseLayout(flashemu::FormatLayout(set), ".", &again, &error)) << error;
    EXPECT_DOUBLE_EQ(flashemu::TimingOf(again).erase.slow, 2e9);
    EXPECT_DOUBLE_EQ(flashemu::TimingOf(again).read.fast, 3);

    // Each is refused: a number with no unit, slow below fast, a word instead of a time, and a
    // negative time.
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
    // With 256-byte pages, the 100 changed bytes of block 0 lie in a single page, and with false
    // that one page comes to 200 µs.
    const flashemu::Minimum m =
        flashemu::MinimumWork(nand, erased + erased + erased + erased, halfData + erased + erased + erased);
    EXPECT_EQ(m.work.pagesProgrammed, 1u);
    const flashemu::Timing t = flashemu::TimingOf(nand);
    EXPECT_NEAR(flashemu::ChipSeconds(t, m.work, false), 200e-6, 1e-9);
}

// flashimg on a run of four 1 KiB blocks: block 0 erased twice and
// rewritten, block 1 programmed without an erase, blocks 2 and 3 left
// alone; the stats say 3 erases and 2048 bytes programmed.
TEST(ChipTime, FlashimgReportsAndDrawsARun)
{
    testbed::TempDir dir("chip_time");
    ASSERT_FALSE(dir.path().empty());
    auto put = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(dir / name, std::ios::binary | std::ios::trunc) << bytes;
    };
    const std::string erased(1024, '\xFF'), data(1024, '\x5A'), other(1024, '\x21');
    // 0x5A to 0x21 sets bits, so block 0 needs an erase, while block 1 only needs programming. The
    // least work is 1 s plus 2048 × 1 ms, 3.048 s, shown as 3.05.
    put("before", data + erased + data + erased);
    put("after", other + data + data + erased);
    put("after.layout",
        "chip_size=4K erase_size=1K erase_time=1s program_time=1ms\n"
        "part name=\"a\" base=0 size=2K\npart name=\"b\" base=0x800 size=2K\n");
    // The stats claim 3 erases and 2048 bytes, 5.048 s, and 5.048 / 3.048 gives the ratio 1.656.
    put("stats", "erases 3\nbytes_programmed 2048\npages_programmed 0\nbytes_read 4096\n");
    // Each line holds a block index, its address and its erase count. Block 0's count of 2 becomes
    // the map's "at most 2 times".
    put("counts", "0 0x00000000 2\n1 0x00000400 0\n2 0x00000800 0\n3 0x00000C00 0\n");
    const std::string tool = testbed::BinDir() + "/flashemu/flashimg";

    testbed::ProgramResult r = testbed::RunProgram({tool, "minimum", dir / "before", dir / "after"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("2 erase blocks differ, 1 of them need an erase"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chip time 3.05-3.05 s"), std::string::npos) << r.out;  // 1 s + 2048 ms

    r = testbed::RunProgram({tool, "report", dir / "before", dir / "after", dir / "stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("chip time 5.05-5.05 s"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("chip time / least: 1.656"), std::string::npos) << r.out;

    r = testbed::RunProgram({tool, "map", dir / "before", dir / "after", dir / "counts", dir / "map.svg"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::ifstream in(dir / "map.svg");
    std::stringstream svg;
    svg << in.rdbuf();
    EXPECT_EQ(svg.str().rfind("<svg ", 0), 0u);
    EXPECT_NE(
        svg.str().find("4 erase blocks of 0x400 bytes: 1 erased (at most 2 times), 1 programmed without an erase, "
                       "2 left alone; 2 differ, 1 of them needed an erase"),
        std::string::npos)
        << svg.str();
    EXPECT_NE(svg.str().find("block 1 0x00000400: erased 0 times, programmed without an erase"), std::string::npos);
    EXPECT_NE(svg.str().find("block 3 0x00000C00: erased 0 times, left alone"), std::string::npos);
    EXPECT_NE(svg.str().find("</svg>"), std::string::npos);

    // Images of another size than the layout's chip are refused.
    put("short", data);
    // A 1 KiB image against the layout's 4 KiB chip must make the tool fail.
    r = testbed::RunProgram({tool, "minimum", dir / "short", dir / "after"});
    EXPECT_NE(r.status, 0);
}

}  // namespace
