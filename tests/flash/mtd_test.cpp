// The MTD library against the flash emulator.
#include <endian.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "flash/mtd.h"
#include "flash_test_util.h"
#include "private_namespace.h"

using flashtest::FlashTest;
using flashtest::Logged;
using flashtest::WasLogged;
using flashtest::WasLoggedAt;
using testbed::FlashOp;

namespace {

// zImage is mtd1: its window's base and size in the raw-flash layout.
constexpr uint32_t kZImageBase = 0xF8040000u;
constexpr uint32_t kZImageSize = 0x00200000u;
constexpr uint32_t kBlock = 0x10000u;

class MtdTest : public FlashTest {
public:
    // A folder and a plain file that are not MTD devices.
    void MakeNonDevices()
    {
        // tmp_ is optional so the folder exists only in tests that call this; 300 bytes are one
        // 256-byte record plus 44 bytes of another.
        tmp_.emplace("mtdtest");
        ASSERT_FALSE(tmp_->path().empty());
        tmpDir_ = tmp_->path();
        plainFile_ = *tmp_ / "plain";
        // One record and part of another, no end record.
        ASSERT_TRUE(tmp_->write("plain", std::string(300, 'A')));
    }
    std::optional<testbed::TempDir> tmp_;
    std::string tmpDir_, plainFile_;
};

// ------------------------------------------------------------- device info

TEST_F(MtdTest, DeviceInfoReportsTheWindowAndClosesTheDevice)
{
    mtd_info_user info;
    ASSERT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, kZImageSize);
    EXPECT_EQ(info.erasesize, kBlock);
    EXPECT_EQ(info.type, MTD_NORFLASH);
    std::vector<std::string> log = flash_->opLog();
    // Three op-log lines: the read-only open, the info request and the close; an empty Logged()
    // means the library logged nothing on success.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0], "mtd1 open r ok");
    EXPECT_EQ(log[2], "mtd1 close");
    EXPECT_TRUE(Logged().empty());
}

TEST_F(MtdTest, DeviceInfoClearsTheWholeBufferAndRefusesShortOnes)
{
    unsigned char buf[40];
    memset(buf, 0xAA, sizeof buf);
    // mtd_info_user is 32 bytes, so 31 is refused with "parameter error" before any open, and the
    // buffer keeps its 0xAA fill.
    EXPECT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), buf, 31), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetDeviceInfo", ": parameter error"));
    EXPECT_EQ(buf[0], 0xAA) << "a refused call leaves the buffer alone";
    EXPECT_EQ(CountLog("mtd1 open"), 0);

    ASSERT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), buf, 40), 0);
    // With 40 bytes the call also clears the bytes after the 32-byte record: 32 to 39 read zero
    // where they held 0xAA.
    for (int i = 32; i < 40; ++i) EXPECT_EQ(buf[i], 0) << "byte " << i;
    EXPECT_EQ(ORVAMTDGetDeviceInfo(nullptr, buf, 40), -1);
    EXPECT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), nullptr, 40), -1);
}

TEST_F(MtdTest, DeviceInfoFailures)
{
    MakeNonDevices();
    mtd_info_user info;
    // errno 2 (ENOENT) comes from open; a plain file and a folder open, but the info request fails
    // with 25 (ENOTTY).
    EXPECT_EQ(ORVAMTDGetDeviceInfo((tmpDir_ + "/missing").c_str(), &info, sizeof info), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetDeviceInfo", ": fail to open mtd device, errno = 2"));
    for (const std::string &path : {plainFile_, tmpDir_}) {
        flashtest::ClearLogged();
        EXPECT_EQ(ORVAMTDGetDeviceInfo(path.c_str(), &info, sizeof info), -1) << path;
        EXPECT_TRUE(WasLoggedAt("ORVAMTDGetDeviceInfo", ": fail to get mtd size, errno = 25")) << path;
    }
    // The injected EIO on the info request is logged as errno 5, and the device is still closed
    // exactly once.
    ASSERT_TRUE(flash_->failOp(FlashOp::GetInfo, 1, 1, EIO));
    EXPECT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetDeviceInfo", ": fail to get mtd size, errno = 5"));
    EXPECT_EQ(CountLog("mtd1 close"), 1);
}

// ------------------------------------------------------------ FIS directory

TEST_F(MtdTest, CountingThenCopyingReadsTheDirectory)
{
    int32_t used = -1;
    // With no buffer and size 0 the call only counts: 6 records, with used set to 6 x 256 bytes,
    // which then sizes the copying call.
    ASSERT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &used), 6);
    EXPECT_EQ(used, 6 * 256);

    std::vector<FIS_DIR_ENTRY> dir(6);
    int32_t used2 = -1;
    ASSERT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), used, &used2), 6);
    EXPECT_EQ(used2, used);
    std::string raw = flash_->readFlash(0xF8FF0000u, 6 * 256);
    // The copy equals the raw bytes at the directory's base 0xF8FF0000, so words arrive in the
    // device's order.
    EXPECT_EQ(memcmp(dir.data(), raw.data(), raw.size()), 0);
    EXPECT_STREQ(dir[1].name, "zImage");
    EXPECT_EQ(dir[1].flashBase, kZImageBase);  // native order: no swapping
    EXPECT_EQ(dir[1].size, kZImageSize);
    EXPECT_EQ(dir[1].dataLength, 0x180000u);
    EXPECT_STREQ(dir[5].name, "FIS Directory");
    // Each of the two calls opens and closes mtd5 once.
    EXPECT_EQ(CountLog("mtd5 open r ok"), 2);
    EXPECT_EQ(CountLog("mtd5 close"), 2);
}

TEST_F(MtdTest, CopyingNeedsRoomForEveryRecord)
{
    // N x 256 - 1 bytes: the last record does not fit, and nothing is
    // written past the buffer (the sanitizer would see it).
    std::vector<FIS_DIR_ENTRY> dir(6);
    int32_t used = -1;
    // 1535 bytes hold five whole records, so the copy fails with "not enough memory", writes
    // nothing past the buffer and still closes the device.
    EXPECT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), 6 * 256 - 1, &used), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", ": not enough memory"));
    EXPECT_EQ(CountLog("mtd5 close"), 1);

    // A larger buffer is fine; only the records found are copied.
    std::vector<FIS_DIR_ENTRY> big(8);
    memset(big.data(), 0x5A, big.size() * sizeof(FIS_DIR_ENTRY));
    // With room for 8 records only 6 are copied and used stays 6 x 256; big[6] keeps its 0x5A
    // fill.
    EXPECT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), big.data(), 8 * 256, &used), 6);
    EXPECT_EQ(used, 6 * 256);
    EXPECT_EQ((unsigned char)big[6].name[0], 0x5A);
}

TEST_F(MtdTest, PartitionInfoParameterErrors)
{
    FIS_DIR_ENTRY one;
    int32_t used = 0;
    struct Case {
        const char *what;
        const char *dev;
        FIS_DIR_ENTRY *buf;
        int32_t size;
        int32_t *used;
    } cases[] = {
        {"no device", nullptr, nullptr, 0, &used},
        {"no output for bytes used", "x", nullptr, 0, nullptr},
        {"counting with a size", "x", nullptr, 256, &used},
        {"copying into zero bytes", "x", &one, 0, &used},
        {"copying into a negative size", "x", &one, -256, &used},
    };
    std::string dev = Dev(5);
    for (const Case &c : cases) {
        flashtest::ClearLogged();
        // Each case is refused before any open: a device and a used pointer are needed, counting
        // needs size 0, and copying needs a size above 0.
        EXPECT_EQ(ORVAMTDGetPartitionInfo(c.dev ? dev.c_str() : nullptr, c.buf, c.size, c.used), -1) << c.what;
        EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", ": parameter error")) << c.what;
    }
    EXPECT_EQ(CountLog("mtd5 open"), 0);
}

TEST_F(MtdTest, ErasedFirstRecordMeansAnEmptyDirectory)
{
    // After the erase the first record is all 0xFF, which the call reads as an empty directory: 0
    // records and 0 bytes used.
    ASSERT_EQ(ORVAMTDErasePartition(Dev(5).c_str()), 0);
    int32_t used = -1;
    EXPECT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &used), 0);
    EXPECT_EQ(used, 0);
}

TEST_F(MtdTest, DirectoryWithoutEndRecordFailsWithoutOverrun)
{
    // Every record of the partition used, names without a terminating zero.
    ASSERT_TRUE(flash_->writeFlash(0xF8FF0000u, std::string(0x10000, 'N')));
    int32_t used = -1;
    // With no end record anywhere in the 64 KiB block the call reports a read failure with errno
    // 0; copying into room for all 256 records fails the same way.
    EXPECT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &used), -1);
    std::string msg = ": failed to read from " + Dev(5) + "(errno = 0)";
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", msg));
    // Copying with room for every record: still the read failure.
    std::vector<FIS_DIR_ENTRY> dir(256);
    flashtest::ClearLogged();
    EXPECT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), 256 * 256, &used), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", msg));
    EXPECT_EQ(CountLog("mtd5 close"), 2);
}

TEST_F(MtdTest, UnterminatedNamesAreCopiedAsTheyAre)
{
    testbed::FlashLayout l = testbed::FlashLayout::RawFlash();
    // At 16 characters the name fills its field with no zero byte; the copy keeps all 16 bytes and
    // the base after it is read correctly.
    l.find("vendor")->name = "vendor-partition";  // 16 characters, no zero byte
    Start(l);
    std::vector<FIS_DIR_ENTRY> dir(6);
    int32_t used = -1;
    ASSERT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), 6 * 256, &used), 6);
    EXPECT_EQ(memcmp(dir[3].name, "vendor-partition", 16), 0);
    EXPECT_EQ(dir[3].flashBase, 0xF8C40000u);
}

TEST_F(MtdTest, PartitionInfoOnThingsThatAreNotDevices)
{
    MakeNonDevices();
    int32_t used = -1;
    // A plain file's 300 bytes run out before an end record (errno 0); a folder's read fails with
    // 21 (EISDIR); a missing path fails at open with 2.
    EXPECT_EQ(ORVAMTDGetPartitionInfo(plainFile_.c_str(), nullptr, 0, &used), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", ": failed to read from " + plainFile_ + "(errno = 0)"));
    EXPECT_EQ(ORVAMTDGetPartitionInfo(tmpDir_.c_str(), nullptr, 0, &used), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", ": failed to read from " + tmpDir_ + "(errno = 21)"));
    EXPECT_EQ(ORVAMTDGetPartitionInfo((tmpDir_ + "/none").c_str(), nullptr, 0, &used), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", ": fail to open mtd device, errno = 2"));
    // The third read on mtd5 fails with EIO, and the call reports it with errno 5.
    ASSERT_TRUE(flash_->failOp(FlashOp::Read, 5, 3, EIO));
    EXPECT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), nullptr, 0, &used), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDGetPartitionInfo", ": failed to read from " + Dev(5) + "(errno = 5)"));
}

// -------------------------------------------------------------------- erase

TEST_F(MtdTest, EraseRangeBoundaries)
{
    struct Case {
        uint32_t start, length;
        bool accepted;
    } cases[] = {
        {kZImageSize, kBlock, false},               // start at the end
        {0, kZImageSize + kBlock, false},           // longer than the device
        {kZImageSize - kBlock, kBlock + 1, false},  // one byte past the end
        {0x10000, 0xFFFF0000u, false},              // would wrap in 32 bits
        {0, 0, false},                              // nothing to erase
        {kZImageSize - kBlock, kBlock, true},       // ends exactly at the end
        {0, kZImageSize, true},                     // the whole device
    };
    for (const Case &c : cases) {
        flashtest::ClearLogged();
        ASSERT_TRUE(flash_->clearOpLog());
        int rc = ORVAMTDErasePartitionRange(Dev(1).c_str(), c.start, c.length);
        char what[64];
        snprintf(what, sizeof what, "start 0x%X length 0x%X", c.start, c.length);
        if (c.accepted) {
            EXPECT_EQ(rc, 0) << what;
            char line[80];
            // An accepted range reaches the emulator unchanged as one erase line, such as "mtd1
            // erase 0x001F0000 0x00010000 ok", and reads back as 0xFF.
            snprintf(line, sizeof line, "mtd1 erase 0x%08X 0x%08X ok", c.start, c.length);
            EXPECT_EQ(CountLog(line), 1) << what;
            EXPECT_EQ(flash_->readFlash(kZImageBase + c.start, c.length), std::string(c.length, '\xFF')) << what;
        } else {
            EXPECT_EQ(rc, -1) << what;
            EXPECT_TRUE(WasLoggedAt("ORVAMTDErasePartitionRange", ": parameter error")) << what;
            EXPECT_EQ(CountLog("mtd1 erase"), 0) << what;
        }
        // Every case, refused or not, leaves opens and closes balanced.
        EXPECT_EQ(CountLog("mtd1 open"), CountLog("mtd1 close")) << what;
    }
}

TEST_F(MtdTest, EraseOnlyTouchesTheRange)
{
    std::string before = flash_->readFlash(kZImageBase, kZImageSize);
    // 0x80000 bytes at 0x80000 cover zImage blocks 8 to 15: blocks 7 (0x70000) and 16 (0x100000)
    // keep zero counts, 8 and 15 count one.
    ASSERT_EQ(ORVAMTDErasePartitionRange(Dev(1).c_str(), 0x80000, 0x80000), 0);
    std::string after = flash_->readFlash(kZImageBase, kZImageSize);
    EXPECT_EQ(after.substr(0, 0x80000), before.substr(0, 0x80000));
    EXPECT_EQ(after.substr(0x80000, 0x80000), std::string(0x80000, '\xFF'));
    EXPECT_EQ(after.substr(0x100000), before.substr(0x100000));
    EXPECT_EQ(flash_->eraseCountAt(kZImageBase + 0x70000), 0u);
    EXPECT_EQ(flash_->eraseCountAt(kZImageBase + 0x80000), 1u);
    EXPECT_EQ(flash_->eraseCountAt(kZImageBase + 0xF0000), 1u);
    EXPECT_EQ(flash_->eraseCountAt(kZImageBase + 0x100000), 0u);
}

TEST_F(MtdTest, EraseFailures)
{
    const std::string dev = Dev(1);
    // Unaligned: the device refuses it.
    EXPECT_EQ(ORVAMTDErasePartitionRange(dev.c_str(), 0x1000, kBlock), -1);
    EXPECT_TRUE(WasLogged("Could not erase MTD device: " + dev + ", errno = 22\n"));

    flashtest::ClearLogged();
    ASSERT_TRUE(flash_->failOp(FlashOp::Erase, 1, 1, EIO));
    EXPECT_EQ(ORVAMTDErasePartition(dev.c_str()), -1);
    EXPECT_TRUE(WasLogged("Could not erase MTD device: " + dev + ", errno = 5\n"));

    flashtest::ClearLogged();
    // An ENODEV on the info request is logged as 19, then an EACCES at open as 13.
    ASSERT_TRUE(flash_->failOp(FlashOp::GetInfo, 1, 1, ENODEV));
    EXPECT_EQ(ORVAMTDErasePartitionRange(dev.c_str(), 0, kBlock), -1);
    EXPECT_TRUE(
        WasLoggedAt("ORVAMTDErasePartitionRange", ": Could not get MTD device info for " + dev + ", errno = 19"));

    flashtest::ClearLogged();
    ASSERT_TRUE(flash_->failOp(FlashOp::Open, 1, 1, EACCES));
    EXPECT_EQ(ORVAMTDErasePartition(dev.c_str()), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDErasePartition", ": fail to open mtd device " + dev + ", errno = 13"));
    EXPECT_EQ(ORVAMTDErasePartition(nullptr), -1);
    EXPECT_EQ(ORVAMTDErasePartitionRange(nullptr, 0, kBlock), -1);
    // Only successful opens are counted, and each has a matching close.
    EXPECT_EQ(CountLog("mtd1 open rw ok"), CountLog("mtd1 close"));
}

TEST_F(MtdTest, EraseOnNonDevices)
{
    MakeNonDevices();
    // The expected errnos are 21 (EISDIR) for the folder and 25 (ENOTTY) for the plain file.
    for (const std::string &path : {plainFile_, tmpDir_}) {
        flashtest::ClearLogged();
        EXPECT_EQ(ORVAMTDErasePartition(path.c_str()), -1) << path;
        // A folder cannot be opened for writing; a plain file has no MEMGETINFO.
        bool isDir = path == tmpDir_;
        EXPECT_TRUE(isDir ? WasLoggedAt("ORVAMTDErasePartition", ": fail to open mtd device " + path + ", errno = 21")
                          : WasLoggedAt("ORVAMTDErasePartition",
                                        ": Could not get MTD device info for " + path + ", errno = 25"))
            << path;
    }
}

TEST_F(MtdTest, ErasePartitionErasesTheWholeDeviceInOneRequest)
{
    ASSERT_EQ(ORVAMTDErasePartition(Dev(2).c_str()), 0);
    // The whole 0xA00000-byte device is erased in one request, while zImage's last block and
    // vendor's first keep zero counts.
    EXPECT_EQ(CountLog("mtd2 erase 0x00000000 0x00A00000 ok"), 1);
    EXPECT_EQ(CountLog("mtd2 erase"), 1);
    EXPECT_EQ(flash_->readFlash(0xF8240000u, 0xA00000), std::string(0xA00000, '\xFF'));
    EXPECT_EQ(flash_->eraseCountAt(0xF8230000u), 0u);  // zImage's last block
    EXPECT_EQ(flash_->eraseCountAt(0xF8C40000u), 0u);  // vendor's first
}

// ------------------------------------------------------------------ locking

TEST_F(MtdTest, LockOneLocksAnyOtherValueUnlocks)
{
    const std::string dev = Dev(3);
    // Locking with 1 covers mtd3's whole 0x3A0000 window, so the erase then fails with 30 (EROFS);
    // the value 2 unlocks the same range.
    ASSERT_EQ(ORVAMTDILock(dev.c_str(), 1), 0);
    EXPECT_EQ(CountLog("mtd3 lock 0x00000000 0x003A0000 ok"), 1);
    EXPECT_EQ(ORVAMTDErasePartition(dev.c_str()), -1);
    EXPECT_TRUE(WasLogged("Could not erase MTD device: " + dev + ", errno = 30\n"));

    ASSERT_EQ(ORVAMTDILock(dev.c_str(), 2), 0);
    EXPECT_EQ(CountLog("mtd3 unlock 0x00000000 0x003A0000 ok"), 1);
    EXPECT_EQ(ORVAMTDErasePartition(dev.c_str()), 0);

    ASSERT_EQ(ORVAMTDILock(dev.c_str(), 1), 0);
    // ORVAMTDUnlock also unlocks, so two unlock lines are logged in all.
    ASSERT_EQ(ORVAMTDUnlock(dev.c_str()), 0);
    EXPECT_EQ(CountLog("mtd3 unlock"), 2);
    EXPECT_EQ(ORVAMTDErasePartition(dev.c_str()), 0);
}

TEST_F(MtdTest, LockFailures)
{
    const std::string dev = Dev(3);
    // A failed unlock is logged with the shared lock/unlock message and errno 1 (EPERM).
    ASSERT_TRUE(flash_->failOp(FlashOp::Unlock, 3, 1, EPERM));
    EXPECT_EQ(ORVAMTDUnlock(dev.c_str()), -1);
    EXPECT_TRUE(WasLogged("Could not lock/unlock MTD device: " + dev + ", errno = 1\n"));
    // A failed info request ends the lock call before any lock request reaches the device.
    ASSERT_TRUE(flash_->failOp(FlashOp::GetInfo, 3, 1, EIO));
    EXPECT_EQ(ORVAMTDILock(dev.c_str(), 1), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDILock", ": Could not get MTD device info for " + dev + ", errno = 5"));
    EXPECT_EQ(CountLog("mtd3 lock"), 0);
    EXPECT_EQ(ORVAMTDILock(nullptr, 0), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDILock", ": parameter error"));
}

// -------------------------------------------------------- driver requests

TEST_F(MtdTest, NewRangeAndFisEntryShowInFreshQueries)
{
    // zImage takes two blocks from rd.gz, as a rebalanced plan does.
    const uint32_t newSize = kZImageSize + 2 * kBlock;
    // mtd1 grows to 0x220000 and mtd2 starts two blocks later, at 0xF8260000 with 0x9E0000 bytes,
    // so the two ranges stay adjacent.
    ASSERT_EQ(ORVAMTDModifyPartitionSize(Dev(1).c_str(), kZImageBase, newSize), 0);
    ASSERT_EQ(ORVAMTDModifyPartitionSize(Dev(2).c_str(), 0xF8240000u + 2 * kBlock, 0xA00000 - 2 * kBlock), 0);
    mtd_info_user info;
    ASSERT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, newSize);

    // Erase and write land in the new range.
    ASSERT_EQ(ORVAMTDErasePartition(Dev(1).c_str()), 0);
    // The erase reaches the two blocks past the old end, and the write at newSize - 4 lands at
    // 0xF825FFFC.
    EXPECT_EQ(flash_->readFlash(kZImageBase + kZImageSize, 2 * kBlock), std::string(2 * kBlock, '\xFF'));
    ASSERT_EQ(Pwrite(Dev(1), "tail", newSize - 4), 4);
    EXPECT_EQ(flash_->readFlash(kZImageBase + newSize - 4, 4), "tail");

    MTD_FIS_UPDATE upd;
    ORVAMTDInitFISUpdate(&upd, "zImage", kZImageBase, newSize, 0x1F0000);
    // The range change does not touch the directory: only the entries rewritten here change in the
    // fresh query, while the others keep their values.
    ASSERT_EQ(ORVAMTDModifyFISEntry(Dev(5).c_str(), &upd), 0);
    ORVAMTDInitFISUpdate(&upd, "rd.gz", 0xF8240000u + 2 * kBlock, 0xA00000 - 2 * kBlock, 0x123);
    ASSERT_EQ(ORVAMTDModifyFISEntry(Dev(5).c_str(), &upd), 0);

    std::vector<FIS_DIR_ENTRY> dir(6);
    int32_t used;
    ASSERT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), 6 * 256, &used), 6);
    EXPECT_EQ(dir[1].flashBase, kZImageBase);
    EXPECT_EQ(dir[1].size, newSize);
    EXPECT_EQ(dir[1].dataLength, 0x1F0000u);
    EXPECT_EQ(dir[2].flashBase, 0xF8260000u);
    EXPECT_EQ(dir[2].size, 0xA00000u - 2 * kBlock);
    EXPECT_EQ(dir[2].dataLength, 0x123u);
    EXPECT_EQ(dir[3].flashBase, 0xF8C40000u);  // the others keep their values
    EXPECT_EQ(dir[0].dataLength, 0x30000u);
    // None of these calls logged anything.
    EXPECT_TRUE(Logged().empty());
}

TEST_F(MtdTest, FisUpdateNameIsCutTo15Characters)
{
    MTD_FIS_UPDATE upd;
    // The 0x77 fill shows the whole 16-byte name is set: a longer name is cut to 15 characters and
    // a zero, a short one is zero-filled to the end.
    memset(&upd, 0x77, sizeof upd);
    ORVAMTDInitFISUpdate(&upd, "RedBoot Config and more", 1, 2, 3);
    EXPECT_EQ(std::string(upd.name), "RedBoot Config ");
    EXPECT_EQ(upd.name[15], '\0');
    ORVAMTDInitFISUpdate(&upd, "zImage", 1, 2, 3);
    for (int i = 6; i < 16; ++i) EXPECT_EQ(upd.name[i], '\0') << i;
    ORVAMTDInitFISUpdate(&upd, "0123456789abcdef", 1, 2, 3);  // exactly 16
    EXPECT_EQ(std::string(upd.name), "0123456789abcde");

    // A record whose name fills all 16 bytes goes out with its last byte zero.
    memcpy(upd.name, "RedBoot Configxx", 16);
    // The logged name is "RedBoot Configx", which matches no entry, so the call returns -1.
    EXPECT_EQ(ORVAMTDModifyFISEntry(Dev(5).c_str(), &upd), -1);
    EXPECT_EQ(CountLog("mtd5 fis \"RedBoot Configx\" "), 1);
}

TEST_F(MtdTest, DriverRequestFailures)
{
    const std::string dev1 = Dev(1), dev5 = Dev(5);
    // Device -1 and a trailing 0 make every range request fail with EPERM; the same form follows
    // for FIS requests.
    ASSERT_TRUE(flash_->failOp(FlashOp::Range, -1, 1, EPERM, 0));
    EXPECT_EQ(ORVAMTDModifyPartitionSize(dev1.c_str(), kZImageBase, kZImageSize), -1);
    EXPECT_TRUE(WasLogged("Failed to set the mtd info of " + dev1 + " by ioctl, errno = 1\n"));

    ASSERT_TRUE(flash_->failOp(FlashOp::Fis, -1, 1, EPERM, 0));
    MTD_FIS_UPDATE upd;
    ORVAMTDInitFISUpdate(&upd, "zImage", kZImageBase, kZImageSize, 1);
    EXPECT_EQ(ORVAMTDModifyFISEntry(dev5.c_str(), &upd), -1);
    EXPECT_TRUE(WasLogged("ORVAMTDModifyFISEntry: Failed to set the mtd info of " + dev5 + " by ioctl, errno = 1\n"));
    // With faults cleared, the next refusals come from the emulator's own checks: EINVAL for the
    // 0x100 offset and ENOENT for "kernel".
    ASSERT_TRUE(flash_->clearFaults());

    // The driver's own refusals: a range off the erase blocks, an unknown name.
    flashtest::ClearLogged();
    EXPECT_EQ(ORVAMTDModifyPartitionSize(dev1.c_str(), kZImageBase + 0x100, kZImageSize), -1);
    EXPECT_TRUE(WasLogged("Failed to set the mtd info of " + dev1 + " by ioctl, errno = 22\n"));
    ORVAMTDInitFISUpdate(&upd, "kernel", kZImageBase, kZImageSize, 1);
    EXPECT_EQ(ORVAMTDModifyFISEntry(dev5.c_str(), &upd), -1);
    EXPECT_TRUE(WasLogged("ORVAMTDModifyFISEntry: Failed to set the mtd info of " + dev5 + " by ioctl, errno = 2\n"));

    flashtest::ClearLogged();
    EXPECT_EQ(ORVAMTDModifyFISEntry(dev5.c_str(), nullptr), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDModifyFISEntry", ": parameter error"));
    EXPECT_EQ(ORVAMTDModifyFISEntry(nullptr, &upd), -1);
    EXPECT_EQ(ORVAMTDModifyPartitionSize(nullptr, 0, 0), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDModifyPartitionSize", ": parameter error"));
    // An ENXIO at open is logged as errno 6.
    ASSERT_TRUE(flash_->failOp(FlashOp::Open, 1, 1, ENXIO));
    EXPECT_EQ(ORVAMTDModifyPartitionSize(dev1.c_str(), kZImageBase, kZImageSize), -1);
    EXPECT_TRUE(WasLoggedAt("ORVAMTDModifyPartitionSize", ": fail to open mtd device " + dev1 + ", errno = 6"));
    EXPECT_EQ(CountLog("mtd1 open rw ok"), CountLog("mtd1 close"));
    EXPECT_EQ(CountLog("mtd5 open rw ok"), CountLog("mtd5 close"));
}

TEST_F(MtdTest, BigEndianDeviceServesTargetOrderWords)
{
    // The device of the PowerPC appliance: FIS words big-endian, as the
    // target-built program reads and sends them without swapping.
    testbed::FlashLayout l = testbed::FlashLayout::RawFlash();
    l.byteOrder = "big";
    Start(l);
    std::vector<FIS_DIR_ENTRY> dir(6);
    int32_t used;
    ASSERT_EQ(ORVAMTDGetPartitionInfo(Dev(5).c_str(), dir.data(), 6 * 256, &used), 6);
    EXPECT_EQ(be32toh(dir[1].flashBase), kZImageBase);
    EXPECT_EQ(be32toh(dir[1].size), kZImageSize);

    MTD_FIS_UPDATE upd;
    // Every word is converted to big-endian before the call, and the emulator reads them back as
    // host values, so the library passes the words on without swapping.
    ORVAMTDInitFISUpdate(&upd, "zImage", htobe32(kZImageBase), htobe32(kZImageSize + kBlock), htobe32(77));
    ASSERT_EQ(ORVAMTDModifyFISEntry(Dev(5).c_str(), &upd), 0);
    std::optional<testbed::FisRecord> rec = flash_->fisEntry("zImage");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->size, kZImageSize + kBlock);
    EXPECT_EQ(rec->dataLength, 77u);
    // The range request works the same way: mtd1 then reports kZImageSize + kBlock = 0x210000.
    ASSERT_EQ(ORVAMTDModifyPartitionSize(Dev(1).c_str(), htobe32(kZImageBase), htobe32(kZImageSize + kBlock)), 0);
    mtd_info_user info;
    ASSERT_EQ(ORVAMTDGetDeviceInfo(Dev(1).c_str(), &info, sizeof info), 0);
    EXPECT_EQ(info.size, kZImageSize + kBlock);
}

}  // namespace
