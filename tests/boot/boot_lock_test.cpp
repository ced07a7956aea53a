// The boot partition's opening and closing inside the appliance: the
// semaphore, the install count and the mount of "/dev/orvaboot2" at
// "/tmp/bootmnt", through boot_probe.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "boot_test_util.h"

namespace {

using testbed::BootPartition;

class BootLock : public BootApplianceTest {};

TEST_F(BootLock, FirstOpenCreatesTheSemaphoreTakesItAndClosingGivesEverythingBack)
{
    StartAppliance(/*usbBoot=*/true);
    BootPartition boot(*app_, "ext2", {{"zImage", "kernel"}});
    ASSERT_TRUE(boot.ok()) << boot.error();

    EXPECT_EQ(Probe({"semval"}).out, "semval none\n");
    const ProbeRun r = Probe({"unlock", "+", "semval", "+", "mounted", "+", "lock", "+", "semval", "+", "mounted"});
    EXPECT_EQ(r.out, "rc 0\nsemval 0\nmounted ext2\nrc 0\nsemval 1\nmounted none\n") << r.log;
    EXPECT_EQ(app_->installFlagWrites(), "10");
    EXPECT_EQ(Probe({"semval"}).out, "semval 1\n");
}

// Other programs of the appliance find the semaphore by its number, so the
// key is checked as the kernel lists it, not through the program's header.
TEST_F(BootLock, TheSemaphoreSetHasTheAppliancesKey)
{
    StartAppliance(/*usbBoot=*/false);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    const ProbeRun r = Probe({"unlock", "+", "lock"});
    ASSERT_EQ(r.out, "rc 0\nrc 0\n") << r.log;
    // The appliance has an IPC namespace of its own: the set is the only one.
    std::string keys;
    ASSERT_EQ(app_->shell("ipcs -s | awk '$1 ~ /^0x/ { print $1, $4, $5 }'", &keys), 0) << keys;
    EXPECT_EQ(keys, "0x46928957 666 1\n");
}

TEST_F(BootLock, ADeviceThatDoesNotBootFromUsbNeverTouchesTheCount)
{
    StartAppliance(/*usbBoot=*/false);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    const ProbeRun r = Probe({"unlock", "+", "mounted", "+", "lock", "+", "lock", "+", "semval"});
    // Closing twice posts twice: the second close gives back what nobody took.
    EXPECT_EQ(r.out, "rc 0\nmounted ext2\nrc 0\nrc 0\nsemval 2\n") << r.log;
    EXPECT_EQ(app_->installFlagWrites(), "");
}

// Mounted there by a program that is still alive (no record of a dead
// updater): the open fails, says why, and gives the semaphore back.
TEST_F(BootLock, APartitionMountedThereByAnotherProgramFailsAndGivesTheSemaphoreBack)
{
    StartAppliance(/*usbBoot=*/true);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    std::string out;
    ASSERT_EQ(app_->shell("mkdir -p /tmp/bootmnt && mount -t ext2 /dev/orvaboot2 /tmp/bootmnt", &out), 0) << out;
    const ProbeRun r = Probe({"unlock", "+", "semval"});
    EXPECT_EQ(r.out, "rc -1\nsemval 1\n") << r.log;
    EXPECT_EQ(app_->installFlagWrites(), "10");
    EXPECT_FALSE(LoggedContaining(r, "failed to mount boot device")) << r.log;
    EXPECT_TRUE(LoggedContaining(r, "/tmp/bootmnt is in use by another program")) << r.log;
}

// A holder that dies with the partition open leaves it mounted and the count
// raised (the kernel gives back only the semaphore): the next opener
// releases both and opens it; what it takes it gives back on closing.
TEST_F(BootLock, ADeadHoldersMountAndCountAreReleasedByTheNextOpener)
{
    StartAppliance(/*usbBoot=*/true);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    ASSERT_EQ(Probe({"unlock"}).out, "rc 0\n");
    EXPECT_EQ(app_->installFlagWrites(), "1");
    const ProbeRun r = Probe({"unlock", "+", "mounted", "+", "lock", "+", "semval", "+", "mounted"});
    EXPECT_EQ(r.out, "rc 0\nmounted ext2\nrc 0\nsemval 1\nmounted none\n") << r.log;
    EXPECT_TRUE(LoggedContaining(r, "ended while it held the boot partition: releasing it")) << r.log;
    EXPECT_EQ(app_->installFlagWrites(), "1010");
    EXPECT_FALSE(app_->exists("/tmp/orvaboot.holder"));
}

// In the same boot the dead holder's pid can come to belong to another,
// live process: the record tells them apart (the process's start time), so
// the dead holder's mount and count are still released, and only once; the
// live process is left alone.
TEST_F(BootLock, ADeadHolderWhosePidWasTakenByAnotherProcessIsStillReleasedOnce)
{
    StartAppliance(/*usbBoot=*/true);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    ASSERT_EQ(Probe({"unlock"}).out, "rc 0\n");
    // The new process starts well after the holder did: a start time is
    // counted in clock ticks, and a process started in the holder's own
    // tick would be the holder as far as any record can tell (an updater
    // holds the partition for seconds, so only a test can start one there).
    std::string pid;
    ASSERT_EQ(app_->shell("sleep 0.1; sleep 120 </dev/null >/dev/null 2>&1 & echo $!", &pid), 0) << pid;
    while (!pid.empty() && pid.back() == '\n') pid.pop_back();
    ASSERT_FALSE(pid.empty());
    // The record as the dead holder wrote it, its pid now the live one's.
    std::string out;
    ASSERT_EQ(app_->shell("sed -i 's/^[0-9]*/" + pid + "/' /tmp/orvaboot.holder && cat /tmp/orvaboot.holder", &out), 0)
        << out;
    ASSERT_EQ(out.rfind(pid + " ", 0), 0u) << out;

    const ProbeRun r = Probe({"unlock", "+", "mounted", "+", "lock", "+", "semval", "+", "mounted"});
    EXPECT_EQ(r.out, "rc 0\nmounted ext2\nrc 0\nsemval 1\nmounted none\n") << r.log;
    EXPECT_TRUE(LoggedContaining(r, "ended while it held the boot partition: releasing it")) << r.log;
    EXPECT_EQ(app_->installFlagWrites(), "1010");
    EXPECT_FALSE(app_->exists("/tmp/orvaboot.holder"));
    // A second opener finds nothing left to release.
    const ProbeRun again = Probe({"unlock", "+", "lock"});
    EXPECT_EQ(again.out, "rc 0\nrc 0\n") << again.log;
    EXPECT_EQ(app_->installFlagWrites(), "101010");
    EXPECT_EQ(app_->shell("kill -0 " + pid + " && kill " + pid), 0);
}

TEST_F(BootLock, NoDeviceToMountLogsAndGivesEverythingBack)
{
    StartAppliance(/*usbBoot=*/true);
    const ProbeRun r = Probe({"unlock", "+", "semval", "+", "mounted"});
    EXPECT_EQ(r.out, "rc -1\nsemval 1\nmounted none\n") << r.log;
    // ENOENT where the kernel has vfat, ENODEV where it has not.
    EXPECT_TRUE(LoggedContaining(r, "failed to mount boot device /dev/orvaboot2 /tmp/bootmnt (errno:")) << r.log;
    EXPECT_EQ(app_->installFlagWrites(), "10");
}

TEST_F(BootLock, AMountPointThatCannotBeMadeFailsTheOpen)
{
    StartAppliance(/*usbBoot=*/true);
    ASSERT_EQ(app_->shell("mount -o remount,ro /tmp"), 0);
    const ProbeRun r = Probe({"unlock", "+", "semval"});
    EXPECT_EQ(r.out, "rc -1\nsemval 1\n") << r.log;
    EXPECT_TRUE(LoggedContaining(r, "failed to mkdir.")) << r.log;
}

TEST_F(BootLock, AMissingCountFileIsLoggedAndTheOpenGoesOn)
{
    // A kernel without the count file: the semaphore taken is given back at
    // once, the partition is mounted all the same, and the close posts again.
    StartAppliance(/*usbBoot=*/true, /*countFile=*/false);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    const ProbeRun r = Probe({"unlock", "+", "mounted", "+", "semval", "+", "lock", "+", "semval"});
    EXPECT_EQ(r.out, "rc 0\nmounted ext2\nsemval 1\nrc 0\nsemval 2\n") << r.log;
    EXPECT_TRUE(LoggedContaining(r, "failed to open /proc/sys/kernel/orva_install_flag")) << r.log;
}

TEST_F(BootLock, ASecondHolderKeepsTheOpenWaitingUntilItLetsGo)
{
    StartAppliance(/*usbBoot=*/true);
    BootPartition boot(*app_, "ext2");
    ASSERT_TRUE(boot.ok()) << boot.error();
    ASSERT_TRUE(StartHolder(2));
    const auto start = std::chrono::steady_clock::now();
    const ProbeRun r = Probe({"unlock", "+", "mounted", "+", "lock"});
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.out, "rc 0\nmounted ext2\nrc 0\n") << r.log;
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(HolderReport(), "held\nfree\n");
    EXPECT_EQ(Probe({"semval"}).out, "semval 1\n");
}

TEST_F(BootLock, AFatPartitionMountsOnTheSecondTry)
{
    if (std::string why = BootPartition::Unsupported("vfat"); !why.empty()) GTEST_SKIP() << why;
    StartAppliance(/*usbBoot=*/true);
    BootPartition boot(*app_, "vfat", {{"zImage", "kernel"}});
    ASSERT_TRUE(boot.ok()) << boot.error();
    const ProbeRun r = Probe({"unlock", "+", "mounted", "+", "lock"});
    EXPECT_EQ(r.out, "rc 0\nmounted vfat\nrc 0\n") << r.log;
}

}  // namespace
