// The emulator's devices as the appliance sees them: bound at /dev/mtdN and
// used by standard tools inside it.
#include <gtest/gtest.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>

#include <cstdio>

#include "flash_test_util.h"
#include "testbed/fixture/appliance.h"

namespace {

using flashtest::FlashTest;

// Skips before the base set-up when the appliance cannot run here, so no flash emulator is started
// for a test that would be skipped anyway.
class ApplianceFlashTest : public FlashTest {
public:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        FlashTest::SetUp();
    }
};

TEST_F(ApplianceFlashTest, DevicesWorkInsideTheAppliance)
{
    testbed::ApplianceConfig cfg;
    // The appliance gets the emulator's /proc/mtd text, so "cat /proc/mtd" inside it lists the
    // emulated partitions, with mtd5 at 0x10000 bytes and 0x10000 erase size.
    cfg.procMtd = flash_->procMtd();
    testbed::Appliance app(cfg);
    ASSERT_TRUE(app.ok()) << app.error();
    // Six devices, mtd0 to mtd5 of the raw-flash layout, must exist before they are bound into the
    // appliance.
    ASSERT_EQ(flash_->deviceCount(), 6);
    ASSERT_TRUE(flash_->bindDevices(app));

    std::string out;
    ASSERT_EQ(app.shell("/bin/cat /proc/mtd", &out), 0) << out;
    EXPECT_NE(out.find("mtd5: 00010000 00010000 \"FIS Directory\""), std::string::npos) << out;

    // Read the FIS directory's first record, then write rd.gz's start.
    ASSERT_EQ(app.shell("/bin/dd if=/dev/mtd5 bs=256 count=1 2>/dev/null", &out), 0);
    // 0xF8FF0000 is the FIS Directory's flash base, so dd's first 256 bytes must equal the image
    // bytes there.
    EXPECT_EQ(out, flash_->readFlash(0xF8FF0000u, 256));
    ASSERT_TRUE(flash_->clearOpLog());
    ASSERT_EQ(app.shell("/bin/dd if=/dev/zero of=/dev/mtd2 bs=16384 count=2 2>&1", &out), 0) << out;
    // bs=16384 count=2 reaches the emulator as two 0x4000 writes, at offsets 0 and 0x4000, each
    // logged once; rd.gz's base 0xF8240000 then holds 32768 zeros.
    EXPECT_EQ(CountLog("mtd2 write 0x00000000 0x4000 ok"), 1);
    EXPECT_EQ(CountLog("mtd2 write 0x00004000 0x4000 ok"), 1);
    EXPECT_EQ(flash_->readFlash(0xF8240000u, 32768), std::string(32768, '\0'));

    // Requests reach the emulator from inside too (python3 as the probe).
    if (app.shell("/usr/bin/python3 -c pass") != 0) GTEST_SKIP() << "no python3 for the ioctl probe";
    char probe[512];
    // MEMGETINFO and MEMERASE are passed as numbers, and the script reads the 32-bit word at
    // offset 8 of mtd_info_user (size, after type and flags) before erasing mtd1's first 64 KiB
    // block.
    snprintf(probe, sizeof probe,
             "/usr/bin/python3 -c \"import fcntl, os, struct; fd = os.open('/dev/mtd1', os.O_RDWR); "
             "b = bytearray(32); fcntl.ioctl(fd, %lu, b); print(struct.unpack_from('=I', b, 8)[0]); "
             "fcntl.ioctl(fd, %lu, struct.pack('=II', 0, 65536))\" 2>&1",
             (unsigned long)MEMGETINFO, (unsigned long)MEMERASE);
    ASSERT_EQ(app.shell(probe, &out), 0) << out;
    // 2097152 is 0x200000, mtd1's size; the erase at offset 0 counts once on its first block at
    // 0xF8040000.
    EXPECT_EQ(out, "2097152\n");
    EXPECT_EQ(flash_->eraseCountAt(0xF8040000u), 1u);
}

}  // namespace
