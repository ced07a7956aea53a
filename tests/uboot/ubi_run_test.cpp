// The boot-loader update inside whole runs of the real updater on a NAND
// device with UBI volumes: after the boot images went to "ubi0:patch" and the
// raw partitions, the loader in its own partition is updated. The loader is
// mtd1 here ("u-boot-env" is mtd0), as the test's "/proc/mtd" says, and
// its result decides the run's status.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_emulator.h"
#include "package_builder.h"
#include "run_checks.h"
#include "test_data.h"

namespace {

using testbed::Padded;
using testbed::Pattern;

using testbed::Appliance;
using testbed::Describe;
using testbed::FlashEmulator;
using testbed::RunResult;

constexpr const char *kVolume = "ubi0:patch";
constexpr const char *kLoaderBackup = "/volume1/orvab@ckup/RedBoot.msys";
constexpr int kLoaderMtd = 1;
constexpr uint32_t kLoaderBase = 0x000000u;
constexpr uint32_t kLoaderSize = 0x100000u;
constexpr uint32_t kLoaderWrites = 12;  // 16 KiB chunks of the new loader

const std::string kOldLoader = Pattern(0x40000, 31);
const std::string kNewLoader = Pattern(kLoaderWrites * 16384, 32);  // whole 2 KiB NAND pages
const std::map<std::string, std::string> kVolumeBefore = {{"zImage", Pattern(100001, 1)},
                                                          {"rd.gz", Pattern(150003, 2)},
                                                          {"vendor", Pattern(30005, 3)},
                                                          {"checksum.orva", "0 0 old 0 0\n"}};

size_t Count(const std::vector<std::string> &lines, const std::string &text)
{
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string &l) { return l.find(text) != std::string::npos; });
}

class UBootInAUbiRun : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = FlashEmulator::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void Start(const std::string &cmdline = "console=ttyS0 root=/dev/md0\n", const std::string &loader = kNewLoader)
    {
        testbed::FlashLayout layout = testbed::FlashLayout::UbiNand();
        layout.find("u-boot")->content = kOldLoader;
        layout.find("u-boot")->mtd = kLoaderMtd;
        layout.find("u-boot-env")->mtd = 0;
        for (const char *image : {"zImage", "rd.gz", "vendor"}) layout.find(image)->content = kVolumeBefore.at(image);
        flash_ = std::make_unique<FlashEmulator>(layout);
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        testbed::ApplianceConfig cfg;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n";
        cfg.procMtd = flash_->procMtd();
        cfg.procCmdline = cmdline;
        ASSERT_NE(cfg.procMtd->find("mtd1: 00100000 00020000 \"u-boot\"\n"), std::string::npos) << *cfg.procMtd;
        app_ = std::make_unique<Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(flash_->bindDevices(*app_));
        ASSERT_TRUE(app_->addUbiVolume(kVolume));
        for (const auto &[name, bytes] : kVolumeBefore)
            ASSERT_TRUE(app_->writeFile(Appliance::ubiVolumePath(kVolume) + "/" + name, bytes));
        rawBefore_ = flash_->readFlash(0, flash_->layout().chipSize);

        const std::string dir = app_->updateDir();
        ASSERT_TRUE(app_->writeFile(dir + "/zImage", Pattern(120003, 4)));
        ASSERT_TRUE(app_->writeFile(dir + "/rd.bin", Pattern(90001, 5)));
        ASSERT_TRUE(app_->writeFile(dir + "/vendor", Pattern(20483, 6)));
        ASSERT_TRUE(app_->writeFile(dir + "/RedBoot.msys", loader));
        testbed::PackageOptions opts;
        std::string error;
        ASSERT_TRUE(testbed::BuildPackage(app_->hostPath(dir), opts, &error, nullptr)) << error;
        ASSERT_TRUE(flash_->clearOpLog());
    }

    RunResult Run()
    {
        RunResult r = testbed::RunUpdater(*app_, {"-r", "/volume1"}, 300);
        EXPECT_TRUE(r.error.empty()) << r.error;
        return r;
    }

    std::string Loader() const { return flash_->readFlash(kLoaderBase, kLoaderSize); }
    std::string OldLoaderPartition() const { return rawBefore_.substr(kLoaderBase, kLoaderSize); }

    // Every file of the volume with its content.
    std::map<std::string, std::string> Volume()
    {
        return testbed::DirectoryFiles(*app_, Appliance::ubiVolumePath(kVolume));
    }

    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<Appliance> app_;
    std::string rawBefore_;
};

TEST_F(UBootInAUbiRun, TheNewLoaderIsWrittenAfterABackup)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_EQ(Loader(), Padded(kNewLoader, kLoaderSize));
    EXPECT_TRUE(app_->readFile(kLoaderBackup) == OldLoaderPartition()) << "the backup is not the old partition";
    EXPECT_EQ(Count(r.syslog, "Finish updating [u-boot]"), 1u) << Describe(r);
    // Its neighbour on mtd0 is neither erased nor written.
    const auto ops = flash_->opLog();
    EXPECT_EQ(Count(ops, "mtd0 erase "), 0u);
    EXPECT_EQ(Count(ops, "mtd0 write "), 0u);
    EXPECT_EQ(Count(ops, "mtd1 erase "), 1u);
}

// NAND programs whole pages only: a loader that ends inside a page lands
// with its last page filled up with erased bytes, in one attempt.
TEST_F(UBootInAUbiRun, ALoaderEndingInsideAPageIsWrittenAsWholePages)
{
    const std::string loader = Pattern(5 * 16384 + 1000, 33);
    ASSERT_NO_FATAL_FAILURE(Start("console=ttyS0 root=/dev/md0\n", loader));
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_TRUE(Loader() == Padded(loader, kLoaderSize)) << "the new loader is not on its partition";
    EXPECT_EQ(Count(r.syslog, "Finish updating [u-boot]"), 1u) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "fail to patch new binaries, rolling back!!"), 0u) << Describe(r);
    const auto ops = flash_->opLog();
    EXPECT_EQ(Count(ops, "mtd1 erase "), 1u);
    EXPECT_EQ(Count(ops, "mtd1 write "), 6u);
    EXPECT_EQ(Count(ops, "mtd1 write 0x00014000 0x800 ok"), 1u);
}

// The flag skips the loader before anything of it is read; the run is not
// otherwise changed.
TEST_F(UBootInAUbiRun, SkipFlagLeavesTheLoaderAlone)
{
    ASSERT_NO_FATAL_FAILURE(Start("console=ttyS0 skip_uboot_upd root=/dev/md0\n"));
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_EQ(Count(r.syslog, "skip_uboot_upd Flag found, skipping uboot update"), 1u) << Describe(r);
    const auto ops = flash_->opLog();
    EXPECT_EQ(Count(ops, "mtd0 "), 0u);
    EXPECT_EQ(Count(ops, "mtd1 "), 0u);
    EXPECT_TRUE(Loader() == OldLoaderPartition());
    EXPECT_FALSE(app_->exists(kLoaderBackup));
}

// Each attempt fails on its last chunk, after programming the rest.
TEST_F(UBootInAUbiRun, ThreeFailedAttemptsLeaveTheOldLoaderAndTheRunSucceeds)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    for (uint64_t attempt = 1; attempt <= 3; ++attempt)
        ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kLoaderMtd, attempt * kLoaderWrites, EIO, 1));
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "Try to Erase MTD Partition(/dev/mtd1), [2/3]..."), 1u) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "fail to patch new binaries, rolling back!!"), 1u) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "fail to roll back uboot"), 0u);
    EXPECT_TRUE(Loader() == OldLoaderPartition()) << "the old loader is not back bit for bit";
}

// A loader that can be neither written nor restored: the run records 21,
// stages the archive all the same, then rolls the boot images back.
TEST_F(UBootInAUbiRun, ALoaderThatCannotBeRestoredFailsTheRun)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, kLoaderMtd, 1, EIO, 0));
    const RunResult r = Run();
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "R:-21") << r.finalProgress;
    EXPECT_EQ(Count(r.syslog, "fail to roll back uboot"), 1u) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "failed to Update Uboot in MTD"), 1u) << Describe(r);
    // The flash stage finished, the staging ran to its end, then the rollback.
    EXPECT_EQ(testbed::ProgressTextsAfter(r.progress, "P:100", 2), (std::vector<std::string>{"C:0", "C:100"}))
        << Describe(r);
    EXPECT_EQ(Volume(), kVolumeBefore);
}

// A backup that reads back otherwise than the partition: the update fails
// before the loader is erased. The image comparison reads the partition
// first and dd second; both see the inverted byte, the check does not.
TEST_F(UBootInAUbiRun, ABackupThatReadsBackDifferentlyFailsBeforeAnyErase)
{
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_TRUE(flash_->corruptRead(kLoaderMtd, 0x2345, 2));
    const RunResult r = Run();
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "Backup Target MTD failed."), 1u) << Describe(r);
    EXPECT_EQ(Count(r.syslog, "failed to Update Uboot in MTD"), 1u) << Describe(r);
    const auto ops = flash_->opLog();
    EXPECT_EQ(Count(ops, "mtd1 erase "), 0u);
    EXPECT_EQ(Count(ops, "mtd1 write "), 0u);
    EXPECT_TRUE(Loader() == OldLoaderPartition());
    EXPECT_EQ(Volume(), kVolumeBefore);
}

}  // namespace
