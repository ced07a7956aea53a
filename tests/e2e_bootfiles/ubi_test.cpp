// Updates of a NAND device with UBI volumes, end to end: the real updater in
// the simulated appliance, the boot images in the volume "ubi0:patch" and in
// the raw partitions mtd3..mtd5 of the emulated NAND chip.
#include <algorithm>
#include <csignal>
#include <initializer_list>
#include <map>
#include <memory>
#include <sstream>

#include "bootfiles_common.h"
#include "flash_emulator.h"

namespace {

using bootfiles::Describe;
using bootfiles::LoggedContaining;
using bootfiles::Pattern;
using bootfiles::ProgressValues;
using testbed::Appliance;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::RunResult;

constexpr const char *kVolume = "ubi0:patch";

struct RawPart {
    const char *name;
    int mtd;
    uint32_t base, size;
};
const RawPart kRaw[] = {
    {"u-boot", 0, 0x000000u, 0x100000u},
    {"zImage", 3, 0xA00000u, 0x400000u},
    {"rd.gz", 4, 0xE00000u, 0x800000u},
    {"vendor", 5, 0x1600000u, 0x200000u},
};
const RawPart &Raw(const std::string &name)
{
    for (const RawPart &p : kRaw)
        if (name == p.name) return p;
    return kRaw[0];
}

// Before the update, in both copies; none of the sizes is a whole number of
// 2 KiB pages.
const std::string kOldKernel = Pattern(100001, 1), kOldRamdisk = Pattern(150003, 2), kOldVendor = Pattern(30005, 3);
const std::string kNewKernel = Pattern(120003, 4), kNewRamdisk = Pattern(90001, 5), kNewVendor = Pattern(20483, 6);
const std::string kOldSums = "0 0 old 0 0\n";

class UbiUpdate : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = FlashEmulator::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void Start(bool skipBootLoader = true)
    {
        FlashLayout layout = FlashLayout::UbiNand();
        layout.find("zImage")->content = kOldKernel;
        layout.find("rd.gz")->content = kOldRamdisk;
        layout.find("vendor")->content = kOldVendor;
        for (const auto &[part, content] : rawContent_) layout.find(part)->content = content;
        layout.badBlocks = badBlocks_;
        flash_ = std::make_unique<FlashEmulator>(layout);
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        bootfiles::StartAppliance(*flash_, "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n",
                                  skipBootLoader ? "console=ttyS0 skip_uboot_upd\n" : "console=ttyS0\n", &app_);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(app_->addUbiVolume(kVolume));
        for (const auto &[name, bytes] : std::map<std::string, std::string>{
                 {"zImage", kOldKernel}, {"rd.gz", kOldRamdisk}, {"vendor", kOldVendor}, {"checksum.orva", kOldSums}})
            if (std::find(notInVolume_.begin(), notInVolume_.end(), name) == notInVolume_.end()) {
                ASSERT_TRUE(app_->writeFile(Appliance::ubiVolumePath(kVolume) + "/" + name, bytes));
            }
        volumeBefore_ = Volume();
        for (const RawPart &p : kRaw) rawBefore_[p.name] = flash_->readFlash(p.base, p.size);
        bootfiles::MakePackage(*app_, {{"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}},
                               &lines_);
    }

    RunResult Run(std::vector<std::string> args)
    {
        return bootfiles::RunToTheEnd(*app_, std::move(args), "the volume");
    }

    // Every file of the volume with its content.
    std::map<std::string, std::string> Volume()
    {
        return testbed::DirectoryFiles(*app_, Appliance::ubiVolumePath(kVolume));
    }

    // The whole raw partition: the image, then erased bytes.
    void ExpectRaw(const std::string &part, const std::string &image)
    {
        SCOPED_TRACE(part);
        const RawPart &p = Raw(part);
        const std::string raw = flash_->readFlash(p.base, p.size);
        ASSERT_EQ(raw.size(), p.size);
        EXPECT_TRUE(raw.compare(0, image.size(), image) == 0) << "other data";
        EXPECT_EQ(raw.find_first_not_of('\xFF', image.size()), std::string::npos) << "not erased after the image";
    }

    // Each of the tools fails (exit status 1) whenever it runs.
    void FailTools(std::initializer_list<const char *> tools)
    {
        for (const char *tool : tools) ASSERT_TRUE(app_->writeFile(tool, "#!/bin/sh\nexit 1\n", 0755)) << tool;
    }

    // The message file of run r says the old system is back.
    void ExpectSaidRestored(const RunResult &r)
    {
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
                  "extramsg=\"The old system was restored completely and verified.\"\n")
            << Describe(r);
    }

    // Both copies of every image as before the run, byte for byte.
    void ExpectRestored()
    {
        for (const RawPart &p : kRaw)
            EXPECT_TRUE(flash_->readFlash(p.base, p.size) == rawBefore_[p.name]) << p.name << " differs";
        EXPECT_EQ(Volume(), volumeBefore_);
    }

    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<Appliance> app_;
    std::vector<testbed::ChecksumLine> lines_;
    std::map<std::string, std::string> volumeBefore_, rawBefore_;
    // Set before Start(): bad blocks of the chip, and raw partitions that
    // hold other bytes than their old image alone.
    std::vector<uint32_t> badBlocks_;
    std::map<std::string, std::string> rawContent_;
    // Set before Start(): images the volume does not hold (their raw
    // partitions still do).
    std::vector<std::string> notInVolume_;
};

TEST_F(UbiUpdate, WritesBothCopiesOfEveryImage)
{
    Start();
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 30, 40, 60, 70, 80, 100})) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_TRUE(LoggedContaining(r, "The OrvaBoot partitions exist.")) << Describe(r);

    ExpectRaw("zImage", kNewKernel);
    ExpectRaw("rd.gz", kNewRamdisk);
    ExpectRaw("vendor", kNewVendor);
    ExpectRaw("u-boot", rawBefore_["u-boot"].substr(0, 0x40000));  // skipped: the flag is on the command line
    EXPECT_EQ(Volume(), bootfiles::WithNewImages(volumeBefore_, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    // Verified through dumps of the raw copies, cut to the images' sizes.
    EXPECT_EQ(app_->readFile("/tmp/mtdImage/zImage"), kNewKernel);
    EXPECT_EQ(app_->readFile("/tmp/mtdImage/rd.bin"), kNewRamdisk);
    EXPECT_EQ(app_->readFile("/tmp/mtdImage/vendor"), kNewVendor);
    // The old volume files stay backed up on the data volume.
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/zImage"), kOldKernel);
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/rd.gz"), kOldRamdisk);
}

// A raw copy that reads back other bytes than written (same length) fails the
// verification; the rollback puts both copies of every image back.
TEST_F(UbiUpdate, FailedVerificationRestoresBothCopies)
{
    Start();
    ASSERT_TRUE(flash_->corruptRead(Raw("rd.gz").mtd, 4097, 1));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-21") << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 30, 40, 60, -21})) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Checksum of [rd.bin] and MTD [rd.gz] are not match.")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "failed to verify images")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "fail to rollback flash (restore)")) << Describe(r);
    ExpectRestored();
}

// A termination request while the images are installed is taken once
// both copies of every image are new (before their verification): both are
// rolled back, and the run ends with 26 under the flash stage's letter.
TEST_F(UbiUpdate, TerminationDuringTheInstallationRollsBackBothCopies)
{
    Start();
    pid_t signalled = 0;
    const RunResult r = testbed::RunSignalledAt(*app_, {"-r", "/volume1"}, 300, "P:40:", SIGHUP, &signalled);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "P:-26:") << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 30, 40, -26})) << Describe(r);
    EXPECT_FALSE(bootfiles::Mounted(*app_, "/tmp/bootmnt"));
    EXPECT_TRUE(LoggedContaining(r, "terminated by signal 1: the update is stopped")) << Describe(r);
    ExpectRestored();
}

TEST_F(UbiUpdate, FailedInstallationRestoresAndEnds)
{
    Start();
    // The first write to the ramdisk's partition fails: the kernel is
    // installed by then.
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, Raw("rd.gz").mtd, 1, EIO));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 16) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-16") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to write [rd.bin] to MTD [/dev/mtd4]")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "failed to install images")) << Describe(r);
    // The raw partition of the ramdisk was erased for the write: it gets its
    // image back too.
    ExpectRestored();
}

TEST_F(UbiUpdate, GroupUpdateBacksUpButNeitherVerifiesNorRollsBack)
{
    Start();
    ASSERT_TRUE(flash_->corruptRead(Raw("rd.gz").mtd, 4097, 0));
    const RunResult r = Run({"-g"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 30, 40, 60, 70, 80, 100})) << Describe(r);
    EXPECT_FALSE(app_->exists("/tmp/mtdImage"));
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/zImage"), kOldKernel);
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/rd.gz"), kOldRamdisk);
    ExpectRaw("rd.gz", kNewRamdisk);
    EXPECT_EQ(Volume()["rd.bin"], kNewRamdisk);
}

// The volume mounts for the update but not for the rollback: the run ends at
// once with the images as installed.
TEST_F(UbiUpdate, UnmountableVolumeAtRollbackEndsTheRun)
{
    Start();
    ASSERT_TRUE(app_->limitUbiMounts(kVolume, 1));
    ASSERT_TRUE(flash_->corruptRead(Raw("zImage").mtd, 0, 0));
    // A raw-flash backup folder of an earlier run: the end of a run removes
    // it, a run that ends at once does not get there.
    ASSERT_TRUE(app_->mkdirs(app_->updateDir() + "/b@ckup"));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-21") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to mount [ubi0:patch]")) << Describe(r);
    EXPECT_TRUE(app_->exists(app_->updateDir() + "/b@ckup"));
    ExpectRaw("zImage", kNewKernel);
    EXPECT_EQ(Volume()["rd.bin"], kNewRamdisk);
}

TEST_F(UbiUpdate, UnmountableVolumeEndsBeforeAnythingIsWritten)
{
    Start();
    ASSERT_TRUE(app_->limitUbiMounts(kVolume, 0));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, -21})) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to mount volume [ubi0:patch] on [/tmp/bootmnt]")) << Describe(r);
    ExpectRestored();
}

// A required image missing (19) or no backup possible (15): the run ends
// with the volume unmounted again (Run checks it) and nothing written.
TEST_F(UbiUpdate, EndsBeforeWritingWithTheVolumeUnmounted)
{
    const bootfiles::EarlyEnd cases[] = {
        {"required image missing", 19, "Fail to initialize patch info"},
        {"no backup folder", 15, "failed to backup images"},
    };
    for (const bootfiles::EarlyEnd &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        if (HasFatalFailure()) return;
        bootfiles::ArrangeEarlyEnd(*app_, c.status);
        if (HasFatalFailure()) return;
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        const std::vector<int> want = c.status == 19 ? std::vector<int>{0, 10, -19} : std::vector<int>{0, 10, 30, -15};
        EXPECT_EQ(ProgressValues(r, 'P'), want) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, c.line)) << Describe(r);
        ExpectRestored();
        app_.reset();
        flash_.reset();
    }
}

// The boot loader in its NAND partition: written after the images, with a
// new image of whole pages.
TEST_F(UbiUpdate, BootLoaderIsUpdatedAfterTheImages)
{
    Start(false);
    const std::string loader = Pattern(0x30000, 7);
    bootfiles::MakePackage(
        *app_, {{"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}, {"RedBoot.msys", loader}},
        &lines_);
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 30, 40, 60, 70, 80, 100})) << Describe(r);
    ExpectRaw("u-boot", loader);
    ExpectRaw("zImage", kNewKernel);
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/RedBoot.msys"), rawBefore_["u-boot"]);
}

// The loader's image is checked with the boot images, before anything is
// changed: cut to half or a link under the good loader's line, or empty, it
// is refused; without a line of its own it is never written, and the rest
// of the update goes on.
TEST_F(UbiUpdate, ALoaderUnfitToWriteIsRefusedOrLeftAlone)
{
    const std::string loader = Pattern(0x30000, 7);
    const struct {
        const char *what;
        const char *command;
        int status;
    } cases[] = {
        {"cut to half", "head -c 98304 RedBoot.msys > l && mv l RedBoot.msys", 19},
        {"a link to another file", "rm RedBoot.msys && ln -s /etc/passwd RedBoot.msys", 19},
        {"empty", ": > RedBoot.msys", 19},
        {"without a line", "sed -i '/ RedBoot.msys /d' checksum.orva", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Start(false);
        bootfiles::MakePackage(*app_,
                               {{"zImage", kNewKernel},
                                {"rd.bin", kNewRamdisk},
                                {"vendor", kNewVendor},
                                {"RedBoot.msys", loader}},
                               &lines_);
        std::string out;
        ASSERT_EQ(app_->shell("cd " + app_->updateDir() + " && " + c.command, &out), 0) << out;
        ASSERT_TRUE(flash_->clearOpLog());
        const RunResult r = Run({"-r", "/volume1"});
        EXPECT_EQ(r.status, c.status) << Describe(r);
        EXPECT_TRUE(flash_->readFlash(Raw("u-boot").base, Raw("u-boot").size) == rawBefore_["u-boot"]);
        if (c.status != 0) {
            EXPECT_TRUE(LoggedContaining(r, "image [RedBoot.msys]")) << Describe(r);
            EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, -19})) << Describe(r);
            ExpectRestored();
            bootfiles::ExpectNoFlashChange(flash_->opLog());
        } else {
            EXPECT_TRUE(LoggedContaining(r, "Skipping RedBoot.msys: no line of checksum.orva that it matches"))
                << Describe(r);
            ExpectRaw("zImage", kNewKernel);
        }
    }
}

}  // namespace

namespace {

// A normal update (analysis, flash, staging, post-update actions) of a UBI
// device: both copies of every image, and the pieces on the volume.
TEST_F(UbiUpdate, NormalUpdateFlashesAndStages)
{
    Start();
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, true, &lines_);
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, 30, 40, 60, 70, 80, 100})) << Describe(r);
    ExpectRaw("zImage", kNewKernel);
    // No stage's bar ever runs back.
    EXPECT_EQ(testbed::ProgressRunningBack(r.progress), "") << Describe(r);
    ExpectRaw("rd.gz", kNewRamdisk);
    ExpectRaw("vendor", kNewVendor);
    EXPECT_EQ(Volume(), bootfiles::WithNewImages(volumeBefore_, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    bootfiles::ExpectStaged(*app_, r, pieces);
    // No system patch copy on a UBI device: the installed system is not
    // mounted for it.
    EXPECT_FALSE(LoggedContaining(r, "fail to mount root partition at /tmpRoot")) << Describe(r);
    EXPECT_EQ(bootfiles::VolumeEntries(*app_), bootfiles::kStagedVolume);
}

// The boot loader cannot be written (nor restored) after the images were
// installed and verified: the stage finishes with the pending code 21, the
// archives are still staged and the run congratulated, then the rollback
// restores both copies of the images and removes every staged file.
TEST_F(UbiUpdate, BootLoaderFailureAfterStagingRollsBackAndUnstages)
{
    Start(false);
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/RedBoot.msys", Pattern(0x30000, 7)));
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, Raw("u-boot").mtd, 1, EIO, 0));
    const RunResult r = Run({});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "R:-21:") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "failed to Update Uboot in MTD")) << Describe(r);
    const std::vector<int> c = ProgressValues(r, 'C');
    ASSERT_FALSE(c.empty());
    EXPECT_EQ(c.back(), 100) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Congratulations!! The update has been completed!!")) << Describe(r);
    for (const char *part : {"zImage", "rd.gz", "vendor"}) {
        EXPECT_TRUE(flash_->readFlash(Raw(part).base, Raw(part).size) == rawBefore_[part]) << part << " differs";
    }
    EXPECT_EQ(Volume(), volumeBefore_);
    EXPECT_EQ(bootfiles::VolumeEntries(*app_), bootfiles::kUnstagedVolume);
    // The pieces moved out of the update directory are moved back there
    // (the package's only copy); the archive, unpacked rather than moved,
    // never left.
    EXPECT_TRUE(app_->exists(app_->updateDir() + "/hda1.tgz"));
    EXPECT_TRUE(app_->exists(app_->updateDir() + "/packages"));
}

// Bad blocks in the raw partitions: the first block of the kernel's and of
// the ramdisk's. The images lie in the good blocks after them (the old ones
// as the tools wrote them); the update writes, verifies and rolls back
// past the bad blocks and never changes them.
TEST_F(UbiUpdate, BadBlocksInTheRawPartitions)
{
    constexpr uint32_t kBlock = 128u << 10;
    const std::string junk = Pattern(kBlock, 9);
    badBlocks_ = {Raw("zImage").base, Raw("rd.gz").base + 5};
    rawContent_ = {{"zImage", junk + kOldKernel}, {"rd.gz", junk + kOldRamdisk}};
    for (bool corrupt : {false, true}) {
        SCOPED_TRACE(corrupt ? "verification fails" : "clean update");
        Start();
        if (corrupt) {
            ASSERT_TRUE(flash_->corruptRead(Raw("rd.gz").mtd, kBlock + 4097, 0));
        }
        const RunResult r = Run({"-r", "/volume1"});
        if (corrupt) {
            ASSERT_EQ(r.status, 21) << Describe(r);
            EXPECT_TRUE(LoggedContaining(r, "Checksum of [rd.bin] and MTD [rd.gz] are not match.")) << Describe(r);
            ExpectRestored();
            continue;
        }
        ASSERT_EQ(r.status, 0) << Describe(r);
        for (const auto &[part, image] :
             std::map<std::string, std::string>{{"zImage", kNewKernel}, {"rd.gz", kNewRamdisk}}) {
            const std::string raw = flash_->readFlash(Raw(part).base, Raw(part).size);
            EXPECT_TRUE(raw.compare(0, kBlock, junk) == 0) << part << ": the bad block changed";
            EXPECT_TRUE(raw.compare(kBlock, image.size(), image) == 0) << part << " holds other data";
            EXPECT_EQ(raw.find_first_not_of('\xFF', kBlock + image.size()), std::string::npos) << part;
        }
        ExpectRaw("vendor", kNewVendor);
        EXPECT_TRUE(app_->readFile("/tmp/mtdImage/rd.bin") == kNewRamdisk);
    }
}

// A kernel that fits its partition but not the partition's good blocks is
// refused before anything is changed.
TEST_F(UbiUpdate, KernelLargerThanTheGoodBlocksIsRefused)
{
    constexpr uint32_t kBlock = 128u << 10;
    badBlocks_ = {Raw("zImage").base + 3 * kBlock, Raw("zImage").base + 7 * kBlock};
    Start();
    const std::string kernel = Pattern(Raw("zImage").size - kBlock - 100, 8);
    bootfiles::MakePackage(*app_, {{"zImage", kernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}}, &lines_);
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 19) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "does not fit MTD [/dev/mtd3]: 3932160 bytes in good blocks (2 bad)"))
        << Describe(r);
    ExpectRestored();
}

}  // namespace

namespace {

// A run killed while it writes the ramdisk (the kernel new in both copies,
// the ramdisk's raw partition erased), then a reboot. The next run puts both
// copies of every image back from the backup before it takes its own; when
// it has to roll back, both copies are those from before the first run.
TEST_F(UbiUpdate, ARunKilledWhileWritingIsRepairedByTheNextRun)
{
    Start();
    bootfiles::KillUpdaterAtRun(*app_, "/usr/orva/bin/nandwrite", 2);
    const RunResult killed = bootfiles::RunKilled(*app_, {"-r", "/volume1"});
    ASSERT_TRUE(bootfiles::WasKilled(killed)) << Describe(killed);
    ASSERT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    ExpectRaw("zImage", kNewKernel);
    bootfiles::RebootAfterKill(*app_, {"/usr/orva/bin/nandwrite"});

    // The next run's verification fails: the dump tool fails. It rolls
    // back, reading the flash itself.
    std::string out;
    ASSERT_EQ(app_->shell("cp -p /usr/orva/bin/nanddump /run/nanddump.real", &out), 0) << out;
    ASSERT_TRUE(app_->writeFile("/usr/orva/bin/nanddump", "#!/bin/sh\nexit 1\n", 0755));
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 21) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [/dev/mtd3]")) << Describe(r);
    ExpectRestored();
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));

    // A kill, a reboot and a rerun that goes through: both copies new.
    ASSERT_EQ(app_->shell("mv /run/nanddump.real /usr/orva/bin/nanddump", &out), 0) << out;
    bootfiles::KillUpdaterAtRun(*app_, "/usr/orva/bin/nandwrite", 2);
    ASSERT_TRUE(bootfiles::WasKilled(bootfiles::RunKilled(*app_, {"-r", "/volume1"})));
    bootfiles::RebootAfterKill(*app_, {"/usr/orva/bin/nandwrite"});
    const RunResult ok = Run({"-r", "/volume1"});
    ASSERT_EQ(ok.status, 0) << Describe(ok);
    ExpectRaw("zImage", kNewKernel);
    ExpectRaw("rd.gz", kNewRamdisk);
    ExpectRaw("vendor", kNewVendor);
    EXPECT_EQ(Volume(), bootfiles::WithNewImages(volumeBefore_, lines_, kNewKernel, kNewRamdisk, kNewVendor));
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
}

// A run killed during its staging has new images in both copies and an
// update that has not ended: after a reboot the next run does not take the
// new images for old. Stopped during its own staging, it rolls back to the
// images from before the first run and says so truthfully.
TEST_F(UbiUpdate, ARunCutDuringTheStagingIsRolledBackToTheOldImagesByARerun)
{
    Start();
    bootfiles::StagedPieces pieces;
    bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
    const auto atStaging = [&](int signo) { return bootfiles::RunSignalledAtRecord(*app_, "C:0:", signo); };
    const RunResult cut = atStaging(SIGKILL);
    ASSERT_TRUE(bootfiles::WasKilled(cut)) << Describe(cut);
    ExpectRaw("zImage", kNewKernel);
    bootfiles::RebootAfterKill(*app_, {});

    const RunResult r = atStaging(SIGTERM);
    ASSERT_EQ(r.status, 26) << Describe(r);
    ExpectRestored();
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
}

// A run cut once its staging has ended (at the post-update actions' record
// 'C' 100, or at its success record 'R' 0) has ended the update: its journal
// is gone, so the next run is an ordinary one. So is a run cut as its
// journal went (the journal says the staging had ended: the journal copied
// during the staging, with that step). Stopped after its own installation,
// the next run rolls back to what it found, the new images, instead of
// putting the old ones back under the new staged system.
TEST_F(UbiUpdate, ARunCutAfterItsSuccessIsNotRolledBackByTheNextRun)
{
    constexpr char kJournal[] = "/volume1/orvab@ckup/update.journal";
    for (const char *record : {"C:100:", "R:0:", ""}) {
        SCOPED_TRACE(*record ? std::string("cut at ") + record : std::string("cut as the journal went"));
        Start();
        bootfiles::StagedPieces pieces;
        bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
        if (*record) {
            const RunResult cut = bootfiles::RunSignalledAtRecord(*app_, record, SIGKILL);
            ASSERT_TRUE(bootfiles::WasKilled(cut)) << Describe(cut);
            bootfiles::RebootAfterKill(*app_, {});
        } else {
            testbed::RunOptions c;
            c.timeoutSeconds = 300;
            c.progressPauses = true;
            c.onProgress = [&](const std::string &now) {
                if (now.rfind("C:70:", 0) == 0) app_->shell(std::string("cp ") + kJournal + " /run/journal.cut");
            };
            const RunResult done = app_->run(c);
            ASSERT_EQ(done.status, 0) << Describe(done);
            std::string out;
            ASSERT_EQ(app_->shell(std::string("mkdir -p /volume1/orvab@ckup && cp /run/journal.cut ") +
                                      kJournal + " && echo 'step staged' >> " + kJournal,
                                  &out),
                      0)
                << out;
            ASSERT_TRUE(testbed::JournalHas(*app_, "boot-files"));
        }
        const std::map<std::string, std::string> updated = Volume();

        testbed::RunOptions o;
        o.args = {"-r", "/volume1"};
        o.timeoutSeconds = 300;
        o.progressPauses = true;
        pid_t signalled = 0;
        o.onProgress = [&](const std::string &now) {
            if (signalled == 0 && now.rfind("P:60:", 0) == 0) {
                signalled = testbed::UpdaterPid(app_->initPid());
                if (signalled > 0) kill(signalled, SIGTERM);
            }
        };
        const RunResult r = app_->run(o);
        ASSERT_GT(signalled, 0) << Describe(r);
        EXPECT_EQ(r.status, 26) << Describe(r);
        if (!*record) {
            EXPECT_TRUE(LoggedContaining(r, "the unfinished update had ended new")) << Describe(r);
        }
        ExpectRaw("zImage", kNewKernel);
        ExpectRaw("rd.gz", kNewRamdisk);
        EXPECT_EQ(Volume(), updated);
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    }
}

// A run cut during its staging has written the boot loader too: the
// loader's record stands in the journal until the whole update has ended,
// so the next run puts the old loader back whenever it puts the old images
// back: stopped in its own staging (the old system, restored completely),
// or installing another package, one that carries no loader (its images,
// over the old loader).
TEST_F(UbiUpdate, ALoaderWrittenBeforeACutIsPutBackWithTheImagesByARerun)
{
    const std::string loader = Pattern(0x30000, 7);
    const std::string otherKernel = Pattern(110007, 8);
    for (const bool samePackage : {true, false}) {
        SCOPED_TRACE(samePackage ? "the same package, stopped" : "another package without a loader");
        Start(false);
        ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/RedBoot.msys", loader));
        bootfiles::StagedPieces pieces;
        bootfiles::AddStagedPieces(*app_, &pieces, false, &lines_);
        const RunResult cut = bootfiles::RunSignalledAtRecord(*app_, "C:0:", SIGKILL);
        ASSERT_TRUE(bootfiles::WasKilled(cut)) << Describe(cut);
        ExpectRaw("u-boot", loader);
        ExpectRaw("zImage", kNewKernel);
        ASSERT_TRUE(testbed::JournalHas(*app_, "boot-loader"));
        bootfiles::RebootAfterKill(*app_, {});

        if (samePackage) {
            const RunResult r = bootfiles::RunSignalledAtRecord(*app_, "C:0:", SIGTERM);
            ASSERT_EQ(r.status, 26) << Describe(r);
            EXPECT_TRUE(LoggedContaining(r, "(package ")) << Describe(r);
            ExpectRestored();
            ExpectSaidRestored(r);
        } else {
            ASSERT_EQ(app_->shell("rm -f " + app_->updateDir() + "/RedBoot.msys"), 0);
            bootfiles::MakePackage(*app_, {{"zImage", otherKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}},
                                   &lines_);
            const RunResult r = Run({"-r", "/volume1"});
            ASSERT_EQ(r.status, 0) << Describe(r);
            EXPECT_TRUE(LoggedContaining(r, ", another than this one;")) << Describe(r);
            ExpectRaw("zImage", otherKernel);
            EXPECT_TRUE(flash_->readFlash(Raw("u-boot").base, Raw("u-boot").size) == rawBefore_["u-boot"])
                << "the cut run's loader stayed";
        }
        EXPECT_FALSE(app_->exists("/volume1/orvab@ckup/update.journal"));
    }
}

}  // namespace

namespace {

// Every image is checked before the first change, with and without the
// checks of a normal run: a refusal ends 19 with both copies of every image
// as they were and nothing erased. A kernel one page larger than its raw
// partition is refused there too.
TEST_F(UbiUpdate, AnImageUnfitToInstallChangesNothing)
{
    Start();
    const std::vector<std::pair<std::string, std::string>> images = {
        {"zImage", kNewKernel}, {"rd.bin", kNewRamdisk}, {"vendor", kNewVendor}};
    std::vector<bootfiles::BadImage> cases(std::begin(bootfiles::kBadKernels), std::end(bootfiles::kBadKernels));
    cases.push_back({"a kernel larger than its partition", "head -c 4198400 /dev/zero > zImage && /bin/true"});
    for (const bootfiles::BadImage &bad : cases) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{"-g"}, {"-r", "/volume1"}}) {
            SCOPED_TRACE(std::string(bad.what) + " " + args[0]);
            if (std::string(bad.what).find("larger") != std::string::npos) {
                // A package whose line describes the large kernel.
                ASSERT_EQ(app_->shell("rm -f " + app_->updateDir() + "/zImage"), 0);
                bootfiles::MakePackage(*app_, {{"zImage", std::string(4198400, 'k')}, images[1], images[2]}, &lines_);
            } else {
                bootfiles::SpoilKernel(*app_, images, &lines_, bad);
            }
            if (HasFatalFailure()) return;
            ASSERT_TRUE(flash_->clearOpLog());
            const RunResult r = Run(args);
            EXPECT_EQ(r.status, 19) << Describe(r);
            EXPECT_EQ(ProgressValues(r, 'P'), (std::vector<int>{0, 10, -19})) << Describe(r);
            ExpectRestored();
            bootfiles::ExpectNoFlashChange(flash_->opLog());
            EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
        }
    }
}

// Every write to the kernel's raw partition fails: the installation fails,
// and so does the restore of that partition. The run ends 16 as before, but
// the user is told which copy was not restored, and the record stays for
// the next run. Likewise a rollback whose erase of that partition fails.
TEST_F(UbiUpdate, ARestoreThatFailsSaysWhatWasNotRestored)
{
    struct Case {
        const char *what;
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {"every write to the kernel's partition fails", {"-r", "/volume1"}, 16},
        {"the rollback's erase of the kernel's partition fails", {"-r", "/volume1"}, 21},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        if (HasFatalFailure()) return;
        if (c.status == 16) {
            ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Write, Raw("zImage").mtd, 1, EIO, 0));
        } else {
            // The verification fails; the installation erases the kernel's
            // partition block by block once, every later erase fails.
            ASSERT_TRUE(flash_->corruptRead(Raw("rd.gz").mtd, 4097, 1));
            const uint64_t blocks = Raw("zImage").size / (128u << 10);
            ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Erase, Raw("zImage").mtd, blocks + 1, EIO, 0));
        }
        const RunResult r = Run(c.args);
        EXPECT_EQ(r.status, c.status) << Describe(r);
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
                  "extramsg=\"The old system was NOT restored: partitions [/dev/mtd3] could not be restored. "
                  "Do not reboot; run the same update again.\"\n")
            << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "The old system was NOT restored")) << Describe(r);
        EXPECT_TRUE(testbed::JournalHas(*app_, "boot-files"));
        // Everything else is back.
        EXPECT_EQ(Volume(), volumeBefore_);
        ExpectRaw("rd.gz", kOldRamdisk);

        // Once the fault is gone the next run repairs and updates.
        ASSERT_TRUE(flash_->clearFaults());
        const RunResult again = Run(c.args);
        EXPECT_EQ(again.status, 0) << Describe(again);
        ExpectRaw("zImage", kNewKernel);
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
        app_.reset();
        flash_.reset();
    }
}

// The installation stops before it changes any raw partition, and the tools
// that would read the raw partitions back or rewrite them fail too: the
// rollback leaves the partitions this run never touched alone and says the
// old system is back, as it is.
TEST_F(UbiUpdate, ARollbackLeavesAloneTheRawPartitionsTheRunNeverChanged)
{
    Start();
    FailTools({"/bin/grep", "/usr/orva/bin/nanddump", "/usr/orva/bin/flash_erase"});
    if (HasFatalFailure()) return;
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 16) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to get checksum.")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "[/dev/mtd3] was not changed by this run")) << Describe(r);
    ExpectSaidRestored(r);
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    ExpectRestored();
}

// The run asks the erase tool for the kernel's raw partition, but the tool
// fails without erasing, and the dump tool fails too: the rollback reads the
// flash itself, finds every raw copy as its backup and says so.
TEST_F(UbiUpdate, ARollbackReadsTheFlashItselfWhenTheToolsFail)
{
    Start();
    FailTools({"/usr/orva/bin/nanddump", "/usr/orva/bin/flash_erase"});
    if (HasFatalFailure()) return;
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 16) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to erase MTD [/dev/mtd3]")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "[/dev/mtd3] is as its backup")) << Describe(r);
    ExpectSaidRestored(r);
    ExpectRestored();
}

}  // namespace

namespace {

// A run killed with the volume mounted, at several steps (writing the raw
// copies, once everything is installed, while verifying), then a rerun in
// the same boot: the dead run's mount is still at /tmp/bootmnt. The rerun
// puts both copies back from the backup, updates, and leaves nothing
// mounted there; both copies of every image are new.
TEST_F(UbiUpdate, ARunKilledWithTheVolumeMountedIsRepairedByARerunInTheSameBoot)
{
    const bootfiles::ToolRun kills[] = {
        {"/usr/orva/bin/nandwrite", 2},
        {"/bin/sync", 1},
        {"/usr/orva/bin/nanddump", 2},
    };
    for (const auto &k : kills) {
        SCOPED_TRACE(k.Name());
        Start();
        if (HasFatalFailure()) return;
        bootfiles::KillThenRerunInTheSameBoot(*app_, k.tool, k.nth, {"-r", "/volume1"},
                                              [this](auto args) { return Run(args); });
        if (HasFatalFailure()) return;
        ExpectRaw("zImage", kNewKernel);
        ExpectRaw("rd.gz", kNewRamdisk);
        ExpectRaw("vendor", kNewVendor);
        EXPECT_EQ(Volume(), bootfiles::WithNewImages(volumeBefore_, lines_, kNewKernel, kNewRamdisk, kNewVendor));
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
        app_.reset();
        flash_.reset();
    }
}

}  // namespace

namespace {

// An image the volume has no file of still has old contents in its raw
// partition: the image the volume lost, other bytes up to the partition's
// end, or nothing (erased). The update writes the partition; when it then
// rolls back (the ramdisk's copy does not verify), the partition reads back
// as before, byte for byte, and the volume again has no such file.
TEST_F(UbiUpdate, ARollbackRestoresARawPartitionWhoseImageTheVolumeLacked)
{
    const struct {
        const char *what;
        std::string raw;  // the vendor partition's contents (empty: erased)
    } cases[] = {
        {"the old image", kOldVendor},
        {"bytes to the partition's end", Pattern(Raw("vendor").size, 10)},
        {"erased", ""},
    };
    notInVolume_ = {"vendor"};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        rawContent_ = {{"vendor", c.raw}};
        Start();
        if (HasFatalFailure()) return;
        ASSERT_EQ(Volume().count("vendor"), 0u);
        ASSERT_TRUE(flash_->corruptRead(Raw("rd.gz").mtd, 4097, 1));
        const RunResult r = Run({"-r", "/volume1"});
        ASSERT_EQ(r.status, 21) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "Restoring [/dev/mtd5]")) << Describe(r);
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
                  "extramsg=\"The old system was restored completely and verified.\"\n")
            << Describe(r);
        ExpectRestored();
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));

        // The next run (the fault gone) installs.
        ASSERT_TRUE(flash_->clearFaults());
        const RunResult ok = Run({"-r", "/volume1"});
        ASSERT_EQ(ok.status, 0) << Describe(ok);
        ExpectRaw("vendor", kNewVendor);
        app_.reset();
        flash_.reset();
    }
}

}  // namespace
