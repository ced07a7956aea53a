// Power cuts on the appliance's disks, end to end: the data volume, the USB
// boot partition, the eMMC boot partition, the UBI volume and the system
// disk are disks that keep only what the kernel wrote to them
// (testbed::PowerLossDisk). A run that reported success must have left its
// results on them: the power is cut as the run ends, before the kernel wrote
// back anything on its own, and after the reboot every device holds the new
// contents. A cut while the raw flash is written is repaired by a rerun from
// the backup the run made durable before the first erase.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "appliance.h"
#include "boot_partition.h"
#include "ext2_disk.h"
#include "flash_emulator.h"
#include "package_builder.h"
#include "power_loss_disk.h"
#include "private_namespace.h"
#include "run_checks.h"
#include "target.h"
#include "test_data.h"

namespace {

using testbed::Appliance;
using testbed::Describe;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::Pattern;
using testbed::PowerLossDisk;
using testbed::RunResult;
using Files = std::map<std::string, std::string>;

constexpr uint32_t kFlashBase = 0xF8000000u;
const std::string kSfdiskTable =
    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"
    "/dev/sda3=/dev/sda3       5242943  62914559  57671617  83  Linux\n";
const std::string kSystem = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
const std::string kOldSums = "0 0 old 0 0\n";
// The partitions of zImage, rd.gz and vendor (flash address, size) on the
// raw NOR flash and on the UBI appliance's NAND chip.
using RawParts = std::array<std::pair<uint32_t, uint32_t>, 3>;
constexpr RawParts kNorImageParts = {{{0xF8040000u, 0x200000u}, {0xF8240000u, 0xA00000u}, {0xF8C40000u, 0x3A0000u}}};
constexpr RawParts kNandImageParts = {{{0xA00000u, 0x400000u}, {0xE00000u, 0x800000u}, {0x1600000u, 0x200000u}}};

// What the update stages on the volume, beside its boot images.
struct Staged {
    std::string unpacked;  // what "hda1.tgz" unpacks to
};

class PowerCut : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = FlashEmulator::Unsupported();
        if (why.empty()) why = PowerLossDisk::Unsupported();
        if (why.empty()) why = testbed::Ext2Disk::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(volume_.create(dir_ / "volume.img", 128ull << 20, {"mkfs.ext4", "-q", "-F"})) << volume_.error();
    }

    void TearDown() override
    {
        // Nothing may be mounted from a disk when it goes.
        boot_.reset();
        app_.reset();
    }

    // The appliance, its data volume on the disk; the flash's devices bound
    // when there is a flash.
    void Boot(testbed::ApplianceConfig cfg)
    {
        cfg.volumes = {volume_.asVolume()};
        if (flash_) cfg.procMtd = flash_->procMtd();
        cfg_ = cfg;
        app_ = std::make_unique<Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        if (flash_) {
            ASSERT_TRUE(flash_->bindDevices(*app_));
        }
        ASSERT_TRUE(app_->writeFile("/etc/testbed/sfdisk.table", kSfdiskTable));
        if (system_) {
            ASSERT_TRUE(app_->bind(system_->device(), "/dev/sda1"));
        }
        if (emmc_) {
            ASSERT_TRUE(app_->bind(emmc_->device(), "/dev/sda4"));
        }
        if (ubi_) {
            ASSERT_TRUE(app_->addUbiVolumeDevice("ubi0:patch", ubi_->device()));
        }
    }

    // The package written long before the run: on the disk already.
    void Settle()
    {
        ASSERT_TRUE(app_->installProgram(testbed::DefaultUpdaterBinary(), app_->updateDir() + "/updater"));
        std::string out;
        ASSERT_EQ(app_->shell("sync -f /volume1 2>&1", &out), 0) << out;
    }

    RunResult Run(std::vector<std::string> args, std::function<void(const std::string &)> onProgress = {})
    {
        testbed::RunOptions o;
        o.args = std::move(args);
        o.timeoutSeconds = 300;
        o.onProgress = std::move(onProgress);
        RunResult r = app_->run(o);
        EXPECT_TRUE(r.error.empty()) << r.error;
        return r;
    }

    // Every disk's power fails at once.
    void CutDisks()
    {
        EXPECT_TRUE(volume_.cutNow());
        if (boot_) {
            EXPECT_TRUE(boot_->powerLoss()->cutNow());
        }
        if (emmc_) {
            EXPECT_TRUE(emmc_->powerLoss()->cutNow());
        }
        if (ubi_) {
            EXPECT_TRUE(ubi_->powerLoss()->cutNow());
        }
        if (system_) {
            EXPECT_TRUE(system_->powerLoss()->cutNow());
        }
    }

    // A whole update that ends 0, the power cut just after it, and the
    // reboot.
    void RunToTheEndThenCut()
    {
        const RunResult r = Run({});
        ASSERT_EQ(r.status, 0) << Describe(r);
        CutDisks();
        Reboot();
    }

    // The appliance start() builds, a whole update on it that ends 0 and the
    // power cut just after it; after the reboot expectNew() finds everything
    // new.
    void SurvivesACutAsItEnds(const std::function<void()> &start, const std::function<void()> &expectNew)
    {
        start();
        if (HasFatalFailure()) return;
        RunToTheEndThenCut();
        if (HasFatalFailure()) return;
        expectNew();
    }

    // The power back: the appliance gone with everything it held in memory,
    // every disk and the flash as the cut left them, a new appliance on them.
    void Reboot()
    {
        app_.reset();
        ASSERT_TRUE(volume_.reboot()) << volume_.error();
        for (testbed::Ext2Disk *d : {emmc_.get(), ubi_.get(), system_.get()})
            if (d) {
                ASSERT_TRUE(d->powerLoss()->reboot()) << d->powerLoss()->error();
            }
        if (flash_) {
            ASSERT_TRUE(flash_->restart(flash_->layout().pageSize == 0)) << flash_->error();
        }
        Boot(cfg_);
        if (HasFatalFailure()) return;
        if (boot_) {
            ASSERT_TRUE(boot_->reboot(*app_)) << boot_->error();
        }
        // The program is installed afresh, as the board's build under
        // emulation keeps its program file outside the volume.
        ASSERT_EQ(app_->shell("/bin/rm -f '" + app_->updateDir() + "/updater'"), 0);
    }

    // A fresh data volume for the next point of a campaign: the appliance,
    // the disks and the flash of the last point gone, the volume's disk
    // powered again and emptied but for an empty update directory.
    void FreshVolume()
    {
        boot_.reset();
        app_.reset();
        emmc_.reset();
        ubi_.reset();
        system_.reset();
        flash_.reset();
        ASSERT_TRUE(volume_.followNothing());
        ASSERT_TRUE(volume_.reboot()) << volume_.error();
        Boot(testbed::ApplianceConfig{});
        if (HasFatalFailure()) return;
        ASSERT_EQ(app_->shell("find /volume1 -mindepth 1 -delete && mkdir /volume1/upd@te"), 0);
        app_.reset();
    }

    // One cut and its repair: start() builds the appliance and its package,
    // cut() runs the update and cuts the power (the disks', and the flash's
    // where it has one), then the reboot; afterCut() looks at the devices as
    // the cut left them, one rerun must end 0, and expectNew() finds
    // everything new.
    void CutRebootRerun(const std::function<void()> &start, const std::function<void()> &cut,
                        const std::function<void()> &afterCut, const std::function<void()> &expectNew)
    {
        start();
        if (HasFatalFailure()) return;
        cut();
        if (HasFatalFailure()) return;
        Reboot();
        if (HasFatalFailure()) return;
        afterCut();
        if (HasFatalFailure()) return;
        const RunResult rerun = Run({});
        ASSERT_EQ(rerun.status, 0) << Describe(rerun);
        expectNew();
    }

    // The archive and the pieces added to the package in the update
    // directory.
    void AddStagedPieces(testbed::PackageBuilder &pkg, Staged *staged)
    {
        staged->unpacked = testbed::MakeArchiveContent(3 << 20, testbed::ArchiveContent::kFast, 21);
        pkg.archive(staged->unpacked)
            .packages({{"a.opk", "package a"}})
            .indexdb("index database")
            .hdpackImage("disk pack image")
            .createVolume("2048\n");
    }

    void ExpectStaged(const Staged &staged)
    {
        EXPECT_TRUE(app_->readFile("/volume1/OrvaUpgrade.tar") == staged.unpacked) << "the staged archive";
        EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradePackages/a.opk").value_or("<missing>"), "package a");
        EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeIndexdb.tgz").value_or("<missing>"), "index database");
        EXPECT_EQ(app_->readFile("/volume1/OrvaUpgradeOrvahdpackImg.tgz").value_or("<missing>"), "disk pack image");
        // The size line; a rerun keeps the blank line the value's own line
        // end left behind the earlier run's.
        std::string size = app_->readFile("/volume1/.manutil_volume_size").value_or("<missing>");
        while (size.size() > 10 && size.compare(size.size() - 2, 2, "\n\n") == 0) size.pop_back();
        EXPECT_EQ(size, "size=2048\n");
        EXPECT_TRUE(app_->exists("/volume1/.manutil_install_package"));
        EXPECT_TRUE(app_->exists("/volume1/.assistant_install_create_vol"));
    }

    // The raw partition holds the image, then erased bytes.
    void ExpectRaw(const std::string &what, uint32_t base, uint32_t size, const std::string &image)
    {
        SCOPED_TRACE(what);
        const std::string raw = flash_->readFlash(base, size);
        ASSERT_EQ(raw.size(), size);
        EXPECT_TRUE(raw.compare(0, image.size(), image) == 0) << "other data";
        EXPECT_EQ(raw.find_first_not_of('\xFF', image.size()), std::string::npos) << "not erased after the image";
    }

    // The raw partitions of zImage, rd.gz and vendor (flash address and size
    // of each) hold the images (by their names in the package), then erased bytes.
    void ExpectRawImages(const RawParts &parts, const Files &images)
    {
        ExpectRaw("zImage", parts[0].first, parts[0].second, images.at("zImage"));
        ExpectRaw("rd.gz", parts[1].first, parts[1].second, images.at("rd.bin"));
        ExpectRaw("vendor", parts[2].first, parts[2].second, images.at("vendor"));
    }

    // Every file of an ext2 disk, from its image.
    static Files DiskFiles(testbed::Ext2Disk &disk)
    {
        Files files;
        for (const std::string &name : disk.topNames()) files[name] = disk.readFile(name).value_or("<unreadable>");
        return files;
    }

    static std::string LineOf(const std::vector<testbed::ChecksumLine> &lines, const std::string &name)
    {
        for (const auto &l : lines)
            if (l.name == name) return l.text();
        return "<no line for " + name + ">";
    }

    // The package in the update directory: images (listed alone in its
    // checksum file with only), archive or, where archive is empty, the
    // pieces staged on the volume; on the disk before the run.
    void MakePackage(const Files &images, bool only, const std::string &archive = {})
    {
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        std::vector<std::string> listed;
        for (const auto &[name, content] : images) {
            pkg.file(name, content);
            listed.push_back(name);
        }
        if (only) pkg.only(listed);
        if (archive.empty()) AddStagedPieces(pkg, &staged_);
        else pkg.archive(archive);
        lines_.clear();
        std::string error;
        ASSERT_TRUE(pkg.build(&error, &lines_)) << error;
        Settle();
    }

    // The boot files once the package's images are installed over old: the
    // images, and the checksum file of their lines.
    Files Installed(Files old, const Files &images) const
    {
        for (const auto &[name, content] : images) old[name] = content;
        old["checksum.orva"] = LineOf(lines_, "zImage") + LineOf(lines_, "rd.bin") + LineOf(lines_, "vendor");
        return old;
    }

    // The flash's power fails at its next operation of any kind.
    bool CutFlash()
    {
        std::string commands;
        for (const char *op :
             {"open", "read", "write", "erase", "getinfo", "lock", "unlock", "range", "fis", "badblock"})
            commands += std::string("powercut ") + op + " * 1\n";
        return flash_->control(commands);
    }

    // The USB boot partition with the old files on a disk, and a package of
    // three images with the pieces staged on the volume.
    void StartUsb()
    {
        testbed::ApplianceConfig cfg;
        cfg.dynModule = "1";
        cfg.installFlagCounter = true;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        cfg.version = kSystem;
        Boot(cfg);
        if (HasFatalFailure()) return;
        boot_ = std::make_unique<testbed::BootPartition>(*app_, "ext2", usbOld_, 16ull << 20, "/dev/orvaboot2", true);
        ASSERT_TRUE(boot_->ok()) << boot_->error();
        MakePackage(usbImages_, true);
    }

    void ExpectUsbNew()
    {
        const auto files = boot_->files();
        ASSERT_TRUE(files) << boot_->error();
        EXPECT_EQ(*files, Installed(usbOld_, usbImages_));
        ExpectStaged(staged_);
    }

    // A device whose boot files are on a disk of their own (the eMMC boot
    // partition, the UBI volume): the flash of layout, *disk with the old
    // files in a file system of fsType that keeps what a cut leaves, the
    // appliance of cfg running the system before the update, and a package
    // of the images with the staged pieces.
    void StartWithBootDisk(const FlashLayout &layout, std::unique_ptr<testbed::Ext2Disk> *disk, const Files &old,
                           const char *fsType, testbed::ApplianceConfig cfg, const Files &images)
    {
        flash_ = std::make_unique<FlashEmulator>(layout);
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        *disk = std::make_unique<testbed::Ext2Disk>(old, 8ull << 20, true, fsType);
        ASSERT_TRUE((*disk)->ok()) << (*disk)->error();
        cfg.version = kSystem;
        Boot(cfg);
        if (HasFatalFailure()) return;
        MakePackage(images, false);
    }

    // eMMC: the boot partition "/dev/sda4" on a disk with the old files, the
    // raw NOR flash, and a package of three images with the staged pieces.
    void StartEmmc()
    {
        testbed::ApplianceConfig cfg;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"yes\"\n";
        StartWithBootDisk(FlashLayout::RawFlash(), &emmc_, emmcOld_, "ext2", cfg, emmcImages_);
    }

    void ExpectEmmcNew()
    {
        EXPECT_EQ(DiskFiles(*emmc_), Installed(emmcOld_, emmcImages_));
        ExpectRawImages(kNorImageParts, emmcImages_);
        ExpectStaged(staged_);
    }

    // The next "/bin/sync" the updater starts kills it instead
    // (testbed/cmdfault in place of the tool, the tool kept for everyone
    // else).
    void KillAtFirstSync()
    {
        std::string tool;
        ASSERT_EQ(app_->shell("readlink -f /bin/sync", &tool), 0);
        while (!tool.empty() && tool.back() == '\n') tool.pop_back();
        ASSERT_FALSE(tool.empty());
        ASSERT_TRUE(cmdfault_.write("mode", "kill 1\n"));
        ASSERT_TRUE(app_->bind(cmdfault_.path(), "/run/cmdfault"));
        ASSERT_EQ(app_->shell("mkdir -p \"/run/cmdfault/orig$(dirname '" + tool + "')\" && cp -a '" + tool +
                              "' '/run/cmdfault/orig" + tool + "'"),
                  0);
        ASSERT_TRUE(app_->installProgram(testbed::BinDir() + "/cmdfault/cmdfault", tool));
    }

    // The updater killed as it starts "/bin/sync" after installing the boot
    // files, and every disk's power cut at once: after the reboot the boot
    // file system is consistent on its disk, and one rerun ends 0 with
    // everything new.
    void CutAtTheSyncAfterInstalling(const std::function<void()> &start, const std::function<void()> &expectNew)
    {
        const auto cut = [&] {
            KillAtFirstSync();
            if (HasFatalFailure()) return;
            const RunResult killed = Run({});
            CutDisks();
            ASSERT_NE(killed.status, 0) << Describe(killed);
            ASSERT_TRUE(testbed::LoggedContaining(killed, "checksum file updated by"))
                << "killed before the boot files were installed: " << Describe(killed);
        };
        // The boot file system (ext2, no journal) as the cut left it: whole,
        // its allocation records included, so that the rerun's writes there
        // do not take blocks and inodes that are in use.
        const auto consistent = [&] {
            PowerLossDisk *disk = boot_ ? boot_->powerLoss() : emmc_->powerLoss();
            const testbed::ProgramResult fsck = testbed::RunProgram({"e2fsck", "-fn", disk->image()});
            EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
        };
        CutRebootRerun(start, cut, consistent, expectNew);
    }

    // A NAND appliance with UBI volumes: the old images in both copies, the
    // volume "ubi0:patch" on a disk, and the package (with the pieces staged
    // on the volume) in the update directory.
    void StartUbi()
    {
        FlashLayout layout = FlashLayout::UbiNand();
        layout.find("zImage")->content = ubiOld_.at("zImage");
        layout.find("rd.gz")->content = ubiOld_.at("rd.gz");
        layout.find("vendor")->content = ubiOld_.at("vendor");
        testbed::ApplianceConfig cfg;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupport_ubifs_volume=\"yes\"\n";
        cfg.procCmdline = "console=ttyS0 skip_uboot_upd\n";
        // UBIFS survives a cut on its own: a journaled file system stands for
        // it.
        StartWithBootDisk(layout, &ubi_, ubiOld_, "ext4", cfg, ubiImages_);
    }

    // Both copies of every image new, the volume's files and the staged
    // pieces too.
    void ExpectUbiNew()
    {
        EXPECT_EQ(DiskFiles(*ubi_), Installed(ubiOld_, ubiImages_));
        ExpectRawImages(kNandImageParts, ubiImages_);
        ExpectStaged(staged_);
    }

    const Files ubiOld_ = {{"zImage", Pattern(100001, 1)},
                           {"rd.gz", Pattern(150003, 2)},
                           {"vendor", Pattern(30005, 3)},
                           {"checksum.orva", kOldSums}};
    const Files ubiImages_ = {
        {"zImage", Pattern(120003, 4)}, {"rd.bin", Pattern(90001, 5)}, {"vendor", Pattern(20483, 6)}};
    const Files usbOld_ = {{"zImage", Pattern(100001, 1)},
                           {"rd.gz", Pattern(150003, 2)},
                           {"vendor", Pattern(30005, 3)},
                           {"checksum.orva", "old checksum lines\n"}};
    const Files usbImages_ = {
        {"zImage", Pattern(120003, 11)}, {"rd.bin", Pattern(90001, 12)}, {"vendor", Pattern(20483, 13)}};
    const Files emmcOld_ = {{"zImage", Pattern(100001, 11)},
                            {"rd.gz", Pattern(150003, 12)},
                            {"vendor", Pattern(30005, 13)},
                            {"checksum.orva", kOldSums}};
    const Files emmcImages_ = {
        {"zImage", Pattern(120003, 14)}, {"rd.bin", Pattern(90001, 15)}, {"vendor", Pattern(20483, 16)}};
    Staged staged_;
    std::vector<testbed::ChecksumLine> lines_;

    testbed::TempDir dir_{"powercut"};
    testbed::TempDir cmdfault_{"powercut-cmd"};
    PowerLossDisk volume_;
    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<testbed::Ext2Disk> emmc_, ubi_, system_;
    std::unique_ptr<Appliance> app_;
    std::unique_ptr<testbed::BootPartition> boot_;  // made in the appliance
    testbed::ApplianceConfig cfg_;
};

// The USB boot partition: the images and the checksum file installed, and
// the archive staged on the volume.
TEST_F(PowerCut, UsbBootUpdateSurvivesACutAsItEnds)
{
    SurvivesACutAsItEnds([this] { StartUsb(); }, [this] { ExpectUsbNew(); });
}

// The power fails as the updater starts "/bin/sync" just after it installed
// the boot files: the boot file system (ext2, no journal) must be whole on
// the disk, its allocation records included, for the rerun to write there.
TEST_F(PowerCut, UsbBootCutAtTheSyncAfterInstallingIsRepairedByARerun)
{
    CutAtTheSyncAfterInstalling([this] { StartUsb(); }, [this] { ExpectUsbNew(); });
}

// NAND with UBI volumes: the files of the volume "ubi0:patch" (on a disk
// here) and the raw copies on the NAND chip.
TEST_F(PowerCut, UbiUpdateSurvivesACutAsItEnds)
{
    SurvivesACutAsItEnds([this] { StartUbi(); }, [this] { ExpectUbiNew(); });
}

// The power fails at each record of a UBI update in turn (the program
// paused there; the disks and the flash lose power together): after the
// reboot a run that had recorded success left the new contents, and one
// rerun ends 0 with everything new. The records are dealt out to
// kUbiRecordSlices tests (slice k takes the records k, k + kUbiRecordSlices,
// ...), each within its own time limit: together they cut at every record.
class UbiRecordCut : public PowerCut, public testing::WithParamInterface<int> {};

constexpr int kUbiRecordSlices = 10;

TEST_P(UbiRecordCut, IsRepairedByARerun)
{
    StartUbi();
    if (HasFatalFailure()) return;
    const RunResult clean = Run({});
    ASSERT_EQ(clean.status, 0) << Describe(clean);
    const size_t records = clean.progress.size();
    ASSERT_GT(records, 5u);
    size_t points = 0;
    for (size_t at = 1; at <= records; ++at) {
        if ((at - 1) % kUbiRecordSlices != static_cast<size_t>(GetParam())) continue;
        SCOPED_TRACE("cut at record " + std::to_string(at) + " of " + std::to_string(records));
        ++points;
        bool succeeded = false;
        const auto start = [this] {
            FreshVolume();
            if (HasFatalFailure()) return;
            StartUbi();
        };
        const auto cut = [&] {
            size_t seen = 0;
            testbed::RunOptions o;
            o.timeoutSeconds = 300;
            o.progressPauses = true;
            o.onProgress = [&](const std::string &record) {
                if (++seen != at) return;
                succeeded = record[0] == 'R';
                CutDisks();
                EXPECT_TRUE(CutFlash());
            };
            const RunResult r = app_->run(o);
            ASSERT_GE(seen, at) << Describe(r);
        };
        const auto afterCut = [&] {
            if (!succeeded) return;
            SCOPED_TRACE("after the success record");
            ExpectUbiNew();
        };
        CutRebootRerun(start, cut, afterCut, [this] { ExpectUbiNew(); });
        if (HasFailure()) return;
    }
    EXPECT_GT(points, 0u) << "no record of " << records << " falls to this slice";
}

INSTANTIATE_TEST_SUITE_P(CutAtEveryRecord, UbiRecordCut, testing::Range(0, kUbiRecordSlices),
                         [](const testing::TestParamInfo<int> &info) {
                             return "Slice" + std::to_string(info.param + 1) + "of" + std::to_string(kUbiRecordSlices);
                         });

// eMMC: the boot partition "/dev/sda4", then the raw NOR flash.
TEST_F(PowerCut, EmmcUpdateSurvivesACutAsItEnds)
{
    SurvivesACutAsItEnds([this] { StartEmmc(); }, [this] { ExpectEmmcNew(); });
}

// The same cut on eMMC: "/dev/sda4" (ext2) just written, the raw flash not
// yet.
TEST_F(PowerCut, EmmcCutAtTheSyncAfterInstallingIsRepairedByARerun)
{
    CutAtTheSyncAfterInstalling([this] { StartEmmc(); }, [this] { ExpectEmmcNew(); });
}

// Raw flash: the partitions, the archive and the pieces staged on the
// volume, the system patch copy on the system disk; moved or extracted.
TEST_F(PowerCut, RawFlashUpdateSurvivesACutAsItEnds)
{
    for (const bool extract : {false, true}) {
        SCOPED_TRACE(extract ? "extracted" : "moved");
        const std::string redboot = Pattern(0x2F123, 10), kernel = Pattern(0x180001, 11),
                          ramdisk = Pattern(0x500007, 12), vendor = Pattern(100 * 1024, 13);
        flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        system_ = std::make_unique<testbed::Ext2Disk>(Files{{"etc/hostname", "appliance\n"}}, 32ull << 20, true);
        ASSERT_TRUE(system_->ok()) << system_->error();
        testbed::ApplianceConfig cfg;
        cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        cfg.version = kSystem;
        Boot(cfg);
        if (HasFatalFailure()) return;
        // The volume as a first run finds it.
        ASSERT_EQ(app_->shell("find /volume1 -mindepth 1 -delete && mkdir /volume1/upd@te && sync -f /volume1"), 0);
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        pkg.file("RedBoot.msys", redboot).file("zImage", kernel).file("rd.bin", ramdisk).file("vendor", vendor);
        Staged staged;
        AddStagedPieces(pkg, &staged);
        std::string error;
        ASSERT_TRUE(pkg.build(&error)) << error;
        Settle();

        const RunResult r = Run(extract ? std::vector<std::string>{"-x"} : std::vector<std::string>{});
        ASSERT_EQ(r.status, 0) << Describe(r);
        CutDisks();
        Reboot();
        if (HasFatalFailure()) return;

        ExpectRaw("RedBoot", 0xF8000000u, 0x40000u, redboot);
        ExpectRaw("zImage", 0xF8040000u, 0x200000u, kernel);
        ExpectRaw("rd.gz", 0xF8240000u, 0xA00000u, ramdisk);
        ExpectRaw("vendor", 0xF8C40000u, 0x3A0000u, vendor);
        ExpectStaged(staged);
        EXPECT_FALSE(app_->exists(app_->updateDir() + "/b@ckup")) << "the backup of a finished run came back";
        EXPECT_TRUE(system_->readFile(".orva/patch/rd.bin") == ramdisk) << "the system patch copy";
        app_.reset();
        system_.reset();
        flash_.reset();
    }
}

// The power fails while the raw flash is written: the disk as the kernel
// had written it at that moment, the flash part new, part old. The rerun restores from the backup on the volume, which
// must be on the disk whole, then updates.
TEST_F(PowerCut, RawFlashCutWhileWritingIsRepairedFromTheDurableBackup)
{
    flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
    ASSERT_TRUE(flash_->ok()) << flash_->error();
    testbed::ApplianceConfig cfg;
    cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
    cfg.version = kSystem;
    Boot(cfg);
    if (HasFatalFailure()) return;
    const std::string before = flash_->readFlash(kFlashBase, 16u << 20);
    const std::string kernel = Pattern(0x230000, 31), ramdisk = Pattern(0x700000, 32), vendor = Pattern(0x120000, 33);
    testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
    pkg.file("zImage", kernel).file("rd.bin", ramdisk).file("vendor", vendor);
    std::string error;
    ASSERT_TRUE(pkg.build(&error)) << error;
    Settle();

    // zImage is written whole, then the power goes 1 MiB into rd.gz: the
    // flash's and the disk's at once.
    ASSERT_TRUE(volume_.followPowerOf(*flash_));
    ASSERT_TRUE(flash_->powerCutAfter(0x230000 + 0x100000));
    RunResult r = Run({"-r", "/volume1"});
    const auto frozen = volume_.state();
    ASSERT_TRUE(frozen);
    EXPECT_FALSE(frozen->powered) << Describe(r);
    EXPECT_NE(r.status, 0) << Describe(r);
    Reboot();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(testbed::JournalHas(*app_, "raw-flash")) << "the record is on the disk";

    r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(testbed::LoggedContaining(r, "The old system was restored completely and verified.")) << Describe(r);
    ExpectRaw("RedBoot", 0xF8000000u, 0x40000u, before.substr(0, 0x40000));
    ExpectRaw("zImage", 0xF8040000u, 0x230000u, kernel);
    ExpectRaw("rd.gz", 0xF8270000u, 0x9D0000u, ramdisk);
    ExpectRaw("vendor", 0xF8C40000u, 0x3A0000u, vendor);
}

}  // namespace

namespace {

// The power fails while the images are copied into the boot file system
// (the USB boot partition, the eMMC boot partition): the boot disk is cut
// after a number of its writes, the volume with it (and, on eMMC, the
// flash before the raw flash is written). After the reboot every final
// name holds its old file or its new one, never a part of one; one rerun
// ends 0 with every device new.
class CopyCut : public PowerCut {
public:
    enum class Kind { kUsb, kEmmc };

protected:
    // A fresh appliance of the kind: the volume emptied, the boot disk with
    // before_, the package in the update directory.
    void Fresh(Kind kind)
    {
        FreshVolume();
        if (HasFatalFailure()) return;
        testbed::ApplianceConfig cfg;
        cfg.version = kSystem;
        if (kind == Kind::kUsb) {
            cfg.dynModule = "1";
            cfg.installFlagCounter = true;
            cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
        } else {
            flash_ = std::make_unique<FlashEmulator>(FlashLayout::RawFlash());
            ASSERT_TRUE(flash_->ok()) << flash_->error();
            emmc_ = std::make_unique<testbed::Ext2Disk>(before_, 8ull << 20, true);
            ASSERT_TRUE(emmc_->ok()) << emmc_->error();
            cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\nsupport_emmc_boot=\"yes\"\n";
        }
        Boot(cfg);
        if (HasFatalFailure()) return;
        if (kind == Kind::kUsb) {
            boot_ =
                std::make_unique<testbed::BootPartition>(*app_, "ext2", before_, 16ull << 20, "/dev/orvaboot2", true);
            ASSERT_TRUE(boot_->ok()) << boot_->error();
        }
        MakePackage(images_, true, testbed::MakeArchiveContent(64u << 10, testbed::ArchiveContent::kFast));
    }

    PowerLossDisk *BootDisk(Kind kind) { return kind == Kind::kUsb ? boot_->powerLoss() : emmc_->powerLoss(); }

    Files BootFiles(Kind kind)
    {
        if (kind == Kind::kEmmc) return DiskFiles(*emmc_);
        const auto files = boot_->files();
        EXPECT_TRUE(files) << boot_->error();
        return files.value_or(Files{});
    }

    // An update whose boot disk (and everything with it) loses power after
    // cutAfter of its writes (0: never); the boot disk's writes in the run.
    uint64_t RunCut(Kind kind, uint64_t cutAfter)
    {
        PowerLossDisk *disk = BootDisk(kind);
        const uint64_t before = disk->state().value_or(PowerLossDisk::State{}).writes;
        if (cutAfter > 0) {
            EXPECT_TRUE(disk->cutAfterWrites(cutAfter));
            EXPECT_TRUE(volume_.followPowerOf(*disk));
        }
        bool flashCut = false;
        testbed::RunOptions o;
        o.timeoutSeconds = 300;
        o.progressPauses = true;
        o.onProgress = [&](const std::string &) {
            // The raw flash is written after the boot partition: it goes
            // down with it.
            if (flash_ && !flashCut && !disk->state().value_or(PowerLossDisk::State{}).powered) {
                flashCut = true;
                EXPECT_TRUE(CutFlash());
            }
        };
        const RunResult r = app_->run(o);
        EXPECT_TRUE(r.error.empty()) << r.error;
        if (cutAfter == 0) {
            EXPECT_EQ(r.status, 0) << Describe(r);
        }
        const uint64_t after = disk->state().value_or(PowerLossDisk::State{}).writes;
        EXPECT_TRUE(volume_.followNothing());
        return after - before;
    }

    // Cuts at these fractions (in eighths) of a whole run's writes to the
    // boot disk: all of them are the installation's.
    void CutWhileCopying(Kind kind, const std::vector<uint64_t> &eighths)
    {
        Fresh(kind);
        if (HasFatalFailure()) return;
        const uint64_t writes = RunCut(kind, 0);
        ASSERT_GT(writes, 8u);
        const Files installed = Installed(before_, images_);
        for (const uint64_t q : eighths) {
            const uint64_t at = std::max<uint64_t>(1, writes * q / 8);
            SCOPED_TRACE("cut after " + std::to_string(at) + " of " + std::to_string(writes) + " writes");
            const auto oldOrNew = [&] {
                const Files now = BootFiles(kind);
                for (const auto &[name, content] : installed) {
                    const auto it = now.find(name);
                    const auto old = before_.find(name);
                    const bool isOld =
                        old == before_.end() ? it == now.end() : it != now.end() && it->second == old->second;
                    const bool isNew = it != now.end() && it->second == content;
                    EXPECT_TRUE(isOld || isNew) << name << " is neither its old file nor its new one";
                }
            };
            const auto allNew = [&] {
                // Nothing else is left there either (no fragment of a cut
                // copy).
                const Files after = BootFiles(kind);
                for (const auto &[name, content] : installed) {
                    const auto it = after.find(name);
                    EXPECT_TRUE(it != after.end() && it->second == content)
                        << name << " is not new: "
                        << (it == after.end()
                                ? "missing"
                                : std::to_string(it->second.size()) + " bytes " + it->second.substr(0, 40));
                }
                for (const auto &[name, content] : after) EXPECT_EQ(installed.count(name), 1u) << name << " is left";
                if (kind == Kind::kEmmc) {
                    std::string lost;
                    EXPECT_EQ(app_->shell("mkdir -p /tmp/lf && mount -o ro /dev/sda4 /tmp/lf && ls -A "
                                          "/tmp/lf/lost+found; rc=$?; umount /tmp/lf; exit $rc",
                                          &lost),
                              0)
                        << lost;
                    EXPECT_EQ(lost, "") << "left in lost+found";
                    ExpectRawImages(kNorImageParts, images_);
                }
                EXPECT_FALSE(testbed::JournalHas(*app_, "boot-files"));
            };
            CutRebootRerun([&] { Fresh(kind); }, [&] { RunCut(kind, at); }, oldOrNew, allNew);
            if (HasFailure()) return;
        }
    }

    const Files before_ = {{"zImage", Pattern(100001, 31)},
                           {"rd.gz", Pattern(150003, 32)},
                           {"vendor", Pattern(30005, 33)},
                           {"checksum.orva", kOldSums}};
    const Files images_ = {
        {"zImage", Pattern(600001, 34)}, {"rd.bin", Pattern(300007, 35)}, {"vendor", Pattern(20483, 36)}};
};

// The points of the cuts while copying, one test each where a run takes
// long. A USB-boot run takes longest (the pause before its verification):
// four points. Half-way (eMMC) and five eighths (USB) through, a cut left
// the file system's free-block and inode records wrong, which the check
// before the repair puts right.
struct CopyCutPoints {
    const char *name;
    CopyCut::Kind kind;
    std::vector<uint64_t> eighths;
};

void PrintTo(const CopyCutPoints &points, std::ostream *os) { *os << points.name; }

class CopyCutAt : public CopyCut, public testing::WithParamInterface<CopyCutPoints> {};

TEST_P(CopyCutAt, IsRepairedByARerun) { CutWhileCopying(GetParam().kind, GetParam().eighths); }

INSTANTIATE_TEST_SUITE_P(WhileCopyingTheImages, CopyCutAt,
                         testing::Values(CopyCutPoints{"UsbBoot2of8", CopyCut::Kind::kUsb, {2}},
                                         CopyCutPoints{"UsbBoot4of8", CopyCut::Kind::kUsb, {4}},
                                         CopyCutPoints{"UsbBoot5of8", CopyCut::Kind::kUsb, {5}},
                                         CopyCutPoints{"UsbBoot6of8", CopyCut::Kind::kUsb, {6}},
                                         CopyCutPoints{"Emmc0and2of8", CopyCut::Kind::kEmmc, {0, 2}},
                                         CopyCutPoints{"Emmc4and6of8", CopyCut::Kind::kEmmc, {4, 6}}),
                         [](const testing::TestParamInfo<CopyCutPoints> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
