// The boot-loader update inside the simulated appliance: "/proc/mtd" and
// "/proc/cmdline" as the test sets them, the loader's partition served by the
// flash emulator at the device the table names (mtd2), and the update run by
// uboot_probe with the run state of an update from /volume1/upd@te.
//
// mtd0 holds a copy of the new image, so an update that compared the package
// with device 0 instead of the loader's own partition would skip every case.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "run_checks.h"
#include "flash_emulator.h"
#include "package_builder.h"
#include "run_checks.h"
#include "test_data.h"

namespace {

using testbed::Padded;
using testbed::Pattern;

constexpr const char *kProbe = "/usr/local/bin/uboot_probe";
constexpr const char *kVolume = "/volume1";
constexpr const char *kBackupDir = "/volume1/orvab@ckup";
constexpr const char *kBackup = "/volume1/orvab@ckup/RedBoot.msys";
// The update's journal, which holds the loader's record as one of its parts.
constexpr const char *kJournal = "/volume1/orvab@ckup/update.journal";
constexpr const char *kLoaderLostText =
    "The boot loader could not be restored. Do not reboot the device; run the same update again.";
constexpr const char *kLoaderLost =
    "extramsg=\"The boot loader could not be restored. Do not reboot the device; run the same update again.\"\n";
constexpr int kUBootMtd = 2;
constexpr uint32_t kUBootBase = 0x50000;
constexpr uint32_t kUBootSize = 0x40000;
constexpr uint32_t kNewLength = 0x30000;  // 12 writes of 16 KiB
constexpr uint32_t kOldLength = 0x28000;
constexpr const char *kCmdline = "console=ttyS0,115200 root=/dev/md0 rw\n";

const std::string &NewImage()
{
    static const std::string image = Pattern(kNewLength, 11);
    return image;
}
const std::string &OldLoader()
{
    static const std::string loader = Pattern(kOldLength, 5);
    return loader;
}

// The USB appliance's chip with a new image in boot0 and the environment
// filled with zero bytes.
testbed::FlashLayout Layout(const std::string &ubootContent)
{
    testbed::FlashLayout l = testbed::FlashLayout::UsbLoader(ubootContent);
    l.find("boot0")->content = NewImage();
    l.find("u-boot-env")->contentSpec = "fill:0x00";
    return l;
}

size_t CountLines(const std::vector<std::string> &lines, const std::string &text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

struct Scene {
    std::string ubootContent = OldLoader();
    std::function<std::optional<std::string>(const testbed::FlashEmulator &)> procMtd =
        [](const testbed::FlashEmulator &f) { return f.procMtd(); };
    std::string cmdline = kCmdline;
    bool image = true;
    bool backupDir = true;
};

class UBootUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        if (std::string why = testbed::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (std::string why = testbed::FlashEmulator::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    }

    void Start(const Scene &s = {})
    {
        flash_ = std::make_unique<testbed::FlashEmulator>(Layout(s.ubootContent));
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        ASSERT_EQ(flash_->deviceCount(), 4);
        testbed::ApplianceConfig cfg;
        cfg.procMtd = s.procMtd(*flash_);
        cfg.procCmdline = s.cmdline;
        app_ = std::make_unique<testbed::Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(flash_->bindDevices(*app_));
        ASSERT_TRUE(app_->installProgram(testbed::BinDir() + "/ubootprobe/uboot_probe", kProbe));
        ASSERT_TRUE(app_->mkdirs(app_->updateDir()));
        if (s.backupDir) {
            ASSERT_TRUE(app_->mkdirs(kBackupDir));
        }
        if (s.image) Loader(NewImage());
        ASSERT_TRUE(flash_->clearOpLog());
    }

    // The package's loader image, listed in its checksum file.
    void Loader(const std::string &bytes)
    {
        ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/RedBoot.msys", bytes));
        testbed::PackageOptions opts;
        opts.files = {"RedBoot.msys"};
        opts.writeVersion = false;
        std::string error;
        ASSERT_TRUE(testbed::BuildPackage(app_->hostPath(app_->updateDir()), opts, &error, nullptr)) << error;
    }

    // Runs the update; returns its result, or 99 when the probe did not run.
    int Update(bool group = false)
    {
        run_ = testbed::RunInstalled(*app_, kProbe, {kVolume, app_->updateDir(), group ? "1" : "0"}, app_->updateDir(),
                                     120);
        EXPECT_TRUE(run_.error.empty()) << run_.error;
        EXPECT_EQ(run_.status, 0) << run_.stderrText;
        int rc = 99;
        if (std::sscanf(run_.stdoutText.c_str(), "rc %d", &rc) != 1) ADD_FAILURE() << run_.stdoutText;
        return rc;
    }

    std::string Partition() const { return flash_->readFlash(kUBootBase, kUBootSize); }
    std::string Message() const { return app_->readFile("/tmp/update.message").value_or(""); }
    std::string UpdateLog() const { return app_->readFile("/var/log/orvaupdate.log").value_or(""); }
    size_t Logged(const std::string &text) const { return CountLines(run_.syslog, text); }
    size_t Ops(const std::string &text) const { return CountLines(flash_->opLog(), text); }

    std::unique_ptr<testbed::FlashEmulator> flash_;
    std::unique_ptr<testbed::Appliance> app_;
    testbed::RunResult run_;
};

// Skips: nothing on the flash is read or written, nothing is backed up.
TEST_F(UBootUpdate, SkipFlagOnTheKernelCommandLine)
{
    Scene s;
    s.cmdline = "console=ttyS0,115200 skip_uboot_upd root=/dev/md0\n";
    ASSERT_NO_FATAL_FAILURE(Start(s));
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Logged("skip_uboot_upd Flag found, skipping uboot update"), 1u);
    EXPECT_EQ(flash_->opLog(), std::vector<std::string>{});
    EXPECT_FALSE(app_->exists(kBackup));
}

TEST_F(UBootUpdate, NoImageInThePackage)
{
    Scene s;
    s.image = false;
    ASSERT_NO_FATAL_FAILURE(Start(s));
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Logged("UpdateUBootWithOrvabootPresent("), 1u);
    EXPECT_EQ(Logged("file [RedBoot.msys] not included in the patch package, skipping uboot update"), 1u);
    EXPECT_EQ(flash_->opLog(), std::vector<std::string>{});
}

TEST_F(UBootUpdate, NoUBootRowInTheTable)
{
    Scene s;
    s.procMtd = [](const testbed::FlashEmulator &f) {
        std::string t = f.procMtd();
        const size_t at = t.find("mtd2:");
        return t.erase(at, t.find('\n', at) + 1 - at);
    };
    ASSERT_NO_FATAL_FAILURE(Start(s));
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Logged("FillupPatchInfoWithSpecifiedMTD("), 1u);
    EXPECT_EQ(Logged("u-boot not found in system MTD devices."), 1u);
    EXPECT_EQ(Logged("UpdateUBootWithOrvabootPresent("), 1u);
    EXPECT_EQ(Logged("Filling up the Patch info failed, skipping uBoot update."), 1u);
    EXPECT_EQ(flash_->opLog(), std::vector<std::string>{});
    EXPECT_EQ(Partition(), Padded(OldLoader(), kUBootSize));
}

TEST_F(UBootUpdate, NoMtdTable)
{
    Scene s;
    s.procMtd = [](const testbed::FlashEmulator &) { return std::nullopt; };
    ASSERT_NO_FATAL_FAILURE(Start(s));
    if (app_->exists("/proc/mtd")) GTEST_SKIP() << "this kernel's /proc/mtd shows through";
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Logged("fail to open /proc/mtd"), 1u);
    EXPECT_EQ(Logged("Filling up the Patch info failed, skipping uBoot update."), 1u);
    EXPECT_EQ(flash_->opLog(), std::vector<std::string>{});
}

// The partition already holds the image, the rest of it erased.
TEST_F(UBootUpdate, SameImageInThePartition)
{
    Scene s;
    s.ubootContent = NewImage();
    ASSERT_NO_FATAL_FAILURE(Start(s));
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Logged("Skipping RedBoot.msys due to the checksum matches"), 1u);
    EXPECT_EQ(Ops(" erase "), 0u);
    EXPECT_EQ(Ops(" write "), 0u);
    EXPECT_FALSE(app_->exists(kBackup));
}

TEST_F(UBootUpdate, UpdatedAfterABackupOfTheWholePartition)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Partition(), Padded(NewImage(), kUBootSize));
    EXPECT_EQ(app_->readFile(kBackup), Padded(OldLoader(), kUBootSize));
    EXPECT_EQ(Logged("(UpdMTDWithSpecifiedPatchInfo) Try to Erase MTD Partition(/dev/mtd2), [0/3]..."), 1u);
    EXPECT_EQ(Logged("(UpdMTDWithSpecifiedPatchInfo) Try to Write MTD Partition(/dev/mtd2), [0/3]..."), 1u);
    EXPECT_EQ(Logged("(UpdMTDWithSpecifiedPatchInfo) Try to Verify MTD Partition(/dev/mtd2), [0/3]..."), 1u);
    EXPECT_EQ(Logged("UpdMTDWithSpecifiedPatchInfo: Finish updating [u-boot]"), 1u);
    EXPECT_EQ(Logged("[1/3]"), 0u);
    // Nothing but the loader's partition was erased or written.
    EXPECT_EQ(Ops(" erase "), Ops("mtd2 erase "));
    EXPECT_EQ(Ops(" write "), Ops("mtd2 write "));
    EXPECT_EQ(Ops("mtd2 write "), kNewLength / 16384);
}

TEST_F(UBootUpdate, WriteFailsTwiceThenSucceeds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, 1, EIO, 2));
    EXPECT_EQ(Update(), 0);
    for (const char *n : {"[0/3]", "[1/3]", "[2/3]"})
        EXPECT_EQ(Logged(std::string("Try to Erase MTD Partition(/dev/mtd2), ") + n), 1u) << n;
    EXPECT_EQ(Logged("Finish updating [u-boot]"), 1u);
    EXPECT_EQ(Logged("rolling back"), 0u);
    EXPECT_EQ(Partition(), Padded(NewImage(), kUBootSize));
}

// Each attempt programs all but the last chunk before its write fails, so
// the partition holds most of the new loader when the backup goes back: only
// an erase before the restore gives the old loader back bit for bit.
TEST_F(UBootUpdate, ThreeFailedAttemptsRestoreTheOldLoader)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const uint64_t writes = kNewLength / 16384;
    for (uint64_t attempt = 1; attempt <= 3; ++attempt)
        ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, attempt * writes, EIO, 1));
    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Partition(), Padded(OldLoader(), kUBootSize));
    EXPECT_EQ(Logged("Try to Update [/dev/mtd2] 3 counts failed ..."), 1u);
    EXPECT_EQ(Logged("UpdateUBootWithOrvabootPresent("), 1u);
    EXPECT_EQ(Logged("fail to patch new binaries, rolling back!!"), 1u);
    EXPECT_EQ(Logged("fail to roll back uboot"), 0u);
    // Three attempts and the restore, each erasing the whole partition.
    EXPECT_EQ(flash_->eraseCountAt(kUBootBase), 4u);
    EXPECT_EQ(flash_->eraseCountAt(kUBootBase + kUBootSize - 1), 4u);
}

// Every write failing, the restore's too: the loader is neither old nor new,
// and the message file and the update log say so; the backup stays recorded
// as whole for the next run.
TEST_F(UBootUpdate, RestoreThatCannotBeCompleted)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, 1, EIO, 0));
    EXPECT_EQ(Update(), -1);
    EXPECT_EQ(Logged("fail to patch new binaries, rolling back!!"), 1u);
    EXPECT_EQ(Logged("Try to Update [/dev/mtd2] 3 counts failed ..."), 2u);
    EXPECT_EQ(Logged("fail to roll back uboot"), 1u);
    EXPECT_EQ(Message(), kLoaderLost);
    EXPECT_NE(UpdateLog().find(kLoaderLostText), std::string::npos) << UpdateLog();
    EXPECT_TRUE(app_->readFile(kBackup) == Padded(OldLoader(), kUBootSize));
    EXPECT_TRUE(testbed::JournalHas(*app_, "boot-loader"));
}

// The backup is read once more and compared with the partition before the
// first erase. The comparison with the package reads the partition first,
// dd second: both see the inverted byte, the check does not.
TEST_F(UBootUpdate, BackupThatReadsBackDifferently)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->corruptRead(kUBootMtd, 0x1234, 2));
    EXPECT_EQ(Update(), -1);
    EXPECT_EQ(Logged("Backup Target MTD failed."), 1u);
    EXPECT_EQ(Ops("corrupted"), 2u);
    EXPECT_EQ(Ops(" erase "), 0u);
    EXPECT_EQ(Ops(" write "), 0u);
    EXPECT_EQ(Partition(), Padded(OldLoader(), kUBootSize));
}

TEST_F(UBootUpdate, BackupThatCannotBeWritten)
{
    Scene s;
    s.backupDir = false;
    ASSERT_NO_FATAL_FAILURE(Start(s));
    EXPECT_EQ(Update(), -1);
    EXPECT_EQ(Logged("Backup Target MTD failed."), 1u);
    EXPECT_EQ(Ops(" erase "), 0u);
    EXPECT_EQ(Ops(" write "), 0u);
}

// A loader without a line of the package's checksum file that it matches
// is never written, whatever else the package holds: nothing is backed up,
// erased or written.
TEST_F(UBootUpdate, ImageWithoutALineItMatchesIsNeverWritten)
{
    const struct {
        const char *what;
        const char *command;
    } cases[] = {
        {"no checksum file", "rm checksum.orva"},
        {"no line of its name", "sed -i 's/RedBoot.msys/RedBoot.bin/' checksum.orva"},
        {"a line of other bytes", "printf x >> RedBoot.msys"},
        {"a second line that disagrees", "sed -n 's/^[0-9]*/1/p' checksum.orva >> checksum.orva"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_EQ(app_->shell("cd " + app_->updateDir() + " && " + c.command), 0);
        EXPECT_EQ(Update(), 0);
        EXPECT_EQ(Logged("Skipping RedBoot.msys: no line of checksum.orva that it matches"), 1u);
        EXPECT_EQ(Ops(" erase "), 0u);
        EXPECT_EQ(Ops(" write "), 0u);
        EXPECT_FALSE(app_->exists(kBackup));
        EXPECT_EQ(Partition(), Padded(OldLoader(), kUBootSize));
    }
}

// An image that cannot be written whole is not written at all: even a group
// update, which has no backup to put back, leaves the old loader in place.
TEST_F(UBootUpdate, ImageThatCannotBeWrittenWhole)
{
    for (const size_t length : {size_t{0}, size_t{kUBootSize + 1}}) {
        SCOPED_TRACE(length);
        ASSERT_NO_FATAL_FAILURE(Start());
        Loader(Pattern(length, 3));
        EXPECT_EQ(Update(true), 0);
        EXPECT_EQ(Logged("bytes does not fit [/dev/mtd2] of 262144 bytes, skipping uboot update"), 1u);
        EXPECT_EQ(Ops(" erase "), 0u);
        EXPECT_EQ(Ops(" write "), 0u);
        EXPECT_EQ(Partition(), Padded(OldLoader(), kUBootSize));
    }
}

// A group update makes no backup and so has nothing to restore: a loader
// that an attempt began to erase is then neither old nor new, and the update
// fails telling the user not to reboot. Attempts that never got to the erase
// leave the old loader, and the update is not a failure.
TEST_F(UBootUpdate, GroupUpdateWithoutBackup)
{
    struct Case {
        const char *what;
        testbed::FlashOp op;
        int result;
        bool oldLoader;
    } cases[] = {
        {"every write fails", testbed::FlashOp::Write, -1, false},
        {"every unlock fails", testbed::FlashOp::Unlock, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NO_FATAL_FAILURE(Start());
        ASSERT_TRUE(flash_->failOp(c.op, kUBootMtd, 1, EIO, 0));
        EXPECT_EQ(Update(true), c.result);
        EXPECT_FALSE(app_->exists(kBackup));
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-loader"));
        EXPECT_EQ(Logged("Try to Update [/dev/mtd2] 3 counts failed ..."), 1u);
        EXPECT_EQ(Logged("fail to patch new binaries, rolling back!!"), 1u);
        EXPECT_EQ(Partition() == Padded(OldLoader(), kUBootSize), c.oldLoader);
        EXPECT_EQ(Message(), c.result == 0 ? "" : kLoaderLost);
        EXPECT_EQ(UpdateLog().find(kLoaderLostText) != std::string::npos, c.result != 0) << UpdateLog();
    }
}

// The record marks the backup as whole while the loader may differ from it:
// a loader verified new keeps it (the update has not ended: the old loader
// goes back whenever the images do), a restore removes it.
TEST_F(UBootUpdate, BackupRecordLastsWhileTheLoaderMayBeBroken)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_EQ(Update(), 0);
    EXPECT_TRUE(testbed::JournalHas(*app_, "boot-loader"));
    EXPECT_FALSE(app_->exists(std::string(kJournal) + ".new"));
    EXPECT_TRUE(app_->readFile(kBackup) == Padded(OldLoader(), kUBootSize));
    EXPECT_EQ(Message(), "");
}

// A power cut halfway through the loader's write, then runs whose writes
// fail: the backup of the good loader is never taken again from the broken
// partition, each run tries to put it back first and says the loader is
// lost; once the flash works the loader is restored, then updated.
TEST_F(UBootUpdate, PowerCutThenRerunsKeepTheGoodBackup)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->powerCutAt(testbed::FlashOp::Write, kUBootMtd, 6));
    EXPECT_EQ(Update(), -1);
    ASSERT_TRUE(flash_->powerOn());
    ASSERT_TRUE(flash_->clearFaults());
    const std::string broken = Partition();
    ASSERT_NE(broken, Padded(OldLoader(), kUBootSize));
    ASSERT_NE(broken, Padded(NewImage(), kUBootSize));
    EXPECT_TRUE(testbed::JournalHas(*app_, "boot-loader"));

    for (int rerun = 0; rerun < 2; ++rerun) {
        SCOPED_TRACE(rerun);
        ASSERT_TRUE(app_->remove("/tmp/update.message"));
        ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, 1, EIO, 0));
        EXPECT_EQ(Update(), -1);
        EXPECT_EQ(Message(), kLoaderLost);
        EXPECT_TRUE(app_->readFile(kBackup) == Padded(OldLoader(), kUBootSize));
        EXPECT_TRUE(testbed::JournalHas(*app_, "boot-loader"));
        EXPECT_EQ(Logged("Backup Target MTD failed."), 0u);
        ASSERT_TRUE(flash_->clearFaults());
    }

    EXPECT_EQ(Update(), 0);
    EXPECT_EQ(Logged("the loader backup of an earlier run is recorded: restoring it first"), 1u);
    EXPECT_EQ(Logged("holds the loader of [/volume1/orvab@ckup/RedBoot.msys] again"), 1u);
    EXPECT_TRUE(Partition() == Padded(NewImage(), kUBootSize));
    // The record of the new loader's backup, taken anew from the restored one.
    EXPECT_TRUE(testbed::JournalHas(*app_, "boot-loader"));
}

// The record is acted on before anything else, the skip flag included: a
// loader left broken is put back even when this run would not update it.
TEST_F(UBootUpdate, RecordedBackupIsRestoredBeforeTheSkipFlag)
{
    Scene s;
    s.cmdline = "console=ttyS0,115200 skip_uboot_upd root=/dev/md0\n";
    ASSERT_NO_FATAL_FAILURE(Start(s));
    ASSERT_TRUE(app_->writeFile(kBackup, Padded(OldLoader(), kUBootSize)));
    ASSERT_TRUE(app_->writeFile(kJournal, "part boot-loader /volume1\n| backup complete\n"));
    ASSERT_TRUE(flash_->writeFlash(kUBootBase, std::string(0x8000, '\0')));
    EXPECT_EQ(Update(), 0);
    EXPECT_TRUE(Partition() == Padded(OldLoader(), kUBootSize));
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-loader"));
    EXPECT_EQ(Logged("skip_uboot_upd Flag found, skipping uboot update"), 1u);
}

}  // namespace
