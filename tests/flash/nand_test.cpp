// NAND flash in the emulator (whole pages, one programming per erase, NAND
// geometry in MEMGETINFO) and the NAND tool stand-ins flash_erase, nandwrite
// and nanddump run on its devices as they would run on a real MTD device.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "flash_test_util.h"
#include "appliance.h"
#include "private_namespace.h"
#include "test_data.h"

using flashtest::FlashTest;
using testbed::FlashLayout;
using testbed::ProgramResult;

namespace {

using testbed::Pattern;

constexpr uint32_t kPage = 2048;
constexpr uint32_t kBlock = 128u << 10;
constexpr int kZImage = 3;  // mtd3 of the UBI layout
constexpr uint32_t kZImageBase = 0xA00000u;
constexpr uint32_t kZImageSize = 0x400000u;

std::string Tool(const char *name) { return testbed::BinDir() + "/nandtools/" + name; }

class NandTest : public FlashTest {
public:
    void SetUp() override
    {
        std::string why = testbed::FlashEmulator::Unsupported();
        if (why.empty() && access(Tool("nanddump").c_str(), X_OK) != 0) why = "NAND tools not built";
        if (!why.empty()) GTEST_SKIP() << why;
        Start(FlashLayout::UbiNand());
    }
    ProgramResult Run(const char *tool, std::vector<std::string> args, const std::string &in = "")
    {
        args.insert(args.begin(), Tool(tool));
        return testbed::RunProgram(args, in);
    }
    std::string Flash(uint32_t length, uint32_t offset = 0) const
    {
        return flash_->readFlash(kZImageBase + offset, length);
    }
    std::string File(const std::string &name, const std::string &bytes)
    {
        const std::string path = dir_ / name;
        EXPECT_TRUE(testbed::WriteFile(path, bytes));
        return path;
    }
    testbed::TempDir dir_{"nand"};
};

TEST_F(NandTest, GeometryIsNand)
{
    mtd_info_user info{};
    ASSERT_EQ(Ioctl(Dev(kZImage), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.writesize, kPage);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.size, kZImageSize);
    loff_t good = kBlock, outside = kZImageSize;
    EXPECT_EQ(Ioctl(Dev(kZImage), MEMGETBADBLOCK, &good), 0);
    EXPECT_EQ(Ioctl(Dev(kZImage), MEMGETBADBLOCK, &outside), EINVAL);
    EXPECT_NE(flash_->procMtd().find("mtd4: 00800000 00020000 \"rd.gz\""), std::string::npos) << flash_->procMtd();
}

TEST_F(NandTest, WritesWholeErasedPagesOnly)
{
    erase_info_user e{0, kBlock};
    ASSERT_EQ(Ioctl(Dev(kZImage), MEMERASE, &e), 0);
    const std::string page = Pattern(kPage, 1);
    EXPECT_EQ(Pwrite(Dev(kZImage), page.substr(0, 100), 0), -EINVAL);    // part of a page
    EXPECT_EQ(Pwrite(Dev(kZImage), page, 100), -EINVAL);                 // off a page boundary
    EXPECT_EQ(Pwrite(Dev(kZImage), page + page.substr(1), 0), -EINVAL);  // a page and a half
    EXPECT_EQ(Flash(2 * kPage), std::string(2 * kPage, '\xFF'));         // nothing was programmed
    ASSERT_EQ(Pwrite(Dev(kZImage), page, kPage), static_cast<ssize_t>(kPage));
    EXPECT_EQ(Flash(kPage, kPage), page);
    // The page holds data now: programming it again fails and changes nothing.
    EXPECT_EQ(Pwrite(Dev(kZImage), std::string(kPage, '\0'), kPage), -EIO);
    EXPECT_EQ(Flash(kPage, kPage), page);
    // Reads need not be aligned.
    std::string got;
    ASSERT_EQ(Pread(Dev(kZImage), &got, 10, kPage + 5), 10);
    EXPECT_EQ(got, page.substr(5, 10));
}

TEST_F(NandTest, EraseWriteDumpRoundTrip)
{
    // An image that ends inside a page.
    const std::string image = Pattern(3 * kBlock + 5 * kPage + 123, 2);
    const std::string file = File("image.bin", image);

    ProgramResult r = Run("flash_erase", {Dev(kZImage), "0", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Flash(kZImageSize), std::string(kZImageSize, '\xFF'));
    EXPECT_EQ(flash_->eraseCountAt(kZImageBase + kZImageSize - kBlock), 1u);

    r = Run("nandwrite", {"-p", Dev(kZImage), file});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Writing data to block 3 at offset 0x60000"), std::string::npos) << r.out;
    // The last page is padded with erased bytes.
    const size_t padded = (image.size() + kPage - 1) / kPage * kPage;
    EXPECT_EQ(Flash(static_cast<uint32_t>(padded)), image + std::string(padded - image.size(), '\xFF'));

    // A dump of S bytes covers whole pages.
    const std::string dump = dir_ / "dump.bin";
    r = Run("nanddump", {"-l", std::to_string(image.size()), "-f", dump, Dev(kZImage)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Dumping data starting at 0x00000000 and ending at 0x"), std::string::npos) << r.err;
    EXPECT_EQ(testbed::ReadFile(dump), Flash(static_cast<uint32_t>(padded)));
    // The options in another order; a length of 0 dumps the whole device.
    r = Run("nanddump", {"-f", dump, Dev(kZImage), "-l", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testbed::ReadFile(dump) == Flash(kZImageSize));

    // Writing over the written pages without an erase fails.
    r = Run("nandwrite", {"-p", Dev(kZImage), file});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("MTD write failure"), std::string::npos) << r.err;
}

TEST_F(NandTest, ToolsRefuseWhatTheyCannotDo)
{
    const std::string big = File("big.bin", std::string(kZImageSize + kPage, 'x'));
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {"flash_erase", {Dev(kZImage), "0x1000", "1"}, "not aligned to an erase block"},
        {"flash_erase", {Dev(kZImage), "0", "33"}, "pass the device's end"},
        {"flash_erase", {Dev(kZImage), "0"}, "usage"},
        {"nandwrite", {"-p", Dev(kZImage), big}, "does not fit into device"},
        {"nandwrite", {"-p", Dev(kZImage), dir_ / "missing"}, "open failed"},
        // Only the program's command lines: the appliance's tools may lack
        // the options of mtd-utils beyond them.
        {"nandwrite", {Dev(kZImage), big}, "usage"},
        {"nandwrite", {"-p", "-q", Dev(kZImage), big}, "usage"},
        {"nandwrite", {"-s", "0", Dev(kZImage), big}, "usage"},
        {"nandwrite", {"-p", Dev(kZImage), "-"}, "usage"},
        {"flash_erase", {"-q", Dev(kZImage), "0", "0"}, "usage"},
        {"flash_erase", {"-u", Dev(kZImage), "0", "0"}, "usage"},
        {"nanddump", {"-l", "0", "-f", dir_ / "d", dir_ / "no-device"}, "open failed"},
        // The dump tool takes a length, an output file and the device, and
        // nothing else: an updater that relies on more must fail.
        {"nanddump", {"-f", dir_ / "d", Dev(kZImage)}, "usage"},
        {"nanddump", {"-l", "0", Dev(kZImage)}, "usage"},
        {"nanddump", {"-l", "0", "-f", dir_ / "d"}, "usage"},
        {"nanddump", {"-l", "0", "-f", dir_ / "d", Dev(kZImage), Dev(4)}, "usage"},
        {"nanddump", {"--bb=skipbad", "-l", "0", "-f", dir_ / "d", Dev(kZImage)}, "usage"},
        {"nanddump", {"--bb", "skipbad", "-l", "0", "-f", dir_ / "d", Dev(kZImage)}, "usage"},
        {"nanddump", {"-q", "-l", "0", "-f", dir_ / "d", Dev(kZImage)}, "usage"},
        {"nanddump", {"-s", "0", "-l", "0", "-f", dir_ / "d", Dev(kZImage)}, "usage"},
        {"nanddump", {"-l", "x", "-f", dir_ / "d", Dev(kZImage)}, "usage"},
    };
    for (const Case &c : cases) {
        const ProgramResult r = Run(c.tool, c.args);
        EXPECT_EQ(r.status, 1) << c.tool << " " << c.message;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.tool << ": " << r.err;
    }
    // An erase the device refuses ends flash_erase with a failure.
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Erase, kZImage, 2, EIO));
    const ProgramResult r = Run("flash_erase", {Dev(kZImage), "0", "0"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("MTD Erase failure"), std::string::npos) << r.err;
}

// Bad blocks: listed in the layout or marked later, answered by
// MEMGETBADBLOCK, refusing erases and writes, kept across a restart.
TEST_F(NandTest, BadBlocksAreAnsweredAndRefuseChanges)
{
    FlashLayout layout = FlashLayout::UbiNand();
    layout.badBlocks = {kZImageBase + kBlock + 100};  // any address inside the block
    Start(layout);
    const std::string dev = Dev(kZImage);
    struct Ask {
        loff_t offset;
        int answer;  // the request's result, or -errno
    };
    auto Check = [&](const std::vector<Ask> &asks) {
        for (const Ask &a : asks) {
            loff_t at = a.offset;
            const int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const int rc = ioctl(fd, MEMGETBADBLOCK, &at);
            const int got = rc < 0 ? -errno : rc;
            close(fd);
            EXPECT_EQ(got, a.answer) << "offset 0x" << std::hex << a.offset;
        }
    };
    Check({{0, 0}, {kBlock, 1}, {2 * kBlock - 1, 1}, {2 * kBlock, 0}, {kZImageSize, -EINVAL}});
    // The neighbour device does not share the mark (mtd4 starts elsewhere).
    loff_t first = 0;
    EXPECT_EQ(Ioctl(Dev(4), MEMGETBADBLOCK, &first), 0);

    const std::string before = Flash(kBlock, kBlock);
    erase_info_user across{0, 2 * kBlock}, one{kBlock, kBlock}, good{0, kBlock};
    EXPECT_EQ(Ioctl(dev, MEMERASE, &across), EIO);
    EXPECT_EQ(Ioctl(dev, MEMERASE, &one), EIO);
    EXPECT_EQ(Flash(kBlock, kBlock), before);
    ASSERT_EQ(Ioctl(dev, MEMERASE, &good), 0);
    EXPECT_EQ(Pwrite(dev, std::string(kPage, 'a'), kBlock), -EIO);
    EXPECT_EQ(Flash(kBlock, kBlock), before);

    // Marked by the request (inside the device only), then by the control
    // file; both stay bad after a restart, as the layout's one does.
    loff_t mark = 3 * kBlock + kPage, outside = kZImageSize;
    EXPECT_EQ(Ioctl(dev, MEMSETBADBLOCK, &mark), 0);
    EXPECT_EQ(Ioctl(dev, MEMSETBADBLOCK, &outside), EINVAL);
    ASSERT_TRUE(flash_->markBad(kZImage, 5 * kBlock));
    EXPECT_FALSE(flash_->markBad(kZImage, kZImageSize));
    EXPECT_NE(flash_->controlState().find("bad 0x00A60000"), std::string::npos) << flash_->controlState();
    ASSERT_TRUE(flash_->restart());
    Check({{kBlock, 1}, {3 * kBlock, 1}, {4 * kBlock, 0}, {5 * kBlock, 1}, {6 * kBlock, 0}});
}

// The tools pass over bad blocks as mtd-utils does: the erase skips them,
// the write puts the data in the next good block, the dump pads them with
// 0xFF.
TEST_F(NandTest, ToolsPassOverBadBlocks)
{
    ASSERT_TRUE(flash_->markBad(kZImage, kBlock));
    ASSERT_TRUE(flash_->markBad(kZImage, 3 * kBlock));
    const std::string stale = Flash(kBlock, kBlock);  // the bad block keeps what it held
    ASSERT_NE(stale, std::string(kBlock, '\xFF'));

    ProgramResult r = Run("flash_erase", {Dev(kZImage), "0", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Skipping bad block at 00020000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Skipping bad block at 00060000"), std::string::npos) << r.out;
    EXPECT_EQ(Flash(kBlock), std::string(kBlock, '\xFF'));
    EXPECT_EQ(Flash(kBlock, kBlock), stale);

    // Three blocks and a bit: blocks 0, 2, 4 and 5.
    const std::string image = Pattern(3 * kBlock + 3 * kPage + 7, 4);
    const std::string padded = image + std::string(kPage - 7, '\xFF');
    r = Run("nandwrite", {"-p", Dev(kZImage), File("image.bin", image)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Bad block at 20000, will be skipped"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bad block at 60000, will be skipped"), std::string::npos) << r.out;
    EXPECT_EQ(Flash(kBlock), image.substr(0, kBlock));
    EXPECT_EQ(Flash(kBlock, 2 * kBlock), image.substr(kBlock, kBlock));
    EXPECT_EQ(Flash(kBlock, 4 * kBlock), image.substr(2 * kBlock, kBlock));
    EXPECT_EQ(Flash(4 * kPage, 5 * kBlock), padded.substr(3 * kBlock));

    // The dump has the same pages as the chip, the bad blocks' bytes (all of
    // block 1, the first pages of block 3) as 0xFF: a bad block counts
    // towards the length.
    const std::string dump = dir_ / "dump.bin";
    std::string padBad = Flash(static_cast<uint32_t>(padded.size()));
    std::fill(padBad.begin() + kBlock, padBad.begin() + 2 * kBlock, '\xFF');
    std::fill(padBad.begin() + 3 * kBlock, padBad.end(), '\xFF');
    r = Run("nanddump", {"-l", std::to_string(image.size()), "-f", dump, Dev(kZImage)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(testbed::ReadFile(dump) == padBad);

    // An image that fits the device but not its good blocks.
    ASSERT_EQ(Run("flash_erase", {Dev(kZImage), "0", "0"}).status, 0);
    r = Run("nandwrite", {"-p", Dev(kZImage), File("big.bin", Pattern(kZImageSize - kBlock, 5))});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("too many bad blocks, cannot complete request"), std::string::npos) << r.err;
}

}  // namespace
