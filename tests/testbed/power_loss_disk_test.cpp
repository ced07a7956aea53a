// The disk that can lose power: what reached the device survives a cut and a
// reboot, what the kernel still held in its page cache does not.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "boot_partition.h"
#include "ext2_disk.h"
#include "flash_emulator.h"
#include "power_loss_disk.h"
#include "private_namespace.h"
#include "testbed_common.h"

namespace {

using testbed::Appliance;
using testbed::PowerLossDisk;

#define SKIP_WITHOUT_POWER_LOSS_DISK()                                                         \
    do {                                                                                       \
        SKIP_WITHOUT_APPLIANCE();                                                              \
        if (std::string why = PowerLossDisk::Unsupported(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)

// An appliance whose /volume1 is the disk.
std::unique_ptr<Appliance> OnDisk(const PowerLossDisk &disk, const std::string &fsType)
{
    testbed::ApplianceConfig cfg;
    cfg.volumes = {disk.asVolume("/volume1", fsType)};
    return std::make_unique<Appliance>(cfg);
}

const std::string kBlock(64 << 10, 's');

// Per file system: a file written back (syncfs) before the cut is whole after
// the reboot; one written only into the page cache is gone or empty, although
// the unmount at the appliance's end writes it back (too late: dropped).
TEST(PowerLossDisk, KeepsWhatWasWrittenBackAndLosesTheRest)
{
    SKIP_WITHOUT_POWER_LOSS_DISK();
    for (const char *fs : {"ext2", "ext4"}) {
        SCOPED_TRACE(fs);
        testbed::TempDir dir{"powerloss"};
        PowerLossDisk disk;
        ASSERT_TRUE(disk.create(dir / "disk.img", 32ull << 20, {std::string("mkfs.") + fs, "-q", "-F"}))
            << disk.error();
        auto app = OnDisk(disk, fs);
        ASSERT_TRUE(app->ok()) << app->error();
        ASSERT_TRUE(app->writeFile("/volume1/synced", kBlock));
        ASSERT_EQ(app->shell("sync -f /volume1/synced"), 0);
        const std::optional<PowerLossDisk::State> before = disk.state();
        ASSERT_TRUE(before);
        EXPECT_TRUE(before->powered);
        EXPECT_GT(before->writes, 0u) << "the write-back reached the disk";

        ASSERT_TRUE(app->writeFile("/volume1/unsynced", kBlock));
        ASSERT_TRUE(app->writeFile("/volume1/synced", "overwritten, not synced"));
        ASSERT_TRUE(disk.cutNow());
        const std::optional<PowerLossDisk::State> atCut = disk.state();
        ASSERT_TRUE(atCut);
        EXPECT_FALSE(atCut->powered);
        EXPECT_EQ(app->readFile("/volume1/unsynced"), kBlock) << "the running system still sees its cache";
        app.reset();
        const std::optional<PowerLossDisk::State> after = disk.state();
        ASSERT_TRUE(after);
        EXPECT_EQ(after->writes, atCut->writes) << "nothing reached the disk after the cut";

        ASSERT_TRUE(disk.reboot()) << disk.error();
        EXPECT_TRUE(disk.state() && disk.state()->powered);
        app = OnDisk(disk, fs);
        ASSERT_TRUE(app->ok()) << app->error();
        EXPECT_EQ(app->readFile("/volume1/synced"), kBlock);
        EXPECT_NE(app->readFile("/volume1/unsynced").value_or(""), kBlock);
        // The rebooted disk keeps writes again.
        ASSERT_TRUE(app->writeFile("/volume1/later", "after the reboot"));
        ASSERT_EQ(app->shell("sync -f /volume1"), 0);
        app.reset();
        ASSERT_TRUE(disk.reboot()) << disk.error();
        app = OnDisk(disk, fs);
        ASSERT_TRUE(app->ok()) << app->error();
        EXPECT_EQ(app->readFile("/volume1/later"), "after the reboot");
    }
}

// A cut after N writes keeps exactly N of them and drops the rest.
TEST(PowerLossDisk, CutAfterWritesKeepsThatMany)
{
    SKIP_WITHOUT_POWER_LOSS_DISK();
    testbed::TempDir dir{"powerloss"};
    PowerLossDisk disk;
    ASSERT_TRUE(disk.create(dir / "disk.img", 16ull << 20, {"mkfs.ext2", "-q", "-F"})) << disk.error();
    auto app = OnDisk(disk, "ext2");
    ASSERT_TRUE(app->ok()) << app->error();
    ASSERT_EQ(app->shell("sync -f /volume1"), 0);
    const uint64_t start = disk.state().value_or(PowerLossDisk::State{}).writes;
    ASSERT_TRUE(disk.cutAfterWrites(2));
    EXPECT_TRUE(disk.state() && disk.state()->powered);
    ASSERT_TRUE(app->writeFile("/volume1/big", std::string(4 << 20, 'b')));
    ASSERT_EQ(app->shell("sync -f /volume1"), 0);
    const std::optional<PowerLossDisk::State> s = disk.state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->powered);
    EXPECT_EQ(s->writes, start + 2);
    EXPECT_GT(s->dropped, 0u);
    app.reset();
    ASSERT_TRUE(disk.reboot()) << disk.error();
    app = OnDisk(disk, "ext2");
    ASSERT_TRUE(app->ok()) << app->error();
    EXPECT_NE(app->readFile("/volume1/big").value_or(""), std::string(4 << 20, 'b'));
}

// The boot partition and the eMMC disk made on such a disk: of two files put
// by the fixture and overwritten in the appliance, the one synced (fsync)
// holds its new content after the cut, the other its old one; the boot
// partition's device comes back in the new appliance.
TEST(PowerLossDisk, BootPartitionAndExt2DiskLoseWhatWasNotWrittenBack)
{
    SKIP_WITHOUT_POWER_LOSS_DISK();
    auto app = std::make_unique<Appliance>();
    ASSERT_TRUE(app->ok()) << app->error();
    const std::map<std::string, std::string> before = {{"zImage", "old kernel"}, {"synced", "old"}};
    testbed::BootPartition boot(*app, "ext2", before, 8ull << 20, "/dev/orvaboot2", true);
    ASSERT_TRUE(boot.ok()) << boot.error();
    ASSERT_NE(boot.powerLoss(), nullptr);
    testbed::Ext2Disk emmc(before, 8ull << 20, true);
    ASSERT_TRUE(emmc.ok()) << emmc.error();
    ASSERT_NE(emmc.powerLoss(), nullptr);
    ASSERT_TRUE(app->bind(emmc.device(), "/dev/sda4"));
    std::string out;
    ASSERT_EQ(app->shell("mkdir -p /tmp/a /tmp/b && mount -t ext2 /dev/orvaboot2 /tmp/a && "
                         "mount -t ext2 /dev/sda4 /tmp/b && echo new > /tmp/a/zImage && echo new > /tmp/b/zImage && "
                         "echo kept > /tmp/a/synced && echo kept > /tmp/b/synced && sync /tmp/a/synced && "
                         "sync /tmp/b/synced 2>&1",
                         &out),
              0)
        << out;
    ASSERT_TRUE(boot.powerLoss()->cutNow());
    ASSERT_TRUE(emmc.powerLoss()->cutNow());
    app.reset();

    EXPECT_EQ(emmc.readFile("zImage"), "old kernel");
    EXPECT_EQ(emmc.readFile("synced"), "kept\n");
    ASSERT_TRUE(emmc.powerLoss()->reboot()) << emmc.powerLoss()->error();
    app = std::make_unique<Appliance>();
    ASSERT_TRUE(app->ok()) << app->error();
    ASSERT_TRUE(boot.reboot(*app)) << boot.error();
    const auto files = boot.files();
    ASSERT_TRUE(files) << boot.error();
    EXPECT_EQ(*files, (std::map<std::string, std::string>{{"zImage", "old kernel"}, {"synced", "kept\n"}}));
    ASSERT_TRUE(app->bind(emmc.device(), "/dev/sda4"));
    ASSERT_EQ(app->shell("mkdir -p /tmp/b && mount -t ext2 /dev/sda4 /tmp/b 2>&1", &out), 0) << out;
    EXPECT_EQ(app->readFile("/tmp/b/synced"), "kept\n");
    EXPECT_EQ(app->shell("umount /tmp/b"), 0);
}

// A disk that shares the flash's power: what was written back before the
// flash's power cut is kept, nothing after it.
TEST(PowerLossDisk, FollowsTheFlashPower)
{
    SKIP_WITHOUT_POWER_LOSS_DISK();
    if (std::string why = testbed::FlashEmulator::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    testbed::FlashEmulator flash(testbed::FlashLayout::RawFlash());
    ASSERT_TRUE(flash.ok()) << flash.error();
    testbed::TempDir dir{"powerloss"};
    PowerLossDisk disk;
    ASSERT_TRUE(disk.create(dir / "disk.img", 16ull << 20, {"mkfs.ext2", "-q", "-F"})) << disk.error();
    ASSERT_TRUE(disk.followPowerOf(flash));
    auto app = OnDisk(disk, "ext2");
    ASSERT_TRUE(app->ok()) << app->error();
    ASSERT_TRUE(flash.bindDevices(*app));
    ASSERT_TRUE(app->writeFile("/volume1/before", "written back before the cut"));
    ASSERT_EQ(app->shell("sync -f /volume1"), 0);
    ASSERT_TRUE(flash.powerCutAt(testbed::FlashOp::Read, 1, 1));
    std::string out;
    EXPECT_NE(app->shell("dd if=/dev/mtd1 of=/dev/null bs=4096 count=1 2>&1", &out), 0) << out;
    ASSERT_TRUE(app->writeFile("/volume1/after", "written back after the cut"));
    ASSERT_EQ(app->shell("sync -f /volume1"), 0);
    const auto s = disk.state();
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->powered);
    EXPECT_GT(s->dropped, 0u);
    app.reset();
    ASSERT_TRUE(flash.restart()) << flash.error();
    ASSERT_TRUE(disk.reboot()) << disk.error();
    app = OnDisk(disk, "ext2");
    ASSERT_TRUE(app->ok()) << app->error();
    EXPECT_EQ(app->readFile("/volume1/before"), "written back before the cut");
    EXPECT_FALSE(app->exists("/volume1/after"));
    // After the reboot the disk still follows the flash, which has power.
    ASSERT_TRUE(app->writeFile("/volume1/later", "kept"));
    ASSERT_EQ(app->shell("sync -f /volume1"), 0);
    EXPECT_TRUE(disk.state() && disk.state()->powered);
}

// A UBI volume on such a disk mounts through the mount stand-in, with the
// volume's name as its device in /proc/mounts, as a real UBI mount shows it
// (a run in the same boot finds a mount left by an earlier one by it).
TEST(PowerLossDisk, UbiVolumeOnADevice)
{
    SKIP_WITHOUT_POWER_LOSS_DISK();
    testbed::Ext2Disk disk({{"zImage", "kernel"}}, 4ull << 20, true);
    ASSERT_TRUE(disk.ok()) << disk.error();
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.addUbiVolumeDevice("ubi0:patch", disk.device()));
    std::string out;
    ASSERT_EQ(app.shell("mkdir -p /tmp/bootmnt && /bin/mount -t ubifs ubi0:patch /tmp/bootmnt 2>&1", &out), 0) << out;
    EXPECT_EQ(app.readFile("/tmp/bootmnt/zImage"), "kernel");
    ASSERT_EQ(app.shell("grep ' /tmp/bootmnt ' /proc/mounts", &out), 0) << out;
    EXPECT_EQ(out.substr(0, out.find(' ')), "ubi0:patch") << out;
    EXPECT_EQ(app.shell("/bin/umount /tmp/bootmnt"), 0);
    EXPECT_FALSE(app.addUbiVolumeDevice("ubi0:patch", "/dev/null")) << "not a block device";
}

}  // namespace

namespace {

// A run whose progress pauses it: at each record the program has written
// that record and nothing after it, however long the test takes there (the
// moment a power cut at a record needs).
TEST(ProgressPause, TheProgramWaitsAtEachRecord)
{
    SKIP_WITHOUT_APPLIANCE();
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    testbed::RunOptions o;
    o.argv0 = tbtest::kProbe;
    o.updaterBinary = tbtest::ProbeHost();
    o.args = {"progress", "4"};
    o.progressPauses = true;
    std::vector<std::string> seen, inFile;
    o.onProgress = [&](const std::string &record) {
        seen.push_back(record);
        usleep(50 * 1000);
        inFile.push_back(app.readFile("/tmp/update.progress").value_or(""));
    };
    const testbed::RunResult r = app.run(o);
    ASSERT_EQ(r.status, 0) << r.stderrText;
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen, r.progress);
    EXPECT_EQ(inFile, seen) << "the program went on during the pause";
}

}  // namespace
