// USB-boot updates end to end: the real updater in the simulated appliance,
// which boots from USB; its boot partition "/dev/orvaboot2" is an ext2 image
// on a loop device that the updater mounts itself at "/tmp/bootmnt", and its
// install count file keeps every write.
#include <gtest/gtest.h>

#include <sys/sem.h>

#include <csignal>
#include <functional>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "appliance.h"
#include "boot_partition.h"
#include "package_builder.h"
#include "run_checks.h"
#include "test_data.h"
#include "tests/e2e_bootfiles/bootfiles_common.h"

namespace {

using testbed::Pattern;

using Files = std::map<std::string, std::string>;
using testbed::CountLoggedContaining;
using testbed::Describe;
using testbed::LoggedContaining;
using testbed::ProgressRecord;
using testbed::ProgressRecords;
using testbed::RunResult;

constexpr const char *kProbe = "/usr/local/bin/boot_probe";
constexpr const char kSfdiskTable[] = "/etc/testbed/sfdisk.table";
const std::string kPlainDisk =
    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"
    "/dev/sda2=/dev/sda2       4194367   5242942   1048576  82  Linux swap\n"
    "/dev/sda3=/dev/sda3       5242943  62914559  57671617  83  Linux\n";

std::string Show(const std::vector<ProgressRecord> &p)
{
    std::string s;
    for (const ProgressRecord &x : p) s += std::string(1, x.letter) + ":" + std::to_string(x.value) + " ";
    return s;
}

// The boot file system before any run: the images the boot loader knows,
// and a checksum file of its own.
const Files kBefore = {{"zImage", Pattern(20000, 1)},
                       {"rd.gz", Pattern(30000, 2)},
                       {"vendor", Pattern(900, 3)},
                       {"checksum.orva", "old checksum lines\n"}};

class UsbBoot : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = testbed::BootPartition::Unsupported("ext2");
        if (!why.empty()) GTEST_SKIP() << why;
    }

    void TearDown() override
    {
        boot_.reset();
        app_.reset();
    }

    // A running 5.0 build 100 system that boots from USB, with the boot
    // partition holding kBefore.
    void Start(testbed::ApplianceConfig cfg = {})
    {
        cfg.dynModule = "1";
        cfg.installFlagCounter = true;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
        app_ = std::make_unique<testbed::Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(app_->writeFile(kSfdiskTable, kPlainDisk));
        ASSERT_TRUE(app_->installProgram(testbed::BinDir() + "/bootprobe/boot_probe", kProbe));
        boot_ = std::make_unique<testbed::BootPartition>(*app_, "ext2", kBefore);
        ASSERT_TRUE(boot_->ok()) << boot_->error();
    }

    // The update package: new zImage, rd.bin and vendor with their checksum
    // lines, VERSION and an archive to stage.
    void Package(Files images = {
                     {"zImage", Pattern(50000, 11)}, {"rd.bin", Pattern(70000, 12)}, {"vendor", Pattern(1200, 13)}})
    {
        images_ = images;
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        std::vector<std::string> listed;
        for (const auto &[name, content] : images) {
            pkg.file(name, content);
            listed.push_back(name);
        }
        pkg.only(listed);
        pkg.archive(testbed::MakeArchiveContent(64u << 10, testbed::ArchiveContent::kFast));
        std::string error;
        ASSERT_TRUE(pkg.build(&error, &lines_)) << error;
    }

    // The boot partition's kernel reads back other bytes than the package's:
    // the checksum tool answers for it as for another file, so every
    // verification of the boot partition fails there (the package's own
    // kernel still matches its line).
    void KernelReadsBackWrong()
    {
        std::string out;
        ASSERT_EQ(app_->shell("mv /usr/bin/cksum /usr/bin/cksum.real", &out), 0) << out;
        ASSERT_TRUE(app_->writeFile("/usr/bin/cksum",
                                    "#!/bin/sh\n"
                                    "[ \"$3\" = /tmp/bootmnt/zImage ] && set -- \"$1\" \"$2\" /etc/passwd\n"
                                    "exec /usr/bin/cksum.real \"$@\"\n",
                                    0755));
    }

    // Sets the immutable attribute on a file of the boot partition: it reads
    // as before but cannot be replaced.
    void MakeImmutable(const std::string &name)
    {
        std::string out;
        ASSERT_EQ(app_->shell("mkdir -p /tmp/immutable && mount -t ext2 /dev/orvaboot2 /tmp/immutable && "
                              "chattr +i /tmp/immutable/" +
                                  name + "; rc=$?; umount /tmp/immutable; exit $rc",
                              &out),
                  0)
            << out;
    }

    std::string Line(const std::string &name) const
    {
        for (const auto &l : lines_)
            if (l.name == name) return l.text();
        return "<no line for " + name + ">";
    }

    RunResult Run(std::vector<std::string> args = {})
    {
        RunResult r = testbed::RunUpdater(*app_, std::move(args), 300);
        EXPECT_TRUE(r.error.empty()) << r.error;
        return r;
    }

    Files BootFiles()
    {
        auto f = boot_->files();
        EXPECT_TRUE(f.has_value()) << boot_->error();
        return f.value_or(Files{});
    }

    // The boot file system with the package's images installed.
    Files Installed(bool checksum) const
    {
        Files f = kBefore;
        for (const auto &[name, content] : images_) f[name] = content;
        if (checksum) f["checksum.orva"] = Line("zImage") + Line("rd.bin") + Line("vendor");
        return f;
    }

    std::string SemValue()
    {
        std::string out;
        app_->shell(std::string(kProbe) + " semval", &out);
        return out;
    }

    // Every raise of the install count was lowered again, never below where
    // it started.
    void ExpectCountBalanced(const std::string &writes, size_t opens)
    {
        std::string want;
        for (size_t i = 0; i < opens; ++i) want += "10";
        EXPECT_EQ(writes, want);
    }

    std::unique_ptr<testbed::Appliance> app_;
    std::unique_ptr<testbed::BootPartition> boot_;
    Files images_;
    std::vector<testbed::ChecksumLine> lines_;
};

std::vector<ProgressRecord> FlashProgress(const RunResult &r)
{
    std::vector<ProgressRecord> p;
    for (const ProgressRecord &x : ProgressRecords(r.progress))
        if (x.letter == 'P') p.push_back(x);
    return p;
}

const std::vector<ProgressRecord> kVerifiedFlash = {{'P', 0},  {'P', 10}, {'P', 30}, {'P', 40},
                                                    {'P', 60}, {'P', 70}, {'P', 80}, {'P', 100}};

TEST_F(UsbBoot, AWholeUpdateInstallsAndVerifiesTheImages)
{
    Start();
    Package();
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Show(FlashProgress(r)), Show(kVerifiedFlash)) << Describe(r);
    const auto all = ProgressRecords(r.progress);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE((all.front() == ProgressRecord{'A', 0})) << Show(all);
    // After the flash stage: the staging's C records, then R 0.
    auto firstC = std::find_if(all.begin(), all.end(), [](const ProgressRecord &p) { return p.letter == 'C'; });
    ASSERT_NE(firstC, all.end()) << Show(all);
    EXPECT_TRUE((*firstC == ProgressRecord{'C', 0}));
    EXPECT_TRUE((all.back() == ProgressRecord{'R', 0})) << Show(all);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");

    EXPECT_EQ(BootFiles(), Installed(true));
    EXPECT_FALSE(LoggedContaining(r, "failed to verify images")) << Describe(r);
    // Opened for the installation, closed and opened again for the
    // verification, closed at the end.
    ExpectCountBalanced(app_->installFlagWrites(), 2);
    EXPECT_EQ(SemValue(), "semval 1\n");
    // What the installation replaced is kept on the volume.
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/zImage"), kBefore.at("zImage"));
    EXPECT_EQ(app_->readFile("/volume1/orvab@ckup/checksum.orva"), kBefore.at("checksum.orva"));
}

TEST_F(UsbBoot, AVerificationThatKeepsFailingIsRetriedFiveTimesThenRolledBack)
{
    Start();
    Package();
    KernelReadsBackWrong();
    const RunResult r = Run();
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-21") << r.finalProgress;
    EXPECT_EQ(CountLoggedContaining(r.syslog, "file [zImage] is being copied to [/tmp/bootmnt]"), 5u) << Describe(r);
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(LoggedContaining(r, "failed to verify images, retry " + std::to_string(i))) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "failed to verify images, retry 5"));
    EXPECT_EQ(CountLoggedContaining(r.syslog, "ORVABootVerifyPatch("), 5u) << Describe(r);
    const auto p = FlashProgress(r);
    EXPECT_EQ(std::count(p.begin(), p.end(), ProgressRecord{'P', 60}), 5) << Show(p);
    // Nothing staged, and the boot file system exactly as before the run.
    EXPECT_FALSE(std::any_of(p.begin(), p.end(), [](const ProgressRecord &x) { return x.value == 70; }));
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_TRUE(LoggedContaining(r, "Removing file [/tmp/bootmnt/rd.bin], result[0]")) << Describe(r);
    // The five verifications and the rollback each opened and closed it.
    ExpectCountBalanced(app_->installFlagWrites(), 7);
    EXPECT_EQ(SemValue(), "semval 1\n");
}

TEST_F(UsbBoot, WithoutChecksumTheImagesAreInstalledOnceAndNotVerified)
{
    Start();
    Package();
    const RunResult r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Show(FlashProgress(r)), "P:0 P:10 P:30 P:40 P:60 P:70 P:80 P:100 ") << Describe(r);
    EXPECT_EQ(BootFiles(), Installed(false));
    EXPECT_EQ(CountLoggedContaining(r.syslog, "is being copied to"), 3u) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "fail to copy checksum file")) << Describe(r);
    ExpectCountBalanced(app_->installFlagWrites(), 1);
}

TEST_F(UsbBoot, AGroupUpdateWhoseVerificationFailsEndsWithoutARestore)
{
    Start();
    Package();
    KernelReadsBackWrong();
    const RunResult r = Run({"-g"});
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-21");
    EXPECT_TRUE(LoggedContaining(r, "failed to verify images, retry 0")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "retry 1"));
    EXPECT_FALSE(LoggedContaining(r, "Restoring ["));
    // No backup, the new images stay.
    EXPECT_EQ(BootFiles(), Installed(true));
    EXPECT_FALSE(app_->exists("/volume1/orvab@ckup"));
    ExpectCountBalanced(app_->installFlagWrites(), 2);
    EXPECT_EQ(SemValue(), "semval 1\n");
}

TEST_F(UsbBoot, AnInstallationThatFailsHalfWayIsUndone)
{
    Start();
    Package();
    // The old vendor file cannot be replaced: the installation fails after
    // the kernel and the ramdisk were copied.
    MakeImmutable("vendor");
    const RunResult r = Run();
    EXPECT_EQ(r.status, 16) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-16");
    EXPECT_TRUE(LoggedContaining(r, "failed to install images")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    ExpectCountBalanced(app_->installFlagWrites(), 1);
    EXPECT_EQ(SemValue(), "semval 1\n");
}

TEST_F(UsbBoot, ARequiredImageMissingFromThePackageChangesNothing)
{
    Start();
    Package({{"zImage", Pattern(50000, 11)}, {"vendor", Pattern(1200, 13)}});
    const RunResult r = Run();
    EXPECT_EQ(r.status, 19) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-19");
    EXPECT_TRUE(LoggedContaining(r, "Lake of rd.bin for upgrade")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "fail to initialize patch info")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    ExpectCountBalanced(app_->installFlagWrites(), 1);
    EXPECT_EQ(SemValue(), "semval 1\n");
}

TEST_F(UsbBoot, ABootPartitionAlreadyMountedThereEndsTheRunAndFreesTheSemaphore)
{
    Start();
    Package();
    std::string out;
    ASSERT_EQ(app_->shell("mkdir -p /tmp/bootmnt && mount -t ext2 /dev/orvaboot2 /tmp/bootmnt", &out), 0) << out;
    const RunResult r = Run();
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "fail to unlock boot partition")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "failed to mount boot device")) << Describe(r);
    EXPECT_EQ(SemValue(), "semval 1\n");
    ExpectCountBalanced(app_->installFlagWrites(), 1);
    app_->shell("umount /tmp/bootmnt");
    EXPECT_EQ(BootFiles(), kBefore);
}

TEST_F(UsbBoot, AnotherHolderOfTheSemaphoreKeepsTheUpdateWaitingUntilItLetsGo)
{
    Start();
    Package();
    ASSERT_EQ(app_->shell(std::string(kProbe) + " hold 3 /tmp/holder </dev/null >/dev/null 2>&1 &"), 0);
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        held = app_->readFile("/tmp/holder").value_or("") == "held\n";
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = Run({"-r", "/volume1"});
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    // The holder never saw the partition mounted while it held it.
    EXPECT_EQ(app_->readFile("/tmp/holder").value_or(""), "held\nfree\n");
    EXPECT_EQ(BootFiles(), Installed(false));
    EXPECT_EQ(SemValue(), "semval 1\n");
}

// A termination request while the updater waits for the semaphore another
// program holds: the wait ends, the run ends at once before any change and
// says so, having taken nothing (no count raised, no mount).
TEST_F(UsbBoot, ATerminationRequestEndsTheWaitForTheSemaphore)
{
    Start();
    Package();
    ASSERT_EQ(app_->shell(std::string(kProbe) + " hold 60 /tmp/holder </dev/null >/dev/null 2>&1 &"), 0);
    bool held = false;
    for (int i = 0; i < 100 && !held; ++i) {
        held = app_->readFile("/tmp/holder").value_or("") == "held\n";
        if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(held);
    testbed::RunOptions o;
    o.timeoutSeconds = 120;
    pid_t signalled = 0;
    std::chrono::steady_clock::time_point sent;
    o.onProgress = [&](const std::string &record) {
        if (signalled != 0 || record.compare(0, 4, "P:0:") != 0) return;
        // Well inside the wait: the partition is the sequence's first step.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        signalled = testbed::UpdaterPid(app_->initPid());
        if (signalled > 0) kill(signalled, SIGTERM);
        sent = std::chrono::steady_clock::now();
    };
    const RunResult r = app_->run(o);
    const auto took = std::chrono::steady_clock::now() - sent;
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "P:-26:") << Describe(r);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(LoggedContaining(r, "the wait for the boot partition ended by signal 15")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "nothing was changed")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_EQ(app_->installFlagWrites(), "");
    EXPECT_FALSE(app_->exists("/volume1/OrvaUpgrade.tar.gz"));
    const std::string log = app_->readFile("/var/log/orvaupdate.log").value_or("");
    EXPECT_NE(log.find("The update was stopped before any change: nothing was changed.\n"), std::string::npos) << log;
}

// A group update cannot roll back: a request after its flash stage has made
// the boot files new ends the run as a success with the files new, not as
// a failure that undoes nothing.
TEST_F(UsbBoot, ATerminationRequestAfterAGroupUpdatesFlashStageEndsAsASuccess)
{
    Start();
    Package();
    pid_t signalled = 0;
    const RunResult r = testbed::RunSignalledAt(*app_, {"-g"}, 300, "P:100:", SIGTERM, &signalled);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "terminated by signal 15: the devices are new, nothing is left to undo"))
        << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Failed to accomplish")) << Describe(r);
    EXPECT_EQ(BootFiles(), Installed(true));
}

// The partition cannot be opened again after the pause before the
// verification (someone else mounted it meanwhile): the run ends with 21 at
// once, and the partition it left closed stays closed, the semaphore and the
// count given back.
TEST_F(UsbBoot, AFailedReopenAfterThePauseEndsTheRun)
{
    Start();
    Package();
    testbed::RunOptions o;
    o.timeoutSeconds = 300;
    bool mounted = false;
    o.onProgress = [&](const std::string &record) {
        if (mounted || record.rfind("P:60:", 0) != 0) return;
        mounted = true;
        // Well inside the five seconds the partition stays closed.
        std::string out;
        EXPECT_EQ(app_->shell("sleep 1 && mount -t ext2 /dev/orvaboot2 /tmp/bootmnt", &out), 0) << out;
    };
    const RunResult r = app_->run(o);
    ASSERT_TRUE(mounted) << Describe(r);
    app_->shell("umount /tmp/bootmnt");
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "P:-21:") << r.finalProgress;
    EXPECT_EQ(CountLoggedContaining(r.syslog, "fail to unlock boot partition"), 1u) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "ORVABootVerifyPatch(")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Restoring [")) << Describe(r);
    EXPECT_EQ(SemValue(), "semval 1\n");
    ExpectCountBalanced(app_->installFlagWrites(), 2);
    EXPECT_EQ(BootFiles(), Installed(true));
}

TEST_F(UsbBoot, ABootLoaderFailureAfterTheImagesRollsThemBack)
{
    // The loader's partition is listed, but its device is no MTD device:
    // its backup cannot be checked, and the loader update fails.
    testbed::ApplianceConfig cfg;
    cfg.procMtd = "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"u-boot\"\n";
    Start(cfg);
    Package({{"zImage", Pattern(50000, 11)},
             {"rd.bin", Pattern(70000, 12)},
             {"vendor", Pattern(1200, 13)},
             {"RedBoot.msys", Pattern(4000, 14)}});
    ASSERT_TRUE(app_->writeFile("/dev/mtd0", Pattern(0x40000, 15)));
    const RunResult r = Run({"-r", "/volume1"});
    EXPECT_EQ(r.status, 21) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 5), "R:-21") << r.finalProgress;
    EXPECT_TRUE(LoggedContaining(r, "failed to Update Uboot in MTD")) << Describe(r);
    EXPECT_EQ(Show(FlashProgress(r)), "P:0 P:10 P:30 P:40 P:60 P:70 P:80 P:100 ") << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    // Opened for the installation and again for the restore.
    ExpectCountBalanced(app_->installFlagWrites(), 2);
    EXPECT_EQ(SemValue(), "semval 1\n");
}

}  // namespace

namespace {

// The names at the top of the volume, sorted.
std::vector<std::string> VolumeEntries(testbed::Appliance &app) { return testbed::DirectoryEntries(app, "/volume1"); }

// Every piece a normal update stages, added to the package (the images'
// checksum lines stay as Package() wrote them).
std::string AddStagedPieces(testbed::Appliance &app, bool createVolume,
                            std::vector<std::string> listed = {"zImage", "rd.bin", "vendor"})
{
    const std::string unpacked = testbed::MakeArchiveContent(2 << 20, testbed::ArchiveContent::kFast, 5);
    testbed::PackageBuilder pkg(app.hostPath(app.updateDir()));
    pkg.only(std::move(listed));
    pkg.archive(unpacked).packages({{"a.opk", "package a"}}).indexdb("index database").hdpackImage("pack");
    if (createVolume) pkg.createVolume("2048\n");
    std::string error;
    EXPECT_TRUE(pkg.build(&error)) << error;
    return unpacked;
}

// A normal update from end to end: the boot partition written and verified,
// then every piece staged on the volume and the volume-creation markers.
TEST_F(UsbBoot, ANormalUpdateStagesEveryPiece)
{
    Start();
    Package();
    const std::string unpacked = AddStagedPieces(*app_, true);
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Show(FlashProgress(r)), Show(kVerifiedFlash)) << Describe(r);
    std::vector<int> c;
    // No stage's bar ever runs back.
    EXPECT_EQ(testbed::ProgressRunningBack(r.progress), "") << Describe(r);
    for (const ProgressRecord &p : ProgressRecords(r.progress))
        if (p.letter == 'C') c.push_back(p.value);
    ASSERT_GE(c.size(), 3u) << Describe(r);
    EXPECT_TRUE(std::is_sorted(c.begin(), c.end())) << Describe(r);
    EXPECT_EQ(std::vector<int>(c.end() - 2, c.end()), (std::vector<int>{70, 100})) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 4), "R:0:");
    EXPECT_EQ(BootFiles(), Installed(true));
    EXPECT_EQ(
        VolumeEntries(*app_),
        (std::vector<std::string>{".assistant_install_create_vol", ".manutil_install_package", ".manutil_volume_size",
                                  "OrvaUpgrade.tar", "OrvaUpgradeIndexdb.tgz", "OrvaUpgradeOrvahdpackImg.tgz",
                                  "OrvaUpgradePackages", "orvab@ckup", "upd@te"}));
    EXPECT_TRUE(app_->readFile("/volume1/OrvaUpgrade.tar") == unpacked);
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradePackages/a.opk").value_or(""), "package a");
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeIndexdb.tgz").value_or(""), "index database");
    EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeOrvahdpackImg.tgz").value_or(""), "pack");
    EXPECT_EQ(app_->readFile("/volume1/.manutil_volume_size").value_or(""), "size=2048\n\n");
}

// The archive cannot be unpacked after the images were written and
// verified: the rollback opens the partition once more, restores the images
// from the volume's backup and unstages everything.
TEST_F(UsbBoot, AStagingFailureRestoresTheBootPartition)
{
    Start();
    Package();
    AddStagedPieces(*app_, false);
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/hda1.tgz", "not an xz stream"));
    const RunResult r = Run({"-x"});
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(r.finalProgress.substr(0, 6), "C:-26:") << r.finalProgress;
    EXPECT_EQ(Show(FlashProgress(r)), Show(kVerifiedFlash)) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to move/extract hda1 and packages!!")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    EXPECT_FALSE(LoggedContaining(r, "Congratulations!!")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_EQ(VolumeEntries(*app_), (std::vector<std::string>{"orvab@ckup", "upd@te"}));
    // Opened for the installation, the verification and the restore.
    ExpectCountBalanced(app_->installFlagWrites(), 3);
    EXPECT_EQ(SemValue(), "semval 1\n");
}

// The boot loader fails after the images were written and verified: the
// archives are staged and the run congratulated, then the rollback restores
// the boot partition and removes every staged file. A device that boots
// from USB and also supports UBI volumes took the USB-boot sequence: its
// rollback is the same, and the UBI volume is never touched.
TEST_F(UsbBoot, ALoaderFailureAfterStagingRestoresTheBootPartitionAndUnstages)
{
    for (bool ubi : {false, true}) {
        SCOPED_TRACE(ubi ? "USB boot and UBI support" : "USB boot");
        testbed::ApplianceConfig cfg;
        cfg.procMtd = "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"u-boot\"\n";
        Start(cfg);
        if (HasFatalFailure()) return;
        if (ubi) {
            ASSERT_TRUE(app_->writeFile("/etc.defaults/orvainfo.conf",
                                        "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n"
                                        "support_ubifs_volume=\"yes\"\n"));
        }
        Package({{"zImage", Pattern(50000, 11)},
                 {"rd.bin", Pattern(70000, 12)},
                 {"vendor", Pattern(1200, 13)},
                 {"RedBoot.msys", Pattern(4000, 14)}});
        if (HasFatalFailure()) return;
        AddStagedPieces(*app_, false, {"zImage", "rd.bin", "vendor", "RedBoot.msys"});
        ASSERT_TRUE(app_->writeFile("/dev/mtd0", Pattern(0x40000, 15)));
        const RunResult r = Run();
        EXPECT_EQ(r.status, 21) << Describe(r);
        EXPECT_EQ(r.finalProgress.substr(0, 6), "R:-21:") << r.finalProgress;
        EXPECT_TRUE(LoggedContaining(r, "failed to Update Uboot in MTD")) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "Congratulations!! The update has been completed!!")) << Describe(r);
        EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
        EXPECT_FALSE(LoggedContaining(r, "ubi0:patch")) << Describe(r);
        EXPECT_EQ(BootFiles(), kBefore);
        EXPECT_EQ(VolumeEntries(*app_), (std::vector<std::string>{"orvab@ckup", "upd@te"}));
        EXPECT_FALSE(app_->exists(app_->updateDir() + "/b@ckup"));
        EXPECT_EQ(SemValue(), "semval 1\n");
        TearDown();
    }
}

}  // namespace

namespace {

// A run cut at a chosen step: the boot-file suites' tool interception.
using bootfiles::KillUpdaterAtRun;
using bootfiles::WasKilled;

// A run killed while it installs: the kernel is new, the rest old, the
// partition still mounted and the install count raised. The next run in the
// same boot releases what the dead run held, puts the old files back from
// the backup before it takes its own, and goes on; when that run has to roll
// back, the boot partition is the one from before the first run.
TEST_F(UsbBoot, ARunKilledWhileInstallingIsRepairedByTheNextRun)
{
    Start();
    Package();
    KillUpdaterAtRun(*app_, "/bin/grep", 2);
    const RunResult killed = Run();
    ASSERT_TRUE(WasKilled(killed)) << Describe(killed);
    ASSERT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    std::string mounts;
    app_->shell("cat /proc/mounts", &mounts);
    ASSERT_NE(mounts.find(" /tmp/bootmnt "), std::string::npos) << "the dead run's mount is gone";
    bootfiles::PutBackTools(*app_, {"/bin/grep"});
    if (HasFatalFailure()) return;

    // The next run has to roll back: its archive cannot be unpacked.
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/hda1.tgz", "not an xz stream"));
    const RunResult r = Run();
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "ended while it held the boot partition: releasing it")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    // The dead run's raise was lowered: every "1" has its "0".
    ExpectCountBalanced(app_->installFlagWrites(), 4);
    EXPECT_EQ(SemValue(), "semval 1\n");

    // And a run that succeeds after a kill installs the new images.
    KillUpdaterAtRun(*app_, "/bin/grep", 2);
    Package();
    ASSERT_TRUE(WasKilled(Run()));
    bootfiles::PutBackTools(*app_, {"/bin/grep"});
    if (HasFatalFailure()) return;
    const RunResult ok = Run();
    ASSERT_EQ(ok.status, 0) << Describe(ok);
    EXPECT_EQ(BootFiles(), Installed(true));
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    EXPECT_EQ(SemValue(), "semval 1\n");
}

}  // namespace

namespace {

// How a package's kernel can be unfit to install, made with a shell command
// in the update directory after the package was built.
// Replaces the kernel's line with one that describes the kernel as it is now.
#define kRelistKernel                                                                \
    "sed -i '/ zImage /d' checksum.orva && set -- $(/usr/bin/cksum -o 3 zImage) && " \
    "echo \"$1 $2 zImage 0 2767\" >> checksum.orva"

struct BadImage {
    const char *what;
    const char *command;
    bool lineless;  // the kernel has no line: the no-checksum mode (-r) installs it
};
const BadImage kBadKernels[] = {
    {"half a kernel", "head -c 25000 zImage > z && mv z zImage", false},
    {"a FIFO", "rm zImage && mkfifo zImage", false},
    {"a link to another file", "rm zImage && ln -s /etc/passwd zImage", false},
    {"a link to the right bytes", "mv zImage /tmp/k && ln -s /tmp/k zImage", false},
    {"an empty kernel under a line that says so", ": > zImage && " kRelistKernel, false},
    {"two lines of the kernel that disagree", "sed -n '/ zImage /s/^[0-9]*/1/p' checksum.orva >> checksum.orva", false},
    {"a line of another name only", "sed -i 's/ zImage/ ZIMAGE/' checksum.orva", true},
    {"no checksum file", "rm checksum.orva", true},
};

// Every image is checked before the first change, in every mode: a refusal
// ends 19 with the boot partition as it was, closed, and its semaphore and
// count given back (a FIFO does not hold the run). A kernel without a line
// is refused where the installation takes the lines, and installed as it
// is in the no-checksum mode.
TEST_F(UsbBoot, AnImageUnfitToInstallChangesNothingInAnyMode)
{
    Start();
    for (const BadImage &bad : kBadKernels) {
        for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"-r", "/volume1"}, {"-g"}}) {
            SCOPED_TRACE(std::string(bad.what) + (args.empty() ? "" : " " + args[0]));
            ASSERT_EQ(app_->shell("rm -f " + app_->updateDir() + "/zImage /tmp/k"), 0);
            Package();
            std::string out;
            ASSERT_EQ(app_->shell("cd " + app_->updateDir() + " && " + bad.command, &out), 0) << out;
            const RunResult r = Run(args);
            if (bad.lineless && !args.empty() && args[0] == "-r") {
                EXPECT_EQ(r.status, 0) << Describe(r);
                EXPECT_EQ(BootFiles(), Installed(false));
                TearDown();
                Start();
                if (HasFatalFailure()) return;
                continue;
            }
            EXPECT_EQ(r.status, 19) << Describe(r);
            EXPECT_EQ(r.finalProgress.substr(0, 5), "P:-19") << Describe(r);
            EXPECT_TRUE(LoggedContaining(r, "image [zImage]")) << Describe(r);
            EXPECT_EQ(BootFiles(), kBefore);
            EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
            EXPECT_EQ(SemValue(), "semval 1\n");
            std::string mounts;
            app_->shell("cat /proc/mounts", &mounts);
            EXPECT_EQ(mounts.find(" /tmp/bootmnt "), std::string::npos);
        }
    }
}

// The package's line of an image is the one of exactly its name: a line of
// the same name in other letters stays out of the boot file system's
// checksum file.
TEST_F(UsbBoot, OnlyTheLineOfExactlyTheImagesNameIsInstalled)
{
    Start();
    Package();
    std::string sums;
    for (testbed::ChecksumLine l : lines_) {
        sums += l.text();
        if (l.name != "zImage") continue;
        l.name = "ZIMAGE";
        l.checksum = "1";
        sums += l.text();
    }
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/checksum.orva", sums));
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(BootFiles(), Installed(true));
}

}  // namespace

namespace {

// A boot partition with room for each new image in place of its old one
// but not beside it: the old images as an earlier update left them (the
// ramdisk under its installed name), and a file filling the partition up
// to 60 KiB. The new kernel (150000 bytes) and ramdisk (60000) find no room
// for their temporary copies and are written in place.
class UsbBootInPlace : public UsbBoot {
protected:
    void Fill()
    {
        Start();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(boot_->put("zImage", Pattern(110000, 41)));
        ASSERT_TRUE(boot_->put("rd.bin", Pattern(100000, 42)));
        std::string out;
        ASSERT_EQ(app_->shell("mkdir -p /tmp/fill && mount -t ext2 /dev/orvaboot2 /tmp/fill && "
                              "{ dd if=/dev/zero of=/tmp/fill/filler bs=1k >/dev/null 2>&1; "
                              "truncate -s -60K /tmp/fill/filler; }; rc=$?; umount /tmp/fill; exit $rc",
                              &out),
                  0)
            << out;
        before_ = BootFiles();
        ASSERT_EQ(before_.count("filler"), 1u);
        Package({{"zImage", Pattern(150000, 43)}, {"rd.bin", Pattern(60000, 44)}, {"vendor", Pattern(900, 45)}});
    }

    // The boot files with the package installed.
    Files InstalledOverBefore() const
    {
        Files f = before_;
        for (const auto &[name, content] : images_) f[name] = content;
        f["checksum.orva"] = Line("zImage") + Line("rd.bin") + Line("vendor");
        return f;
    }

    Files before_;
};

// The updater runs as root, so the blocks the file system keeps for root
// are its too: images that fit only there are installed. The partition is
// filled up to 48 KiB, less than its reserved blocks (no block left for
// users); the new images need 19 KiB more than the old ones free.
TEST_F(UsbBootInPlace, ImagesThatFitOnlyTheBlocksReservedForRootAreInstalled)
{
    Start();
    std::string out;
    ASSERT_EQ(app_->shell("mkdir -p /tmp/fill && mount -t ext2 /dev/orvaboot2 /tmp/fill && "
                          "{ dd if=/dev/zero of=/tmp/fill/filler bs=1k >/dev/null 2>&1; "
                          "truncate -s -48K /tmp/fill/filler && sync && stat -f -c '%a' /tmp/fill; }; rc=$?; "
                          "umount /tmp/fill; exit $rc",
                          &out),
              0)
        << out;
    ASSERT_EQ(out, "0\n") << "blocks left for users";
    before_ = BootFiles();
    Package({{"zImage", Pattern(30000, 46)}, {"rd.bin", Pattern(10000, 47)}, {"vendor", Pattern(900, 48)}});
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(BootFiles(), InstalledOverBefore());
}

TEST_F(UsbBootInPlace, AnImageWithoutRoomForASecondCopyIsWrittenInPlaceAndVerified)
{
    Fill();
    if (HasFatalFailure()) return;
    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(Show(FlashProgress(r)), Show(kVerifiedFlash)) << Describe(r);
    for (const char *name : {"zImage", "rd.bin"}) {
        EXPECT_TRUE(LoggedContaining(
            r, std::string("no room for a temporary copy of [/tmp/bootmnt/") + name + "]: writing it in place"))
            << name << "\n"
            << Describe(r);
    }
    EXPECT_EQ(BootFiles(), InstalledOverBefore());
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
}

// The run dies half-way through the kernel's copy in place (at 130000 of
// its 150000 bytes: the file size limit it runs under ends it with
// SIGXFSZ), the boot partition mounted and the install count raised. The
// kernel's name then holds part of a file; the next run in the same boot
// releases the dead run's hold, puts the old files back from the backup,
// and installs the package.
TEST_F(UsbBootInPlace, ARunKilledWhileWritingInPlaceIsRepairedByTheNextRun)
{
    Fill();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater"));
    ASSERT_TRUE(app_->writeFile("/run/limited-updater",
                                "#!/bin/sh\nexec /usr/bin/prlimit --fsize=130000 /volume1/upd@te/updater \"$@\"\n",
                                0755));
    testbed::RunOptions o;
    o.execPath = "/run/limited-updater";
    o.timeoutSeconds = 300;
    const RunResult killed = app_->run(o);
    ASSERT_TRUE(killed.termSignal == SIGXFSZ || killed.status == 128 + SIGXFSZ) << Describe(killed);
    ASSERT_TRUE(LoggedContaining(killed, "no room for a temporary copy of [/tmp/bootmnt/zImage]")) << Describe(killed);
    ASSERT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    // Read through the dead run's mount, which is still there.
    const std::string cut = app_->readFile("/tmp/bootmnt/zImage").value_or("<missing>");
    EXPECT_EQ(cut.size(), 130000u);
    EXPECT_NE(cut, before_.at("zImage"));
    EXPECT_NE(cut, images_.at("zImage"));

    const RunResult r = Run();
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "ended while it held the boot partition: releasing it")) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "Restoring [zImage]")) << Describe(r);
    EXPECT_EQ(BootFiles(), InstalledOverBefore());
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    EXPECT_EQ(SemValue(), "semval 1\n");
    // The dead run's raise was lowered: every "1" has its "0".
    const std::string writes = app_->installFlagWrites();
    EXPECT_EQ(writes.size() % 2, 0u) << writes;
    ExpectCountBalanced(writes, writes.size() / 2);
}

// The same run killed while installing, then run again from another volume
// (the package copied to /volume2, "-v /volume2") that has to roll back:
// the rerun finds the cut run's record on /volume1 and repairs from that
// backup first, so its own backup and its rollback are of the old files,
// not of the mixed partition the kill left.
TEST_F(UsbBoot, ARunKilledWhileInstallingIsRepairedByARerunFromAnotherVolume)
{
    testbed::ApplianceConfig cfg;
    cfg.volumes = {{"/volume1", 256ull << 20}, {"/volume2", 256ull << 20}};
    Start(cfg);
    Package();
    KillUpdaterAtRun(*app_, "/bin/grep", 2);
    ASSERT_TRUE(WasKilled(Run()));
    ASSERT_TRUE(testbed::JournalHas(*app_, "boot-files"));
    bootfiles::PutBackTools(*app_, {"/bin/grep"});
    if (HasFatalFailure()) return;

    std::string out;
    ASSERT_EQ(app_->shell("cp -a /volume1/upd@te /volume2/", &out), 0) << out;
    ASSERT_TRUE(app_->writeFile("/volume2/upd@te/hda1.tgz", "not an xz stream"));
    testbed::RunOptions o;
    o.argv0 = "/volume2/upd@te/updater";
    o.args = {"-v", "/volume2"};
    o.timeoutSeconds = 300;
    const RunResult r = app_->run(o);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_TRUE(LoggedContaining(r, "the journal of an unfinished update is on /volume1")) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
    EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files", "/volume2"));
}

// A run cut once its staging had moved the archive to /volume1 (record 'C'
// 70), then, after a reboot, run again from /volume2 and stopped in its own
// staging: the rerun undoes the cut run's staging on /volume1 (the archive
// back in that package, nothing staged there) as well as its own, so the
// old system it restores finds no new system staged beside it.
TEST_F(UsbBoot, ACutRunsStagingOnAnotherVolumeGoesWithTheRollbackOfItsRerun)
{
    testbed::ApplianceConfig cfg;
    cfg.volumes = {{"/volume1", 256ull << 20}, {"/volume2", 256ull << 20}};
    Start(cfg);
    Package();
    {
        // Sizes of nothing: the archive is moved, not unpacked.
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        pkg.only({"zImage", "rd.bin", "vendor"});
        pkg.archive(testbed::MakeArchiveContent(1 << 20, testbed::ArchiveContent::kFast, 5)).indexdb("index");
        for (const char *size : {"extractsize", "packageextractsize", "indexdbextractsize", "orvahdpackimgextractsize"})
            pkg.set(size, "0");
        std::string error;
        ASSERT_TRUE(pkg.build(&error)) << error;
    }
    std::string out;
    ASSERT_EQ(app_->shell("cp -a /volume1/upd@te /volume2/", &out), 0) << out;
    const std::string archive = app_->readFile("/volume1/upd@te/hda1.tgz").value_or("");
    ASSERT_FALSE(archive.empty());
    const RunResult cut = bootfiles::RunSignalledAtRecord(*app_, "C:70:", SIGKILL);
    ASSERT_TRUE(WasKilled(cut)) << Describe(cut);
    ASSERT_FALSE(app_->exists("/volume1/upd@te/hda1.tgz"));
    ASSERT_TRUE(app_->readFile("/volume1/OrvaUpgrade.tar.gz") == archive);
    bootfiles::RebootAfterKill(*app_, {});

    testbed::RunOptions o;
    o.argv0 = "/volume2/upd@te/updater";
    o.args = {"-v", "/volume2"};
    o.timeoutSeconds = 300;
    o.progressPauses = true;
    pid_t signalled = 0;
    o.onProgress = [&](const std::string &now) {
        if (signalled != 0 || now.rfind("C:70:", 0) != 0) return;
        signalled = testbed::UpdaterPid(app_->initPid());
        if (signalled > 0) kill(signalled, SIGTERM);
    };
    const RunResult r = app_->run(o);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(BootFiles(), kBefore);
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was restored completely and verified.\"\n");
    for (const char *volume : {"/volume1", "/volume2"}) {
        SCOPED_TRACE(volume);
        const std::string v = volume;
        EXPECT_TRUE(app_->readFile(v + "/upd@te/hda1.tgz") == archive);
        EXPECT_EQ(app_->readFile(v + "/upd@te/indexdb.tgz").value_or(""), "index");
        for (const char *name : {"OrvaUpgrade.tar.gz", "OrvaUpgrade.tar", "OrvaUpgradeIndexdb.tgz",
                                 ".updating.OrvaUpgrade.tar.gz", ".updating.OrvaUpgrade.tar.gz.from"})
            EXPECT_FALSE(app_->exists(v + "/" + name)) << name;
        EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files", v));
    }
}

}  // namespace

namespace {

// A disk from another appliance, mounted as /volume2, holds what that
// appliance's cut update left: backups of its own boot files beside either
// the record an earlier build wrote or a journal that names the other
// appliance. Neither is taken for this appliance's: a run from /volume1
// whose staging fails rolls back to this appliance's own old files, and the
// other disk's leftovers stay as they were.
TEST_F(UsbBoot, AnotherAppliancesLeftoversOnAMountedDiskAreNotTakenForItsOwn)
{
    const struct {
        const char *what;
        const char *name;
        const char *text;
    } leftovers[] = {
        {"an earlier build's record", "recovery", "file zImage\nfile checksum.orva\n"},
        {"a journal of another appliance", "update.journal",
         "package 0123456789abcdef\nappliance another_model/another-box\npart boot-files /volume2\n| file zImage\n"
         "| file checksum.orva\n"},
    };
    for (const auto &l : leftovers) {
        SCOPED_TRACE(l.what);
        testbed::ApplianceConfig cfg;
        cfg.volumes = {{"/volume1", 256ull << 20}, {"/volume2", 256ull << 20}};
        Start(cfg);
        Package();
        AddStagedPieces(*app_, false);
        ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/hda1.tgz", "not an xz stream"));
        const Files foreign = {{"zImage", "another appliance's kernel"},
                               {"checksum.orva", "another appliance's lines\n"},
                               {l.name, l.text}};
        for (const auto &[name, content] : foreign)
            ASSERT_TRUE(app_->writeFile("/volume2/orvab@ckup/" + name, content));

        const RunResult r = Run({"-x"});
        EXPECT_EQ(r.status, 26) << Describe(r);
        EXPECT_EQ(BootFiles(), kBefore);
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
                  "extramsg=\"The old system was restored completely and verified.\"\n");
        EXPECT_EQ(testbed::DirectoryFiles(*app_, "/volume2/orvab@ckup"), foreign);
        EXPECT_FALSE(app_->exists("/volume1/orvab@ckup/update.journal"));
        boot_.reset();
        app_.reset();
    }
}

}  // namespace
