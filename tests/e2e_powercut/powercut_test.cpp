// Power cuts on the appliance's disks, end to end: the data volume, the USB
// boot partition, the eMMC boot partition, the UBI volume and the system
// disk are disks that keep only what the kernel wrote to them
// (testbed::PowerLossDisk). A run that reported success must have left its
// results on them: the power is cut as the run ends, before the kernel wrote
// back anything on its own, and after the reboot every device holds the new
// contents. A cut while the raw flash is written is repaired by a rerun from
// the backup the run made durable before the first erase.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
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
        EXPECT_EQ(app_->readFile("/volume1/.manutil_volume_size").value_or("<missing>"), "size=2048\n\n");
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

    testbed::TempDir dir_{"powercut"};
    PowerLossDisk volume_;
    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<testbed::Ext2Disk> emmc_, ubi_, system_;
    std::unique_ptr<Appliance> app_;
    std::unique_ptr<testbed::BootPartition> boot_;  // made in the appliance
    testbed::ApplianceConfig cfg_;
};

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
    ASSERT_TRUE(app_->exists(app_->updateDir() + "/b@ckup/recovery")) << "the record is on the disk";

    r = Run({"-r", "/volume1"});
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_TRUE(testbed::LoggedContaining(r, "The old system was restored completely and verified.")) << Describe(r);
    ExpectRaw("RedBoot", 0xF8000000u, 0x40000u, before.substr(0, 0x40000));
    ExpectRaw("zImage", 0xF8040000u, 0x230000u, kernel);
    ExpectRaw("rd.gz", 0xF8270000u, 0x9D0000u, ramdisk);
    ExpectRaw("vendor", 0xF8C40000u, 0x3A0000u, vendor);
}

}  // namespace
