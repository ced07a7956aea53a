// Updates of an eMMC device, end to end: the boot images in the eMMC boot
// partition "/dev/sda4" (an ext2 image on a loop device), then the raw NOR
// flash of the same device served by the flash emulator.
#include <sys/stat.h>

#include <csignal>
#include <map>
#include <memory>

#include "bootfiles_common.h"
#include "ext2_disk.h"
#include "flash_emulator.h"

namespace {

using bootfiles::Describe;
using bootfiles::LoggedContaining;
using bootfiles::Pattern;
using bootfiles::ProgressValues;
using testbed::Appliance;
using testbed::Ext2Disk;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::RunResult;

constexpr uint32_t kFlashBase = 0xF8000000u;
constexpr uint32_t kChip = 16u << 20;

const std::string kOldKernel = Pattern(100001, 11), kOldRamdisk = Pattern(150003, 12), kOldVendor = Pattern(30005, 13);
const std::string kNewKernel = Pattern(120003, 14), kNewRamdisk = Pattern(90001, 15), kNewVendor = Pattern(20483, 16);
const std::string kOldSums = "0 0 old 0 0\n";
const std::map<std::string, std::string> kOldBootFiles = {
    {"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}, {"vendor", kOldVendor}, {"checksum.orva", kOldSums}};

class EmmcUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = FlashEmulator::Unsupported();
        if (why.empty()) why = Ext2Disk::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;

        flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        emmc_ = std::make_unique<Ext2Disk>(kOldBootFiles);
        ASSERT_TRUE(emmc_->ok()) << emmc_->error();
        bootfiles::StartAppliance(*flash_,
                                  "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"yes\"\n",
                                  std::nullopt, &app_);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app_->bind(emmc_->device(), "/dev/sda4"));
        ASSERT_TRUE(app_->writeFile("/etc/testbed/sfdisk.table",
                                    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"));
        chipBefore_ = flash_->readFlash(kFlashBase, kChip);
        bootfiles::MakePackage(*app_, {{"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}},
                               &lines_);
    }

    void TearDown() override
    {
        // Nothing may be mounted from the disk when it goes.
        app_.reset();
    }

    // A fresh appliance, disk, flash and package, for the next case of a
    // table.
    void Fresh()
    {
        TearDown();
        emmc_.reset();
        flash_.reset();
        SetUp();
    }

    RunResult Run(std::vector<std::string> args)
    {
        return bootfiles::RunToTheEnd(*app_, std::move(args), "the boot partition");
    }

    std::map<std::string, std::string> BootFiles() const
    {
        std::map<std::string, std::string> files;
        for (const std::string &name : emmc_->topNames()) files[name] = emmc_->readFile(name).value_or("<unreadable>");
        return files;
    }

    // The raw partition holds the image, then erased bytes.
    void ExpectRaw(uint32_t base, uint32_t size, const std::string &image)
    {
        const std::string raw = flash_->readFlash(base, size);
        ASSERT_EQ(raw.size(), size);
        EXPECT_TRUE(raw.compare(0, image.size(), image) == 0) << std::hex << base << " holds other data";
        EXPECT_EQ(raw.find_first_not_of('\xFF', image.size()), std::string::npos) << std::hex << base;
    }

    void ExpectRawFlashAsBefore()
    {
        const std::string now = flash_->readFlash(kFlashBase, kChip);
        size_t diff = 0;
        while (diff < now.size() && diff < chipBefore_.size() && now[diff] == chipBefore_[diff]) ++diff;
        EXPECT_EQ(diff, chipBefore_.size()) << "first difference at flash 0x" << std::hex << kFlashBase + diff;
    }

    // Both devices as before the run, the user told so, and no record left
    // for a rerun to repair from.
    void ExpectRolledBackAndSaidSo(const RunResult &r)
    {
        EXPECT_EQ(BootFiles(), kOldBootFiles);
        ExpectRawFlashAsBefore();
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
                  "extramsg=\"The old system was restored completely and verified.\"\n")
            << Describe(r);
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    }

    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<Ext2Disk> emmc_;
    std::unique_ptr<Appliance> app_;
    std::string chipBefore_;
    std::vector<testbed::ChecksumLine> lines_;
};

TEST_F(EmmcUpdate, WritesTheBootPartitionThenTheRawFlash)
{
    const RunResult r = Run({"-g"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::vector<int> p = ProgressValues(r, 'P');
    // The boot partition (10 to 50), the raw flash's plan and backup (60,
    // 70: done before the boot partition was written, without values of
    // their own then), the raw flash's writing from 80 up to 100.
    const std::vector<int> head = {0, 10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_GT(p.size(), head.size()) << Describe(r);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + head.size()), head) << Describe(r);
    EXPECT_TRUE(std::is_sorted(p.begin(), p.end())) << Describe(r);
    EXPECT_EQ(p.back(), 100);
    EXPECT_TRUE(LoggedContaining(r, "The Emmc exist.")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "This is junior, gszDevMtdPartition=[/dev/mtd5]")) << Describe(r);

    EXPECT_EQ(BootFiles(), bootfiles::WithNewImages(kOldBootFiles, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    ExpectRaw(0xF8040000u, 0x200000u, kNewKernel);
    ExpectRaw(0xF8240000u, 0xA00000u, kNewRamdisk);
    ExpectRaw(0xF8C40000u, 0x3A0000u, kNewVendor);
}

// Without the checksum update (-r) the boot partition's old checksum file
// does not describe the new images: the verification fails, the images are
// restored, and the raw flash is never written (only backed up, and that
// backup dropped again).
TEST_F(EmmcUpdate, FailedVerificationRestoresTheBootPartitionOnly)
{
    ASSERT_TRUE(flash_->clearOpLog());
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 20, 30, 40, -21}))
        << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "ORVABootVerifyPatch(")) << Describe(r);
    EXPECT_FALSE(app_->exists(app_->updateDir() + "/b@ckup"));
    EXPECT_TRUE(LoggedContaining(r, "failed to verify images")) << Describe(r);
    EXPECT_EQ(BootFiles(), kOldBootFiles);
    ExpectRawFlashAsBefore();
    bootfiles::ExpectNoFlashChange(flash_->opLog());
}

// The no-checksum mode takes images the package lists nowhere: without any
// checksum file they are installed all the same, so the run ends as above,
// at the verification, and not at the checks before the first change.
TEST_F(EmmcUpdate, NoChecksumModeInstallsImagesWithoutAChecksumFile)
{
    ASSERT_TRUE(app_->remove(app_->updateDir() + "/checksum.orva"));
    ASSERT_TRUE(flash_->clearOpLog());
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 20, 30, 40, -21}))
        << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "failed to verify images")) << Describe(r);
    EXPECT_EQ(BootFiles(), kOldBootFiles);
    ExpectRawFlashAsBefore();
    bootfiles::ExpectNoFlashChange(flash_->opLog());
}

// The raw flash fails after the boot partition was written and unmounted:
// the rollback mounts the boot partition again and restores it, then the
// raw flash.
TEST_F(EmmcUpdate, RawFlashFailureRollsBackBothDevices)
{
    // The first write of each of the three attempts fails; the rollback's
    // writes work.
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, 1, 1, EIO, 3));
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 20) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-20") << Describe(r);
    const std::vector<int> p = ProgressValues(r, 'P');
    const std::vector<int> head = {0, 10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_GE(p.size(), head.size()) << Describe(r);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + head.size()), head) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "fail to patch new binaries!!")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    EXPECT_EQ(BootFiles(), kOldBootFiles);
    ExpectRawFlashAsBefore();
    if (HasFailure()) ADD_FAILURE() << Describe(r);
}

// A termination request while the boot partition is verified is taken once
// it is whole and new, before the raw flash is written: the boot partition
// is rolled back, the raw flash never written, and the run ends with 26
// under the flash stage's letter.
TEST_F(EmmcUpdate, TerminationAfterTheBootPartitionRollsItBackBeforeTheRawFlash)
{
    ASSERT_TRUE(flash_->clearOpLog());
    testbed::RunOptions o;
    o.timeoutSeconds = 300;
    o.progressPauses = true;
    bool backedUp = false;
    pid_t signalled = 0;
    o.onProgress = [&](const std::string &record) {
        // The boot partition's backup (20), then its verification (40).
        if (record.compare(0, 5, "P:20:") == 0) backedUp = true;
        if (!backedUp || signalled != 0 || record.compare(0, 5, "P:40:") != 0) return;
        signalled = testbed::UpdaterPid(app_->initPid());
        if (signalled > 0) kill(signalled, SIGTERM);
    };
    const RunResult r = app_->run(o);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "P:-26:") << Describe(r);
    EXPECT_FALSE(bootfiles::Mounted(*app_, "/tmp/bootmnt"));
    EXPECT_TRUE(LoggedContaining(r, "terminated by signal 15: the update is stopped")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    EXPECT_EQ(BootFiles(), kOldBootFiles);
    ExpectRawFlashAsBefore();
    for (const std::string &op : flash_->opLog()) {
        EXPECT_EQ(op.find(" write "), std::string::npos) << op;
        EXPECT_EQ(op.find(" erase "), std::string::npos) << op;
    }
}

}  // namespace

namespace {

// A required image missing (19) or no backup possible (15): the run ends
// with the boot partition unmounted again (Run checks it) and neither device
// written. A boot partition that cannot be mounted at all ends it with 21.
TEST_F(EmmcUpdate, EndsBeforeWritingWithThePartitionUnmounted)
{
    const bootfiles::EarlyEnd cases[] = {
        {"required image missing", 19, "Fail to initialize patch info"},
        // The raw flash's part of the journal, which lives in that folder
        // too, cannot be written: the raw backup fails first.
        {"no backup folder", 15, "fail to backup old patch info"},
        {"no boot partition", 21, "Fail to mount [/dev/sda4]"},
    };
    for (const bootfiles::EarlyEnd &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.status != 19) {
            // A fresh appliance and package for each case but the first.
            Fresh();
            if (HasFatalFailure()) return;
        }
        if (c.status == 21) {
            std::string out;
            ASSERT_EQ(app_->shell("umount /dev/sda4 && rm -f /dev/sda4", &out), 0) << out;
        } else {
            bootfiles::ArrangeEarlyEnd(*app_, c.status);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(flash_->clearOpLog());
        const RunResult r = Run({});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        const std::vector<int> want = c.status == 19 ? std::vector<int>{0, 10, -19}
                                      : c.status == 15
                                          ? std::vector<int>{0, 10, -15}
                                          : std::vector<int>{0, -21};
        EXPECT_EQ(ProgressValues(r, 'P'), want) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, c.line)) << Describe(r);
        EXPECT_EQ(BootFiles(), kOldBootFiles);
        ExpectRawFlashAsBefore();
        bootfiles::ExpectNoFlashChange(flash_->opLog());
    }
}

// A group update makes no backup of the boot partition, so a failed
// installation has nothing to restore from: what was installed stays rather
// than being removed (a boot partition without a kernel).
TEST_F(EmmcUpdate, GroupUpdateKeepsWhatWasInstalledAfterAFailure)
{
    // The old vendor file cannot be replaced: the installation fails after
    // the kernel and the ramdisk.
    ASSERT_TRUE(bootfiles::MakeImmutable(*app_, "/dev/sda4", "vendor"));
    const RunResult r = Run({"-g"});
    ASSERT_EQ(r.status, 16) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 20, 30, -16})) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "failed to install images")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Restoring [")) << Describe(r);
    const auto files = BootFiles();
    EXPECT_EQ(files.at("zImage"), kNewKernel);
    EXPECT_EQ(files.at("rd.bin"), kNewRamdisk);
    EXPECT_EQ(files.at("rd.gz"), kOldRamdisk);
    EXPECT_EQ(files.at("vendor"), kOldVendor);
    ExpectRawFlashAsBefore();
}

}  // namespace

namespace {

// A normal update (analysis, flash, staging, post-update actions) of an eMMC
// device: the boot partition, the raw flash, and the pieces on the volume.
TEST_F(EmmcUpdate, NormalUpdateFlashesAndStages)
{
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, true, &lines_);
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::vector<int> p = ProgressValues(r, 'P');
    // The values of the steps in their order, whatever ran before the
    // first change; the raw flash's writing from 80 up.
    const std::vector<int> head = {0, 10, 20, 30, 40, 50, 60, 70, 80};
    ASSERT_GT(p.size(), head.size()) << Describe(r);
    EXPECT_EQ(std::vector<int>(p.begin(), p.begin() + head.size()), head) << Describe(r);
    // No stage's bar ever runs back.
    EXPECT_EQ(testbed::ProgressRunningBack(r.progress), "") << Describe(r);
    EXPECT_EQ(p.back(), 100);
    EXPECT_EQ(BootFiles(), bootfiles::WithNewImages(kOldBootFiles, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    ExpectRaw(0xF8040000u, 0x200000u, kNewKernel);
    ExpectRaw(0xF8240000u, 0xA00000u, kNewRamdisk);
    ExpectRaw(0xF8C40000u, 0x3A0000u, kNewVendor);
    bootfiles::ExpectStaged(*app_, r, pieces);
    EXPECT_FALSE(app_->exists(app_->updateDir() + "/b@ckup"));
    EXPECT_EQ(bootfiles::VolumeEntries(*app_), bootfiles::kStagedVolume);
}

// The archive cannot be unpacked after both devices were written: both are
// rolled back and nothing stays staged.
TEST_F(EmmcUpdate, StagingFailureRollsBackBothDevices)
{
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/hda1.tgz", "not an xz stream"));
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to move/extract hda1 and packages!!")) << Describe(r);
    EXPECT_EQ(BootFiles(), kOldBootFiles);
    ExpectRawFlashAsBefore();
    EXPECT_EQ(bootfiles::VolumeEntries(*app_), bootfiles::kUnstagedVolume);
}

// A run killed during its staging leaves both devices new and the update
// not ended: the boot partition's record stands as long as the raw flash's.
// After a reboot the next run, stopped during its own staging, rolls both
// devices back to what they were before the first run, never one alone.
TEST_F(EmmcUpdate, ARunCutDuringTheStagingIsRolledBackOnBothDevicesByARerun)
{
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
    const auto atStaging = [&](int signo) { return bootfiles::RunSignalledAtRecord(*app_, "C:0:", signo); };
    const RunResult cut = atStaging(SIGKILL);
    ASSERT_TRUE(bootfiles::WasKilled(cut)) << Describe(cut);
    bootfiles::RebootAfterKill(*app_, {});

    const RunResult r = atStaging(SIGTERM);
    ASSERT_EQ(r.status, 26) << Describe(r);
    ExpectRolledBackAndSaidSo(r);
}

// A run cut at its very end, right after the raw flash's backup folder was
// removed: what is left of the update's records must say the same of both
// devices. The next run (-r) then finds both devices new and leaves them
// so, never the boot partition put back to old beside a new raw flash.
TEST_F(EmmcUpdate, ACutAtTheEndOfTheUpdateLeavesNoDeviceToBeRepairedAlone)
{
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
    std::string out;
    ASSERT_EQ(app_->shell("cp -p /bin/rm /run/rm.real", &out), 0) << out;
    // The removal at the end of the run (progress 'R') goes through, then
    // the updater, rm's parent, is killed.
    ASSERT_TRUE(app_->writeFile("/bin/rm",
                                "#!/bin/sh\n"
                                "/run/rm.real \"$@\"; rc=$?\n"
                                "case \"$(cat /tmp/update.progress 2>/dev/null)\" in R:*)\n"
                                "  case \"$*\" in *b@ckup) kill -9 $PPID;; esac;;\n"
                                "esac\n"
                                "exit $rc\n",
                                0755));
    const RunResult cut = bootfiles::RunKilled(*app_, {"-x"});
    ASSERT_TRUE(bootfiles::WasKilled(cut)) << Describe(cut);
    ASSERT_FALSE(app_->exists(app_->updateDir() + "/b@ckup"));
    ASSERT_EQ(app_->shell("cp -p /run/rm.real /bin/rm", &out), 0) << out;
    bootfiles::RebootAfterKill(*app_, {});

    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(BootFiles(), bootfiles::WithNewImages(kOldBootFiles, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    ExpectRaw(0xF8040000u, 0x200000u, kNewKernel);
    ExpectRaw(0xF8240000u, 0xA00000u, kNewRamdisk);
    ExpectRaw(0xF8C40000u, 0x3A0000u, kNewVendor);
    EXPECT_FALSE(app_->exists("/volume1/orvab@ckup/update.journal"));
}

// A run cut as the raw flash is about to be written (the boot partition
// new, the raw flash old), then, after a reboot, a run that cannot even
// make its mount point, so it never reaches the repair: it ends 21, and the
// message names both devices the journal lists as not restored instead of
// saying nothing while the devices are mixed.
TEST_F(EmmcUpdate, ARunThatEndsBeforeItsRepairSaysWhatIsNotRestored)
{
    const RunResult cut = bootfiles::RunSignalledAtRecord(*app_, "P:70:", SIGKILL);
    ASSERT_TRUE(bootfiles::WasKilled(cut)) << Describe(cut);
    bootfiles::RebootAfterKill(*app_, {});
    ASSERT_TRUE(app_->writeFile("/tmp/bootmnt", "a file where the mount point goes"));

    const RunResult r = Run({});
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was NOT restored: partitions [raw flash] [boot files] could not be "
              "restored. Do not reboot; run the same update again.\"\n")
        << Describe(r);
    EXPECT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    EXPECT_TRUE(testbed::JournalHas(*app_, "raw-flash"));
}

// The boot partition cannot be mounted again for the rollback (it went away
// while the archive was staged): its images stay new, but the raw flash is
// still rolled back and nothing stays staged. The archive takes seconds to
// unpack and is cut short once the partition is gone, so the staging fails
// only then.
TEST_F(EmmcUpdate, UnmountableBootPartitionAtRollbackStillRollsBackTheRawFlash)
{
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
    const std::string archive = app_->updateDir() + "/hda1.tgz";
    std::string error;
    ASSERT_TRUE(testbed::WriteXz(app_->hostPath(archive),
                                 testbed::MakeArchiveContent(24ull << 20, testbed::ArchiveContent::kSlow), &error))
        << error;
    testbed::RunOptions o;
    o.args = {"-x"};
    o.timeoutSeconds = 300;
    bool gone = false;
    o.onProgress = [&](const std::string &record) {
        if (gone || record.rfind("C:0:", 0) != 0) return;
        gone = true;
        std::string sh;
        EXPECT_EQ(app_->shell("umount /dev/sda4 && rm -f /dev/sda4 && : > " + archive, &sh), 0) << sh;
    };
    const RunResult r = app_->run(o);
    ASSERT_TRUE(gone) << Describe(r);
    ASSERT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to mount [/dev/sda4]")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    // The user is told what was not restored.
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was NOT restored: partitions [/dev/sda4] could not be restored. "
              "Do not reboot; run the same update again.\"\n");
    EXPECT_FALSE(bootfiles::Mounted(*app_, "/tmp/bootmnt"));
    EXPECT_EQ(BootFiles(), bootfiles::WithNewImages(kOldBootFiles, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    ExpectRawFlashAsBefore();
    EXPECT_EQ(bootfiles::VolumeEntries(*app_), bootfiles::kUnstagedVolume);
}

}  // namespace

namespace {

// A run killed while it installs the boot partition's images (the kernel
// new, the rest old; the raw flash backed up, not yet written), then a
// reboot. The next run puts the old files back before it takes its own
// backup; when its raw flash fails, both devices are those from before the
// first run.
TEST_F(EmmcUpdate, ARunKilledWhileInstallingIsRepairedByTheNextRun)
{
    bootfiles::KillUpdaterAtRun(*app_, "/bin/grep", 2);
    const RunResult killed = bootfiles::RunKilled(*app_, {});
    ASSERT_TRUE(bootfiles::WasKilled(killed)) << Describe(killed);
    ASSERT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    bootfiles::RebootAfterKill(*app_, {"/bin/grep"});
    EXPECT_EQ(BootFiles().at("zImage"), kNewKernel);

    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, 1, 1, EIO, 3));
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 20) << Describe(r);
    ExpectRolledBackAndSaidSo(r);

    // A kill, a reboot and a rerun that goes through: both devices new.
    bootfiles::KillUpdaterAtRun(*app_, "/bin/grep", 2);
    ASSERT_TRUE(bootfiles::WasKilled(bootfiles::RunKilled(*app_, {})));
    bootfiles::RebootAfterKill(*app_, {"/bin/grep"});
    const RunResult ok = Run({});
    ASSERT_EQ(ok.status, 0) << Describe(ok);
    EXPECT_EQ(BootFiles(), bootfiles::WithNewImages(kOldBootFiles, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    ExpectRaw(0xF8040000u, 0x200000u, kNewKernel);
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
}

}  // namespace

namespace {

// Every check of both devices comes before the first change: a refused run
// ends with the boot partition and the raw flash as they were.
class EmmcRefusals : public EmmcUpdate {
protected:
    void ExpectUnchanged(const RunResult &r, int status)
    {
        EXPECT_EQ(r.status, status) << Describe(r);
        EXPECT_EQ(BootFiles(), kOldBootFiles);
        ExpectRawFlashAsBefore();
        bootfiles::ExpectNoFlashChange(flash_->opLog());
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    }
};

// A kernel unfit to install, in a group update and in a normal one (a test
// each: together they passed a minute under the sanitizers on a busy
// machine).
class EmmcKernelRefusals : public EmmcRefusals, public testing::WithParamInterface<bool> {};

TEST_P(EmmcKernelRefusals, AKernelUnfitToInstallChangesNothing)
{
    const std::vector<std::pair<std::string, std::string>> images = {
        {"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}};
    const std::vector<std::string> args = GetParam() ? std::vector<std::string>{"-g"} : std::vector<std::string>{};
    for (const bootfiles::BadImage &bad : bootfiles::kBadKernels) {
        SCOPED_TRACE(bad.what);
        bootfiles::SpoilKernel(*app_, images, &lines_, bad);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(flash_->clearOpLog());
        const RunResult r = Run(args);
        ExpectUnchanged(r, 19);
        EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, -19})) << Describe(r);
    }
}

INSTANTIATE_TEST_SUITE_P(Updates, EmmcKernelRefusals, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Group" : "Normal"; });

// The raw flash's own refusals: its directory unreadable, a "FIS Directory"
// image that is none, no room for its backup.
TEST_F(EmmcRefusals, TheRawFlashsRefusalsChangeNothing)
{
    struct RawRefusal {
        const char *what;
        int status;
    } refusals[] = {{"FIS directory erased", 18}, {"no FIS directory image", 19}, {"no room for the backup", 15}};
    for (const RawRefusal &c : refusals) {
        SCOPED_TRACE(c.what);
        Fresh();
        if (HasFatalFailure()) return;
        std::string out;
        if (c.status == 18) {
            ASSERT_TRUE(flash_->writeFlash(0xF8FF0000u, std::string(0x10000, '\xFF')));
            chipBefore_ = flash_->readFlash(kFlashBase, kChip);
        } else if (c.status == 19) {
            ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/FIS Directory", "not a directory"));
        } else {
            // Room for the boot partition's backup, not for the raw flash's
            // (and for the updater, put into the update folder at the run:
            // a sanitizer's build is some MiB).
            struct stat st;
            ASSERT_EQ(stat(testbed::DefaultUpdaterBinary().c_str(), &st), 0);
            const long long updaterKiB = static_cast<long long>(st.st_size) / 1024 + 64;
            ASSERT_EQ(app_->shell("avail=$(df -k /volume1 | awk 'NR==2 {print $4}'); "
                                  "dd if=/dev/zero of=/volume1/fill bs=1k count=$((avail - 4096 - " +
                                      std::to_string(updaterKiB) + ")) 2>&1",
                                  &out),
                      0)
                << out;
        }
        if (HasFatalFailure()) return;
        ASSERT_TRUE(flash_->clearOpLog());
        const RunResult r = Run({});
        ExpectUnchanged(r, c.status);
        EXPECT_FALSE(LoggedContaining(r, "is being copied to")) << Describe(r);
    }
}

}  // namespace

namespace {

// The raw flash fails and the boot partition has turned read-only (as a
// worn device does) by the time of the rollback: the raw flash comes back,
// the boot partition's images do not, and the message says so.
TEST_F(EmmcUpdate, ARollbackThatCannotRestoreTheBootPartitionSaysSo)
{
    // Set once the images are installed (the installation's sync).
    bootfiles::InterceptToolRun(*app_, "/bin/sync", 1, "blockdev --setro /dev/sda4");
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, 1, 1, EIO, 3));
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 20) << Describe(r);
    ExpectRawFlashAsBefore();
    const std::string message = app_->readFile("/tmp/update.message").value_or("");
    EXPECT_EQ(message.rfind("extramsg=\"The old system was NOT restored: partitions [", 0), 0u) << message;
    EXPECT_NE(message.find("Do not reboot; run the same update again."), std::string::npos) << message;
    EXPECT_EQ(BootFiles().at("zImage"), kNewKernel);
    // The record stays: the next run repairs the boot partition first.
    EXPECT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    std::string out;
    app_->shell("blockdev --setrw /dev/sda4", &out);
}

}  // namespace

namespace {

// A run killed with the boot partition mounted (installing its images, or
// once they are installed), then a rerun in the same boot: the dead run's
// mount of "/dev/sda4" is still at /tmp/bootmnt. The rerun repairs from
// the backup, updates both devices and leaves nothing mounted there.
TEST_F(EmmcUpdate, ARunKilledWithThePartitionMountedIsRepairedByARerunInTheSameBoot)
{
    const bootfiles::ToolRun kills[] = {
        {"/bin/grep", 2},
        {"/bin/sync", 1},
    };
    bool first = true;
    for (const auto &k : kills) {
        SCOPED_TRACE(k.Name());
        if (!first) {
            Fresh();
            if (HasFatalFailure()) return;
        }
        first = false;
        bootfiles::KillThenRerunInTheSameBoot(*app_, k.tool, k.nth, {}, [this](auto args) { return Run(args); });
        if (HasFatalFailure()) return;
        EXPECT_EQ(BootFiles(), bootfiles::WithNewImages(kOldBootFiles, lines_, kNewKernel, kNewRamdisk, kNewVendor));
        ExpectRaw(0xF8040000u, 0x200000u, kNewKernel);
        ExpectRaw(0xF8240000u, 0xA00000u, kNewRamdisk);
        ExpectRaw(0xF8C40000u, 0x3A0000u, kNewVendor);
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    }
}

}  // namespace
