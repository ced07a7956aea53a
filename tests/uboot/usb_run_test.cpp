// The boot-loader update inside whole runs of the real updater on a device
// that boots from USB: the images go to the boot partition, then the loader
// in its MTD partition (mtd2 of the flash emulator, as "/proc/mtd" names it)
// is updated, and what it returns decides the run's status.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "boot_partition.h"
#include "flash_emulator.h"
#include "package_builder.h"
#include "run_checks.h"
#include "test_data.h"

namespace {

using testbed::Padded;
using testbed::Pattern;

using testbed::CountLoggedContaining;
using testbed::Describe;
using Files = std::map<std::string, std::string>;

constexpr uint32_t kUBootBase = 0x50000;
constexpr uint32_t kUBootSize = 0x40000;
constexpr int kUBootMtd = 2;
constexpr const char kSfdiskTable[] = "/etc/testbed/sfdisk.table";
constexpr const char kPlainDisk[] =
    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"
    "/dev/sda2=/dev/sda2       4194367   5242942   1048576  82  Linux swap\n"
    "/dev/sda3=/dev/sda3       5242943  62914559  57671617  83  Linux\n";

constexpr const char kLoaderLost[] =
    "The boot loader could not be restored. Do not reboot the device; run the same update again.";
const std::string kOldLoader = Pattern(0x28000, 21);
const std::string kNewLoader = Pattern(0x30000, 22);
const Files kBootBefore = {{"zImage", Pattern(20000, 1)},
                           {"rd.gz", Pattern(30000, 2)},
                           {"vendor", Pattern(900, 3)},
                           {"checksum.orva", "old checksum lines\n"}};

testbed::FlashLayout Layout() { return testbed::FlashLayout::UsbLoader(kOldLoader); }

class UBootInAUsbRun : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = testbed::FlashEmulator::Unsupported();
        if (why.empty()) why = testbed::BootPartition::Unsupported("ext2");
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        boot_.reset();
        app_.reset();
        flash_.reset();
    }

    // A 5.0 build 100 system booting from USB, its loader on mtd2, and an
    // update package carrying new boot images, a new loader and an archive.
    void Start(const std::string &cmdline = "console=ttyS0,115200 root=/dev/md0 rw\n", bool secondVolume = false)
    {
        flash_ = std::make_unique<testbed::FlashEmulator>(Layout());
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        testbed::ApplianceConfig cfg;
        if (secondVolume) cfg.volumes = {{"/volume1", 256ull << 20}, {"/volume2", 256ull << 20}};
        cfg.dynModule = "1";
        cfg.installFlagCounter = true;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
        cfg.procMtd = flash_->procMtd();
        cfg.procCmdline = cmdline;
        app_ = std::make_unique<testbed::Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(flash_->bindDevices(*app_));
        ASSERT_TRUE(app_->writeFile(kSfdiskTable, kPlainDisk));
        boot_ = std::make_unique<testbed::BootPartition>(*app_, "ext2", kBootBefore);
        ASSERT_TRUE(boot_->ok()) << boot_->error();

        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        pkg.file("zImage", Pattern(50000, 11)).file("rd.bin", Pattern(70000, 12)).file("vendor", Pattern(1200, 13));
        pkg.file("RedBoot.msys", kNewLoader);
        pkg.only({"zImage", "rd.bin", "vendor", "RedBoot.msys"});
        std::string error;
        ASSERT_TRUE(pkg.build(&error)) << error;
        std::string out;
        ASSERT_EQ(app_->shell("mkdir -p /tmp/rootfs/etc && echo x > /tmp/rootfs/etc/x && tar czf " + app_->updateDir() +
                                  "/hda1.tgz -C /tmp/rootfs .",
                              &out),
                  0)
            << out;
        ASSERT_TRUE(flash_->clearOpLog());
    }

    testbed::RunResult Run(std::vector<std::string> args)
    {
        testbed::RunResult r = testbed::RunUpdater(*app_, std::move(args), 300);
        EXPECT_TRUE(r.error.empty()) << r.error;
        return r;
    }

    Files BootFiles()
    {
        auto f = boot_->files();
        EXPECT_TRUE(f.has_value()) << boot_->error();
        return f.value_or(Files{});
    }

    std::string Loader() const { return flash_->readFlash(kUBootBase, kUBootSize); }

    // The last count lines of the update log, without their time stamps.
    std::vector<std::string> UpdateLogTail(size_t count) const
    {
        std::vector<std::string> lines;
        const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
        for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
            const std::string line = log.substr(at, end - at);
            const size_t tab = line.find('\t');
            lines.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        }
        if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
        return lines;
    }

    std::unique_ptr<testbed::FlashEmulator> flash_;
    std::unique_ptr<testbed::Appliance> app_;
    std::unique_ptr<testbed::BootPartition> boot_;
};

TEST_F(UBootInAUsbRun, AnUpdateWritesTheNewLoader)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const testbed::RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_EQ(Loader(), Padded(kNewLoader, kUBootSize));
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/RedBoot.msys"), Padded(kOldLoader, kUBootSize));
    EXPECT_EQ(CountLoggedContaining(r.syslog, "Finish updating [u-boot]"), 1u) << Describe(r);
    EXPECT_EQ(CountLoggedContaining(r.syslog, "failed to Update Uboot in MTD"), 0u);
}

// The flag skips the loader before anything is read: the run is the same
// as one without a loader in the package.
TEST_F(UBootInAUsbRun, SkipFlagLeavesTheLoaderAndTheRunAlone)
{
    ASSERT_NO_FATAL_FAILURE(Start("console=ttyS0,115200 skip_uboot_upd root=/dev/md0 rw\n"));
    const testbed::RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_EQ(CountLoggedContaining(r.syslog, "skip_uboot_upd Flag found, skipping uboot update"), 1u) << Describe(r);
    EXPECT_EQ(flash_->opLog(), std::vector<std::string>{});
    EXPECT_EQ(Loader(), Padded(kOldLoader, kUBootSize));
    EXPECT_FALSE(app_->exists("/volume1/orvab@ckup/RedBoot.msys"));
}

TEST_F(UBootInAUsbRun, ThreeFailedWritesLeaveTheOldLoaderAndTheRunSucceeds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint64_t attempt = 1; attempt <= 3; ++attempt)
        ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, attempt * 12, EIO, 1));
    const testbed::RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(CountLoggedContaining(r.syslog, "fail to patch new binaries, rolling back!!"), 1u) << Describe(r);
    EXPECT_EQ(Loader(), Padded(kOldLoader, kUBootSize));
    EXPECT_NE(BootFiles().at("zImage"), kBootBefore.at("zImage"));
}

// A loader that can be neither written nor restored: the run records 21,
// still stages the archive, then rolls the boot images back and ends with 21.
TEST_F(UBootInAUsbRun, ALoaderThatCannotBeRestoredFailsTheRunAfterTheStaging)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, 1, EIO, 0));
    const testbed::RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "R:-21") << r.finalProgress;
    EXPECT_EQ(CountLoggedContaining(r.syslog, "fail to roll back uboot"), 1u) << Describe(r);
    EXPECT_EQ(CountLoggedContaining(r.syslog, "failed to Update Uboot in MTD"), 1u) << Describe(r);
    // The flash stage finished, the staging ran to its end, then the rollback.
    EXPECT_EQ(testbed::ProgressTextsAfter(r.progress, "P:100", 2), (std::vector<std::string>{"C:0", "C:100"}))
        << Describe(r);
    EXPECT_GE(CountLoggedContaining(r.syslog, "Restoring [zImage]"), 1u) << Describe(r);
    EXPECT_EQ(BootFiles(), kBootBefore);
    // The user is told not to reboot, also after the rollback of the boot
    // images reported on its own; the update log says so when the loader
    // step ends (before the finish line the staging still earns) and again
    // before the failure.
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""), std::string("extramsg=\"") + kLoaderLost + "\"\n");
    const std::vector<std::string> log = UpdateLogTail(20);
    const auto loaderLine = std::find(log.begin(), log.end(), kLoaderLost);
    const auto finishLine = std::find(log.begin(), log.end(), "Congratulations!! The update has been completed!!");
    EXPECT_LT(loaderLine, finishLine);
    EXPECT_EQ(UpdateLogTail(2),
              (std::vector<std::string>{kLoaderLost, "Failed to accomplish the update! (errno = 21)"}));
}

// A group update has no backup of the loader: when the writes fail the
// loader is left erased, and the run must not end 0.
TEST_F(UBootInAUsbRun, GroupUpdateThatLeavesTheLoaderErasedFails)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint64_t attempt = 1; attempt <= 3; ++attempt)
        ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, attempt, EIO, 1));
    const testbed::RunResult r = Run({"-g", "-v", "/volume1"});
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "R:-21") << r.finalProgress;
    EXPECT_NE(Loader(), Padded(kNewLoader, kUBootSize));
    EXPECT_NE(Loader(), Padded(kOldLoader, kUBootSize));
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""), std::string("extramsg=\"") + kLoaderLost + "\"\n");
}

// A termination request during the flash stage is taken at the next point
// where every device is whole: here once every image is installed (the
// loader not yet written). The boot images are rolled back, the loader is
// never written, nothing is staged, and the run ends with the staging's
// status under the flash stage's letter.
TEST_F(UBootInAUsbRun, TerminationDuringTheFlashStageIsTakenWhereTheDevicesAreWhole)
{
    for (const int signo : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signo);
        ASSERT_NO_FATAL_FAILURE(Start());
        pid_t signalled = 0;
        const testbed::RunResult r =
            testbed::RunSignalledAt(*app_, {"-r", "/volume1"}, 300, "P:40:", signo, &signalled);
        ASSERT_GT(signalled, 0) << Describe(r);
        EXPECT_EQ(r.status, 26) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 6), "P:-26:") << r.finalProgress;
        // The images were installed, then the stage ended before the loader.
        EXPECT_EQ(testbed::ProgressTextsAfter(r.progress, "P:40", 1), (std::vector<std::string>{"P:-26"}))
            << Describe(r);
        EXPECT_EQ(CountLoggedContaining(r.syslog, "Finish updating [u-boot]"), 0u) << Describe(r);
        EXPECT_EQ(CountLoggedContaining(r.syslog,
                                        "terminated by signal " + std::to_string(signo) + ": the update is stopped"),
                  1u)
            << Describe(r);
        EXPECT_GE(CountLoggedContaining(r.syslog, "Restoring [zImage]"), 1u) << Describe(r);
        EXPECT_EQ(BootFiles(), kBootBefore);
        EXPECT_EQ(Loader(), Padded(kOldLoader, kUBootSize));
        EXPECT_FALSE(app_->exists("/volume1/OrvaUpgrade.tar"));
        EXPECT_FALSE(app_->exists("/volume1/OrvaUpgrade.tar.gz"));
        EXPECT_EQ(UpdateLogTail(1), std::vector<std::string>{"Failed to accomplish the update! (errno = 26)"});
        TearDown();
    }
}

// A termination request as the flash stage ends, after the new loader was
// written and verified: the run stops before the staging, and the rollback
// puts the old loader back with the boot images; only then does it say the
// old system was restored.
TEST_F(UBootInAUsbRun, ARollbackAfterTheLoaderWasWrittenPutsTheOldLoaderBack)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    pid_t signalled = 0;
    const testbed::RunResult r = testbed::RunSignalledAt(*app_, {"-r", "/volume1"}, 300, "P:100:", SIGTERM, &signalled);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    // Written once as the new loader, once as its backup put back.
    EXPECT_EQ(CountLoggedContaining(r.syslog, "Finish updating [u-boot]"), 2u) << Describe(r);
    EXPECT_EQ(CountLoggedContaining(r.syslog, "UBootRollBack"), 1u) << Describe(r);
    EXPECT_EQ(BootFiles(), kBootBefore);
    EXPECT_EQ(Loader(), Padded(kOldLoader, kUBootSize));
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-loader"));
}

// A run leaves the loader lost (every write fails) with its backup and
// record on /volume1; the same package run again from /volume2 finds that
// record, brings the old loader back from that backup first (its first
// write fails, the next attempt goes through), then updates it, and leaves
// no record behind that a later run could take for a loader still broken.
TEST_F(UBootInAUsbRun, ALostLoaderIsRepairedFromItsBackupByARerunFromAnotherVolume)
{
    ASSERT_NO_FATAL_FAILURE(Start("console=ttyS0,115200 root=/dev/md0 rw\n", true));
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, 1, EIO, 0));
    const testbed::RunResult lost = Run({"-r", "/volume1"});
    ASSERT_EQ(lost.status, 21) << Describe(lost);
    ASSERT_TRUE(testbed::JournalHas(*app_, "boot-loader"));
    ASSERT_TRUE(flash_->clearFaults());

    std::string out;
    ASSERT_EQ(app_->shell("cp -a /volume1/upd@te /volume2/", &out), 0) << out;
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kUBootMtd, 1, EIO, 1));
    testbed::RunOptions o;
    o.argv0 = "/volume2/upd@te/updater";
    o.args = {"-r", "/volume2"};
    o.timeoutSeconds = 300;
    const testbed::RunResult r = app_->run(o);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(CountLoggedContaining(r.syslog, "the journal of an unfinished update is on /volume1"), 1u) << Describe(r);
    EXPECT_EQ(CountLoggedContaining(r.syslog, "the loader backup of an earlier run is recorded"), 1u) << Describe(r);
    EXPECT_EQ(Loader(), Padded(kNewLoader, kUBootSize));
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/RedBoot.msys"), Padded(kOldLoader, kUBootSize));
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-loader"));
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-loader", "/volume2"));
}

}  // namespace
