// The boot volumes of the simulated appliance: UBI volumes that
// "/bin/mount -t ubifs" mounts from what stands for them, every other mount
// handed to the real tool, and an ext2 image on a loop device as a block
// device such as the eMMC boot partition "/dev/sda4".
#include <unistd.h>

#include "ext2_disk.h"
#include "testbed_common.h"

namespace {

using testbed::Appliance;

std::string Mounts(Appliance &app)
{
    std::string out;
    app.shell("cat /proc/mounts", &out);
    return out;
}

TEST(BootVolumes, UbiVolumeMountsAsItsStandIn)
{
    SKIP_WITHOUT_APPLIANCE();
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.mkdirs("/etc/testbed"));
    ASSERT_TRUE(app.addUbiVolume("ubi0:patch"));
    ASSERT_TRUE(app.writeFile(Appliance::ubiVolumePath("ubi0:patch") + "/zImage", "old kernel"));

    std::string out;
    ASSERT_EQ(app.shell("mkdir -p /tmp/bootmnt && /bin/mount -t ubifs ubi0:patch /tmp/bootmnt 2>&1", &out), 0) << out;
    EXPECT_EQ(app.readFile("/tmp/bootmnt/zImage"), "old kernel");
    // The volume's name is the device of the mount, as for a real UBI mount.
    EXPECT_NE(Mounts(app).find("ubi0:patch /tmp/bootmnt "), std::string::npos) << Mounts(app);
    // What is written through the mount stays in the volume across mounts.
    ASSERT_TRUE(app.writeFile("/tmp/bootmnt/rd.bin", "new ramdisk"));
    ASSERT_EQ(app.shell("/bin/umount /tmp/bootmnt && /bin/mount -t ubifs ubi0:patch /tmp/bootmnt", &out), 0) << out;
    EXPECT_EQ(app.readFile("/tmp/bootmnt/rd.bin"), "new ramdisk");
    EXPECT_EQ(app.readFile(Appliance::ubiVolumePath("ubi0:patch") + "/rd.bin"), "new ramdisk");
    ASSERT_EQ(app.shell("/bin/umount /tmp/bootmnt"), 0);

    // A volume that does not exist fails like mount does.
    EXPECT_EQ(app.shell("/bin/mount -t ubifs ubi0:rootfs /tmp/bootmnt 2>&1", &out), 32);
    EXPECT_NE(out.find("ubi0:rootfs"), std::string::npos) << out;
    // A limit on the mounts: one more succeeds, the next fails.
    ASSERT_TRUE(app.limitUbiMounts("ubi0:patch", 1));
    EXPECT_EQ(app.shell("/bin/mount -t ubifs ubi0:patch /tmp/bootmnt && /bin/umount /tmp/bootmnt"), 0);
    EXPECT_EQ(app.shell("/bin/mount -t ubifs ubi0:patch /tmp/bootmnt 2>/dev/null"), 32);
    ASSERT_TRUE(app.limitUbiMounts("ubi0:patch", -1));
    EXPECT_EQ(app.shell("/bin/mount -t ubifs ubi0:patch /tmp/bootmnt && /bin/umount /tmp/bootmnt"), 0);

    // Other mounts go to the real tool.
    ASSERT_EQ(app.shell("mkdir -p /tmp/t && /bin/mount -t tmpfs -o size=1m scratch /tmp/t 2>&1", &out), 0) << out;
    EXPECT_NE(Mounts(app).find("scratch /tmp/t tmpfs "), std::string::npos) << Mounts(app);
    EXPECT_NE(app.shell("/bin/mount /dev/no-such-disk /tmp/t 2>/dev/null"), 0);
    // Every call is in the call log.
    const auto log = app.readFile("/etc/testbed/mount.log");
    ASSERT_TRUE(log);
    EXPECT_NE(log->find("-t ubifs ubi0:rootfs /tmp/bootmnt\n"), std::string::npos) << *log;
    EXPECT_NE(log->find("-t tmpfs -o size=1m scratch /tmp/t\n"), std::string::npos) << *log;
}

TEST(BootVolumes, UbiVolumeFromAnImage)
{
    SKIP_WITHOUT_APPLIANCE();
    if (std::string why = testbed::Ext2Disk::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    std::string out;
    ASSERT_EQ(app.shell("mkdir -p /etc/testbed/ubi /tmp/v && echo kernel > /tmp/v/zImage && "
                        "truncate -s 4M '/etc/testbed/ubi/ubi0:patch' && "
                        "mkfs.ext2 -q -F -d /tmp/v '/etc/testbed/ubi/ubi0:patch' 2>&1",
                        &out),
              0)
        << out;
    ASSERT_EQ(app.shell("mkdir -p /tmp/bootmnt && /bin/mount -t ubifs ubi0:patch /tmp/bootmnt 2>&1", &out), 0) << out;
    EXPECT_EQ(app.readFile("/tmp/bootmnt/zImage"), "kernel\n");
    EXPECT_EQ(app.shell("/bin/umount /tmp/bootmnt"), 0);
}

TEST(BootVolumes, Ext2DiskIsABlockDeviceOfTheAppliance)
{
    SKIP_WITHOUT_APPLIANCE();
    if (std::string why = testbed::Ext2Disk::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    testbed::Ext2Disk disk({{"zImage", "old kernel"}, {"checksum.orva", "sums\n"}});
    ASSERT_TRUE(disk.ok()) << disk.error();
    EXPECT_EQ(disk.topNames(), (std::vector<std::string>{"checksum.orva", "zImage"}));
    {
        Appliance app;
        ASSERT_TRUE(app.ok()) << app.error();
        ASSERT_TRUE(app.bind(disk.device(), "/dev/sda4"));
        std::string out;
        ASSERT_EQ(app.shell("mkdir -p /tmp/bootmnt && /bin/mount  /dev/sda4 /tmp/bootmnt 2>&1", &out), 0) << out;
        EXPECT_NE(Mounts(app).find("/dev/sda4 /tmp/bootmnt ext2 "), std::string::npos) << Mounts(app);
        EXPECT_EQ(app.readFile("/tmp/bootmnt/zImage"), "old kernel");
        ASSERT_TRUE(app.writeFile("/tmp/bootmnt/zImage", "new kernel"));
        ASSERT_TRUE(app.remove("/tmp/bootmnt/checksum.orva"));
        ASSERT_EQ(app.shell("/bin/umount /tmp/bootmnt"), 0);
    }
    EXPECT_EQ(disk.readFile("zImage"), "new kernel");
    EXPECT_EQ(disk.readFile("checksum.orva"), std::nullopt);
    EXPECT_EQ(disk.topNames(), std::vector<std::string>{"zImage"});
}

}  // namespace
