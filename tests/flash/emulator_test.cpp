// The flash emulator itself: flash semantics, windows, requests and each
// injected fault, seen through plain file I/O and ioctls on its files.
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "flash/mtd.h"
#include "flash_test_util.h"

using flashtest::FlashTest;
using testbed::FlashOp;

namespace {

// vendor is mtd3 in the raw-flash layout: its window starts here and spans 0x3A0000 bytes, 58
// blocks of kBlock.
constexpr uint32_t kVendorBase = 0xF8C40000u;
constexpr uint32_t kVendorSize = 0x003A0000u;
// Erase-block size of the NOR layout; erase starts and lengths must be multiples of it.
constexpr uint32_t kBlock = 0x10000u;

// Wrappers over FlashTest's helpers for mtd numbers; Erase and Lock return 0 or an errno, and Read
// turns a short or failed read into a test failure while still returning the string.
class EmulatorTest : public FlashTest {
public:
    int Erase(int dev, uint32_t start, uint32_t length)
    {
        erase_info_user e{start, length};
        return Ioctl(Dev(dev), MEMERASE, &e);
    }
    int Lock(int dev, uint32_t start, uint32_t length, bool lock)
    {
        erase_info_user e{start, length};
        return Ioctl(Dev(dev), lock ? MEMLOCK : MEMUNLOCK, &e);
    }
    std::string Read(int dev, size_t len, off_t off)
    {
        std::string s;
        EXPECT_EQ(Pread(Dev(dev), &s, len, off), (ssize_t)len);
        return s;
    }
};

TEST_F(EmulatorTest, WriteOnlyClearsBitsUntilErased)
{
    ASSERT_EQ(Erase(3, 0, kBlock), 0);
    EXPECT_EQ(Read(3, 16, 0), std::string(16, '\xFF'));
    ASSERT_EQ(Pwrite(Dev(3), std::string(16, '\xF0'), 0), 16);
    EXPECT_EQ(Read(3, 16, 0), std::string(16, '\xF0'));
    // A second write without an erase: new = old AND data.
    ASSERT_EQ(Pwrite(Dev(3), std::string(16, '\x3C'), 0), 16);
    // 0xF0 AND 0x3C is 0x30: a write can only turn 1 bits into 0, and only the erase at 256 brings
    // back 0xFF so 0x3C reads back unchanged.
    EXPECT_EQ(Read(3, 16, 0), std::string(16, '\x30'));
    ASSERT_EQ(Erase(3, 0, kBlock), 0);
    ASSERT_EQ(Pwrite(Dev(3), std::string(16, '\x3C'), 0), 16);
    EXPECT_EQ(Read(3, 16, 0), std::string(16, '\x3C'));
    // The image file holds what the device shows.
    EXPECT_EQ(flash_->readFlash(kVendorBase, 16), std::string(16, '\x3C'));
    // Both erases were one block at offset 0, so vendor's first block counts two and the next
    // block none.
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase), 2u);
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase + kBlock), 0u);
}

TEST_F(EmulatorTest, EraseChecksLikeTheKernel)
{
    struct Case {
        uint32_t start, length;
        int err;
    } cases[] = {
        {0x1000, kBlock, EINVAL},       // start off a block
        {0, kBlock + 1, EINVAL},        // length off a block
        {kVendorSize, kBlock, EINVAL},  // past the window
        {kVendorSize - kBlock, 2 * kBlock, EINVAL},
        {kVendorSize - kBlock, kBlock, 0},
        {0, 0, 0},  // nothing to do
    };
    // The errno is compared as it comes back; only the last-block erase and the zero-length
    // request return 0.
    for (const Case &c : cases) EXPECT_EQ(Erase(3, c.start, c.length), c.err) << std::hex << c.start << " " << c.length;
    // Only the last-block case erased anything: 0x3A0000 - 0x10000 = 0x390000 past vendor's base;
    // the zero-length request erased nothing, and the block just past the window stays at zero.
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase + kVendorSize - kBlock), 1u);
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase), 0u);
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase + kVendorSize), 0u);  // RedBoot Config's block
}

TEST_F(EmulatorTest, LockedBlocksRefuseEraseAndWrite)
{
    // Locks vendor's second block only.
    ASSERT_EQ(Lock(3, kBlock, kBlock, true), 0);
    // A two-block erase that covers the locked block is refused as a whole with EROFS, so the
    // first block keeps its bytes, as 288 checks.
    EXPECT_EQ(Erase(3, 0, 2 * kBlock), EROFS);
    EXPECT_EQ(Read(3, 4, 0), flash_->readFlash(kVendorBase, 4)) << "nothing erased";
    EXPECT_EQ(Erase(3, 0, kBlock), 0);  // the block before is not locked
    // Pwrite returns -errno: a write into the locked block gets -EROFS, while 4 bytes before it go
    // through.
    EXPECT_EQ(Pwrite(Dev(3), "data", kBlock + 8), -EROFS);
    EXPECT_EQ(Pwrite(Dev(3), "data", 8), 4);
    EXPECT_EQ(Lock(3, kVendorSize, kBlock, true), EINVAL);  // outside the window
    ASSERT_EQ(Lock(3, kBlock, kBlock, false), 0);
    EXPECT_EQ(Erase(3, kBlock, kBlock), 0);

    // A layout can start a partition locked.
    testbed::FlashLayout l = testbed::FlashLayout::RawFlash();
    // Start replaces the emulator with one built from this layout, in which mtd0 (RedBoot) starts
    // locked and mtd1 does not.
    l.find("RedBoot")->locked = true;
    Start(l);
    EXPECT_EQ(Erase(0, 0, kBlock), EROFS);
    EXPECT_EQ(Erase(1, 0, kBlock), 0);
}

TEST_F(EmulatorTest, ReadsAndWritesStopAtTheWindowEnd)
{
    // rd.gz (mtd2) ends where vendor's data begins.
    const uint32_t size = 0xA00000;
    std::string s;
    // At exactly the window end a read returns 0 bytes, and 10 bytes before it only those 10 come
    // back; a write at the end gets -ENOSPC rather than a short count.
    EXPECT_EQ(Pread(Dev(2), &s, 100, size), 0);
    EXPECT_EQ(Pread(Dev(2), &s, 100, size - 10), 10);
    EXPECT_EQ(Pwrite(Dev(2), "x", size), -ENOSPC);
    std::string vendorStart = flash_->readFlash(kVendorBase, 90);
    ASSERT_NE(vendorStart, std::string(90, '\0'));
    ASSERT_EQ(Erase(2, size - kBlock, kBlock), 0);
    // The 100-byte write at size - 10 is cut to 10 bytes at the window end: flash just below
    // kVendorBase becomes zero and vendor's first 90 bytes stay as they were.
    EXPECT_EQ(Pwrite(Dev(2), std::string(100, '\0'), size - 10), 10);
    EXPECT_EQ(flash_->readFlash(kVendorBase - 10, 10), std::string(10, '\0'));
    EXPECT_EQ(flash_->readFlash(kVendorBase, 90), vendorStart);
    struct stat st;
    ASSERT_EQ(stat(Dev(2).c_str(), &st), 0);
    // stat reports the device file's size as the window size, 0xA00000.
    EXPECT_EQ(st.st_size, size);
}

TEST_F(EmulatorTest, GetInfoAndRangeRequest)
{
    mtd_info_user info;
    ASSERT_EQ(Ioctl(Dev(4), MEMGETINFO, &info), 0);
    // mtd4 (RedBoot Config) is a single 64 KiB NOR block, reported with the NOR type and
    // capability flags.
    EXPECT_EQ(info.size, 0x10000u);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    EXPECT_EQ(info.flags, (uint32_t)MTD_CAP_NORFLASH);

    // Move mtd4 onto vendor's last two blocks.
    MTD_PART_RANGE r{kVendorBase + kVendorSize - 2 * kBlock, 2 * kBlock};
    // Vendor's last two blocks start at 0xF8C40000 + 0x3A0000 - 0x20000 = 0xF8FC0000; after the
    // request mtd4's size, reads and stat size all follow the new range.
    ASSERT_EQ(Ioctl(Dev(4), MEMSETPARTRANGE, &r), 0);
    ASSERT_EQ(Ioctl(Dev(4), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, 2 * kBlock);
    EXPECT_EQ(Read(4, 64, 0), flash_->readFlash(r.start, 64));
    struct stat st;
    ASSERT_EQ(stat(Dev(4).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2 * kBlock);

    // The chip spans 0xF8000000 to 0xF9000000: 0xF7FF0000 lies below it, and two blocks from
    // 0xF8FF0000 end 0x10000 past it.
    MTD_PART_RANGE bad[] = {
        {r.start + 0x100, kBlock},  // unaligned start
        {r.start, kBlock + 1},      // unaligned size
        {r.start, 0},               // empty
        {0xF7FF0000u, kBlock},      // before the chip
        {0xF8FF0000u, 2 * kBlock},  // past its end
    };
    // Each malformed range is refused with EINVAL and leaves mtd4's range unchanged.
    for (MTD_PART_RANGE &b : bad) EXPECT_EQ(Ioctl(Dev(4), MEMSETPARTRANGE, &b), EINVAL) << std::hex << b.start;
    // A request number the emulator does not know gets ENOTTY, the errno for an unsupported ioctl.
    EXPECT_EQ(Ioctl(Dev(4), _IOR('M', 0x7F, uint32_t), &r), ENOTTY);
}

TEST_F(EmulatorTest, FisRequestRewritesTheNamedEntryCaseInsensitively)
{
    MTD_FIS_UPDATE u;
    // "VENDOR" matches the directory's "vendor" entry regardless of case; the base stays
    // 0xF8C40000 and the data length becomes 0x4242.
    ORVAMTDInitFISUpdate(&u, "VENDOR", kVendorBase, kVendorSize, 0x4242);
    ASSERT_EQ(Ioctl(Dev(5), MEMSETFISENTRY, &u), 0);
    std::optional<testbed::FisRecord> rec = flash_->fisEntry("vendor");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->dataLength, 0x4242u);
    EXPECT_EQ(rec->flashBase, kVendorBase);
    // The other entries are untouched: zImage keeps data length 0x180000.
    EXPECT_EQ(flash_->fisEntry("zImage")->dataLength, 0x180000u);
    ORVAMTDInitFISUpdate(&u, "nothing", 0, 0, 0);
    // A name that matches no entry is refused with ENOENT.
    EXPECT_EQ(Ioctl(Dev(5), MEMSETFISENTRY, &u), ENOENT);
    // The image dump shows vendor's row with 0x00004242 in its last column, so the rewrite reached
    // the directory in the image file.
    EXPECT_NE(flash_->showImage().find("vendor            0xF8C40000  0x00000000  0x003A0000  "
                                       "0x00000000  0x00004242"),
              std::string::npos)
        << flash_->showImage();
}

TEST_F(EmulatorTest, FailTheKthOperation)
{
    struct Case {
        FlashOp op;
        // Each case runs one operation of its kind on mtd3 and turns the outcome into 0 or a
        // positive errno, so every kind is checked by the same three calls.
        int (*run)(EmulatorTest *);  // 0 or errno
    } cases[] = {
        {FlashOp::Erase, [](EmulatorTest *t) { return t->Erase(3, 0, kBlock); }},
        {FlashOp::Write,
         [](EmulatorTest *t) {
             ssize_t n = t->Pwrite(t->Dev(3), std::string(16, '\0'), 0);
             return n < 0 ? (int)-n : 0;
         }},
        {FlashOp::Read,
         [](EmulatorTest *t) {
             std::string s;
             ssize_t n = t->Pread(t->Dev(3), &s, 16, 0);
             return n < 0 ? (int)-n : 0;
         }},
        {FlashOp::Request,
         [](EmulatorTest *t) {
             mtd_info_user info;
             return t->Ioctl(t->Dev(3), MEMGETINFO, &info);
         }},
        {FlashOp::Open,
         [](EmulatorTest *t) {
             int fd = open(t->Dev(3).c_str(), O_RDONLY);
             if (fd < 0) return errno;
             close(fd);
             return 0;
         }},
    };
    for (const Case &c : cases) {
        // Faults are cleared before each case so the count set for the previous kind does not
        // carry over.
        ASSERT_TRUE(flash_->clearFaults());
        // With device 3 and count 2, only the second operation of that kind on mtd3 fails: the
        // three runs give 0, EBUSY, 0.
        ASSERT_TRUE(flash_->failOp(c.op, 3, 2, EBUSY));
        // The enum is printed as an int so a failure names its case.
        int op = (int)c.op;
        EXPECT_EQ(c.run(this), 0) << "op " << op;
        EXPECT_EQ(c.run(this), EBUSY) << "op " << op;
        EXPECT_EQ(c.run(this), 0) << "op " << op;
    }
    // Another device is not counted; "always" keeps failing.
    ASSERT_TRUE(flash_->clearFaults());
    // Erase counts are cleared so the check at 416 sees only what follows.
    ASSERT_TRUE(flash_->control("erasecounts clear\n"));
    // The trailing 0 is the "always" form: every erase on mtd3 from the first on fails with EIO,
    // while the erase on mtd2 is neither failed nor counted.
    ASSERT_TRUE(flash_->failOp(FlashOp::Erase, 3, 1, EIO, 0));
    EXPECT_EQ(Erase(2, 0, kBlock), 0);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Erase(3, 0, kBlock), EIO);
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase), 0u) << "a failed erase erases nothing";
    // Bad commands are refused.
    EXPECT_FALSE(flash_->control("fail erase mtd99 1 EIO\n"));
    EXPECT_FALSE(flash_->control("fail frobnicate * 1 EIO\n"));
    EXPECT_FALSE(flash_->control("fail erase * 0 EIO\n"));
    EXPECT_TRUE(flash_->control("fail erase * 1 ETIMEDOUT\n"));
    EXPECT_NE(flash_->controlState().find("fail erase * 1 ETIMEDOUT 1 seen=0"), std::string::npos)
        << flash_->controlState();
}

TEST_F(EmulatorTest, CorruptReadsOnceOrAlways)
{
    std::string good = flash_->readFlash(kVendorBase + 100, 1);
    // Byte 100 of mtd3 is corrupted on the next read that covers it; a 50-byte read from 0 misses
    // it and comes back intact.
    ASSERT_TRUE(flash_->corruptRead(3, 100, 1));
    EXPECT_EQ(Read(3, 50, 0), flash_->readFlash(kVendorBase, 50)) << "does not cover it";
    std::string bad = Read(3, 8192, 0);
    // The corrupted byte is the bitwise complement of the flash byte, and the next read returns
    // the good value because the corruption was used up.
    EXPECT_EQ(bad[100], (char)~good[0]);
    EXPECT_EQ(Read(3, 8192, 0)[100], good[0]) << "once only";
    EXPECT_EQ(flash_->readFlash(kVendorBase + 100, 1), good) << "flash untouched";

    // With -1, 0, 0 reads keep being corrupted: three 16-byte reads at offset 0 each differ in
    // their first byte, and each is logged as corrupted.
    ASSERT_TRUE(flash_->corruptRead(-1, 0, 0));
    for (int i = 0; i < 3; ++i) EXPECT_NE(Read(3, 16, 0)[0], flash_->readFlash(kVendorBase, 1)[0]);
    EXPECT_GE(CountLog("mtd3 read 0x00000000 0x10 ok corrupted"), 3);
}

TEST_F(EmulatorTest, PowerCutFreezesTheImage)
{
    ASSERT_EQ(Erase(3, 0, kBlock), 0);
    // The budget is in programmed bytes: 16384 for the first write, then 100 into the second.
    ASSERT_TRUE(flash_->powerCutAfter(16384 + 100));
    ASSERT_EQ(Pwrite(Dev(3), std::string(16384, '\0'), 0), 16384);
    // The second write fails with -EIO after 100 of its bytes were programmed; the rest stays 0xFF
    // from the erase at 443.
    EXPECT_EQ(Pwrite(Dev(3), std::string(16384, '\0'), 16384), -EIO);
    // 100 bytes of the second write were programmed, nothing after them.
    std::string img = flash_->readFlash(kVendorBase + 16384, 16384);
    EXPECT_EQ(img.substr(0, 100), std::string(100, '\0'));
    EXPECT_EQ(img.substr(100), std::string(16384 - 100, '\xFF'));
    // Everything after fails.
    std::string s;
    // After the cut every operation on any device fails with EIO, the image keeps the zeros
    // already written, and "power cut" is logged once.
    EXPECT_EQ(Pread(Dev(3), &s, 16, 0), -EIO);
    EXPECT_EQ(Erase(3, 0, kBlock), EIO);
    EXPECT_EQ(Pwrite(Dev(1), "x", 0), -EIO);
    mtd_info_user info;
    EXPECT_EQ(Ioctl(Dev(1), MEMGETINFO, &info), EIO);
    EXPECT_EQ(flash_->readFlash(kVendorBase, 4), std::string(4, '\0'));
    EXPECT_EQ(CountLog("power cut"), 1);
    // Power back: the flash holds what was programmed.
    ASSERT_TRUE(flash_->powerOn());
    // Reading from 16384 + 99 gives the last programmed zero, then 15 erased bytes.
    EXPECT_EQ(Read(3, 16, 16384 + 99), std::string(1, '\0') + std::string(15, '\xFF'));
}

TEST_F(EmulatorTest, RestartKeepsTheImageAndResetsTheRest)
{
    ASSERT_EQ(Erase(3, 0, kBlock), 0);
    ASSERT_EQ(Pwrite(Dev(3), "kept", 0), 4);
    MTD_PART_RANGE r{kVendorBase, 2 * kBlock};
    ASSERT_EQ(Ioctl(Dev(3), MEMSETPARTRANGE, &r), 0);
    // A cut is armed and a range set before the restart; afterwards the image keeps "kept", mtd3
    // is back to its full window, erase counts read zero and no "power" line is logged.
    ASSERT_TRUE(flash_->powerCutAfter(0));
    ASSERT_TRUE(flash_->restart()) << flash_->error();
    EXPECT_EQ(Read(3, 4, 0), "kept");
    mtd_info_user info;
    ASSERT_EQ(Ioctl(Dev(3), MEMGETINFO, &info), 0);
    EXPECT_EQ(info.size, kVendorSize);
    EXPECT_EQ(flash_->eraseCountAt(kVendorBase), 0u);
    EXPECT_EQ(CountLog("power"), 0);
}

TEST_F(EmulatorTest, OpLogRecordsEachOperation)
{
    ASSERT_TRUE(flash_->clearOpLog());
    ASSERT_EQ(Erase(4, 0, kBlock), 0);
    ASSERT_EQ(Pwrite(Dev(4), "abc", 5), 3);
    // Each helper opens the device in the mode it needs, rw for the ioctl and w for the write, so
    // every operation sits between its own open and close lines.
    std::vector<std::string> want = {
        "mtd4 open rw ok", "mtd4 erase 0x00000000 0x00010000 ok", "mtd4 close",
        "mtd4 open w ok",  "mtd4 write 0x00000005 0x3 ok",        "mtd4 close",
    };
    EXPECT_EQ(flash_->opLog(), want);
    // With the op log off nothing more is logged, yet erases are still counted: block 0xFE,
    // RedBoot Config's at 0xF8FE0000, shows two among the 256 block counters of the 16 MiB chip.
    ASSERT_TRUE(flash_->control("oplog off\n"));
    ASSERT_EQ(Erase(4, 0, kBlock), 0);
    EXPECT_EQ(flash_->opLog().size(), want.size());
    std::vector<uint32_t> counts = flash_->eraseCounts();
    ASSERT_EQ(counts.size(), 256u);
    EXPECT_EQ(counts[0xFE], 2u);  // RedBoot Config's block
    ASSERT_TRUE(flash_->control("erasecounts clear\n"));
    EXPECT_EQ(flash_->eraseCounts()[0xFE], 0u);
}

TEST_F(EmulatorTest, StandardToolsWorkOnTheDevices)
{
    // dd as the backup and restore run it: whole device out, back in after an erase.
    std::string backup = flash_->mountDir() + "/../backup.bin";
    // dd reads mtd0 out in 16 KiB chunks, and the file must equal the 0x40000 bytes at 0xF8000000;
    // after an erase it is written back in 128 KiB chunks.
    std::string cmd = "/bin/dd if=\"" + Dev(0) + "\" of=\"" + backup + "\" bs=16384 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ifstream in(backup, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), flash_->readFlash(0xF8000000u, 0x40000));
    ASSERT_EQ(Erase(0, 0, 0x40000), 0);
    cmd = "/bin/dd if=\"" + backup + "\" of=\"" + Dev(0) + "\" bs=131072 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(flash_->readFlash(0xF8000000u, 0x40000), ss.str());
    unlink(backup.c_str());
}

TEST_F(EmulatorTest, ImageToolRefusesBadLayouts)
{
    struct Case {
        const char *what;
        void (*change)(testbed::FlashLayout *);
        const char *message;
    } cases[] = {
        {"name too long", [](testbed::FlashLayout *l) { l->parts[0].name = "seventeen chars!!"; },
         "bad value for name"},
        {"device off the blocks", [](testbed::FlashLayout *l) { l->parts[1].base += 0x100; },
         "not erase-block aligned"},
        {"outside the chip", [](testbed::FlashLayout *l) { l->parts[3].size = 0x01000000; }, "outside the chip"},
        {"same device twice",
         [](testbed::FlashLayout *l) {
             l->parts[0].mtd = 1;
             l->parts[1].mtd = 1;
         },
         "two partitions on mtd1"},
        {"content larger than the partition",
         [](testbed::FlashLayout *l) { l->parts[4].content = std::string(0x10001, 'x'); }, "larger than the partition"},
    };
    // Each case starts from a fresh raw-flash layout and changes one thing, so the error must come
    // from that change.
    for (const Case &c : cases) {
        testbed::FlashLayout l = testbed::FlashLayout::RawFlash();
        c.change(&l);
        // An emulator built straight from the bad layout reports ok() false and puts the reason in
        // error().
        testbed::FlashEmulator bad(l);
        EXPECT_FALSE(bad.ok()) << c.what;
        EXPECT_NE(bad.error().find(c.message), std::string::npos) << c.what << ": " << bad.error();
    }
}

TEST_F(EmulatorTest, NothingStaysAfterDestruction)
{
    std::string dir = flash_->mountDir();
    ASSERT_EQ(Erase(3, 0, kBlock), 0);
    // stop is checked before the reset; once the emulator is destroyed its mount folder is gone
    // and no longer listed in /proc/self/mounts.
    EXPECT_TRUE(flash_->stop()) << "the emulator ends cleanly and unmounts itself";
    flash_.reset();
    struct stat st;
    EXPECT_NE(stat(dir.c_str(), &st), 0);
    std::ifstream mounts("/proc/self/mounts");
    std::stringstream ss;
    ss << mounts.rdbuf();
    EXPECT_EQ(ss.str().find(dir), std::string::npos);
}

}  // namespace

namespace {

// The timing model: what the chip did, and its time with the fast and the
// slow figures (NOR defaults: 0.5 to 1 s a block, 1 to 0.3 MB/s; reads free
// unless the layout prices them).
TEST_F(EmulatorTest, TimingModelCountsTheChipsWork)
{
    testbed::FlashStats st = flash_->stats();
    ASSERT_TRUE(st.ok);
    EXPECT_EQ(st.erases, 0u);
    EXPECT_EQ(st.chipSlow, 0);

    // Two erases at 0.5 or 1 s and 3000 bytes at 1 or 0.3 MB/s: fast 2 x 0.5 + 0.003 = 1.003 s,
    // slow 2 x 1.0 + 0.01 = 2.01 s; NOR counts no pages, and the 5000-byte read adds bytes but no
    // time.
    ASSERT_EQ(Erase(3, 0, 2 * kBlock), 0);
    ASSERT_EQ(Pwrite(Dev(3), std::string(3000, '\x12'), 0), 3000);
    Read(3, 5000, 100);
    st = flash_->stats();
    EXPECT_EQ(st.erases, 2u);
    EXPECT_EQ(st.bytesProgrammed, 3000u);
    EXPECT_EQ(st.pagesProgrammed, 0u);
    EXPECT_EQ(st.bytesRead, 5000u);
    EXPECT_NEAR(st.chipFast, 2 * 0.5 + 3000 / 1e6, 1e-3);
    EXPECT_NEAR(st.chipSlow, 2 * 1.0 + 3000 / 0.3e6, 1e-3);
    // Refused requests cost nothing.
    ASSERT_EQ(Erase(3, 0x1000, kBlock), EINVAL);
    ASSERT_TRUE(flash_->failOp(FlashOp::Write, 3, 1, EIO));
    EXPECT_LT(Pwrite(Dev(3), std::string(16, '\0'), 0), 0);
    EXPECT_EQ(flash_->stats().erases, 2u);
    EXPECT_EQ(flash_->stats().bytesProgrammed, 3000u);

    // A FIS-entry rewrite: an erase of the directory's block and its bytes
    // programmed again.
    MTD_FIS_UPDATE u;
    ORVAMTDInitFISUpdate(&u, "vendor", kVendorBase, kVendorSize, 0x1000);
    // Stats are cleared just before the request, so only the directory rewrite is measured.
    ASSERT_TRUE(flash_->clearStats());
    ASSERT_EQ(Ioctl(Dev(5), MEMSETFISENTRY, &u), 0);
    // The bytes programmed must equal the bytes of the rewritten block that differ from 0xFF.
    const std::string dir = flash_->readFlash(0xF8FF0000u, kBlock);
    st = flash_->stats();
    EXPECT_EQ(st.erases, 1u);
    EXPECT_EQ(st.bytesProgrammed,
              static_cast<uint64_t>(std::count_if(dir.begin(), dir.end(), [](char c) { return c != '\xFF'; })));
}

TEST_F(EmulatorTest, TimingFiguresFromTheLayout)
{
    testbed::FlashLayout l = testbed::FlashLayout::RawFlash();
    // "a:b" sets a fast and a slow figure and one value serves both: 1000 bytes at 2 us add 2 ms
    // to each total, and 4000 reads at 1 or 2 ns add 4 or 8 us.
    l.eraseTime = "10ms:20ms";
    l.programTime = "2us";
    l.readTime = "1ns:2ns";
    Start(l);
    ASSERT_EQ(Erase(3, 0, kBlock), 0);
    ASSERT_EQ(Pwrite(Dev(3), std::string(1000, '\x12'), 0), 1000);
    Read(3, 4000, 0);
    const testbed::FlashStats st = flash_->stats();
    EXPECT_NEAR(st.chipFast, 0.010 + 1000 * 2e-6 + 4000 * 1e-9, 1e-6);
    EXPECT_NEAR(st.chipSlow, 0.020 + 1000 * 2e-6 + 4000 * 2e-9, 1e-6);
}

// NAND defaults: 2 to 3 ms a block, 0.2 to 0.5 ms a page.
TEST_F(EmulatorTest, TimingModelOfNandCountsPages)
{
    // The NAND erase block is 128 KiB; 4096 bytes are two 2 KiB pages, so fast is 0.002 + 2 x
    // 0.0002 = 0.0024 s and slow 0.003 + 2 x 0.0005 = 0.004 s.
    Start(testbed::FlashLayout::UbiNand());
    ASSERT_EQ(Erase(3, 0, 128u << 10), 0);
    ASSERT_EQ(Pwrite(Dev(3), std::string(4096, '\x12'), 0), 4096);
    const testbed::FlashStats st = flash_->stats();
    EXPECT_EQ(st.erases, 1u);
    EXPECT_EQ(st.pagesProgrammed, 2u);
    EXPECT_EQ(st.bytesProgrammed, 4096u);
    EXPECT_NEAR(st.chipFast, 0.002 + 2 * 200e-6, 1e-6);
    EXPECT_NEAR(st.chipSlow, 0.003 + 2 * 500e-6, 1e-6);
}

}  // namespace
