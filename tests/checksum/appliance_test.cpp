// Inside the simulated appliance: its "/usr/bin/cksum" is the stand-in, a
// package built by pkgbuild verifies, and the image comparison reads a
// flash emulator device as "/dev/mtd0" and logs its failures.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "appliance.h"
#include "run_checks.h"
#include "checksum/checksum.h"
#include "flash_emulator.h"
#include "package_builder.h"

namespace {

// Paths inside the appliance where the probe and pkgbuild are installed.
constexpr const char *kProbe = "/usr/local/bin/checksum_probe";
constexpr const char *kPkgbuild = "/usr/local/bin/pkgbuild";
// Flash address and length of the image compared in CompareMtdImage; 0x30000 is 196608 bytes.
constexpr uint32_t kRedBootBase = 0xF8000000u;
constexpr uint32_t kRedBootLength = 0x30000;

bool AnyLineHas(const std::vector<std::string> &lines, const std::string &text)
{
    for (const std::string &l : lines)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

class ChecksumInAppliance : public testing::Test {
protected:
    // One flash emulator and one appliance serve every test in the suite. Set-up stops at the
    // first failure and only records it, and SetUp then skips or fails each test with the reason.
    // The emulator must exist before its device 0 can be bound into the appliance as /dev/mtd0.
    static void SetUpTestSuite()
    {
        if (!testbed::Unsupported().empty() || !testbed::FlashEmulator::Unsupported().empty()) return;
        flash_ = std::make_unique<testbed::FlashEmulator>(testbed::FlashLayout::RawFlash());
        if (!flash_->ok()) return;
        app_ = std::make_unique<testbed::Appliance>();
        if (!app_->ok()) return;
        setUpOk_ = app_->installProgram(testbed::BinDir() + "/checksumprobe/checksum_probe", kProbe) &&
                   app_->installProgram(testbed::BinDir() + "/pkgbuild/pkgbuild", kPkgbuild) &&
                   app_->bind(flash_->devicePath(0), "/dev/mtd0");
    }
    static void TearDownTestSuite()
    {
        // The appliance, which has the flash device bound in, is released before the emulator.
        app_.reset();
        flash_.reset();
    }

    void SetUp() override
    {
        if (std::string why = testbed::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        if (std::string why = testbed::FlashEmulator::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(flash_ && flash_->ok()) << (flash_ ? flash_->error() : "");
        ASSERT_TRUE(app_ && app_->ok()) << (app_ ? app_->error() : "");
        ASSERT_TRUE(setUpOk_);
    }

    static testbed::RunResult Probe(const std::vector<std::string> &args)
    {
        // Runs the probe in the appliance's update directory with a limit of 60. A failed run or a
        // nonzero exit is a test failure; the probe's own result is in its printed "rc" line.
        testbed::RunResult r = testbed::RunInstalled(*app_, kProbe, args, app_->updateDir(), 60);
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.status, 0) << r.stderrText;
        return r;
    }

    static std::unique_ptr<testbed::FlashEmulator> flash_;
    static std::unique_ptr<testbed::Appliance> app_;
    static bool setUpOk_;
};

std::unique_ptr<testbed::FlashEmulator> ChecksumInAppliance::flash_;
std::unique_ptr<testbed::Appliance> ChecksumInAppliance::app_;
bool ChecksumInAppliance::setUpOk_ = false;

TEST_F(ChecksumInAppliance, ToolIsTheStandIn)
{
    std::string out;
    // The expected values are what /usr/bin/cksum prints for the nine bytes "123456789", first
    // with "-o 3" and then with no option.
    ASSERT_EQ(app_->shell("printf 123456789 > /tmp/x && /usr/bin/cksum -o 3 /tmp/x && /usr/bin/cksum /tmp/x", &out), 0)
        << out;
    EXPECT_EQ(out, "3421780262 9 /tmp/x\n930766865 9 /tmp/x\n");
}

// pkgbuild makes a package whose checksum file verifies; one byte changed
// in one image and the package is refused.
TEST_F(ChecksumInAppliance, BuiltPackageVerifiesAndAChangedByteIsRefused)
{
    const std::string dir = "/volume1/pkgtest";
    std::string out;
    // The package holds a 70000-byte zImage of 'k', a 5000-byte rd.bin of 'r', a one-byte vendor
    // file and a symbolic link to zImage. It is built by pkgbuild with buildnumber=4242, which
    // also writes VERSION.
    ASSERT_EQ(app_->shell("mkdir -p " + dir + " && cd " + dir +
                              " && head -c 70000 /dev/zero | tr '\\000' k > zImage"
                              " && head -c 5000 /dev/zero | tr '\\000' r > rd.bin && printf v > vendor"
                              " && ln -s zImage link && " +
                              kPkgbuild + " -s " + dir + " buildnumber=4242",
                          &out),
              0)
        << out;
    const auto checksumFile = app_->readFile(dir + "/" ORVA_CHECKSUM_FILE);
    ASSERT_TRUE(checksumFile.has_value());
    EXPECT_NE(checksumFile->find(" zImage "), std::string::npos) << *checksumFile;
    EXPECT_NE(checksumFile->find("\n#Orvacksum "), std::string::npos) << *checksumFile;
    const auto version = app_->readFile(dir + "/VERSION");
    ASSERT_TRUE(version.has_value());
    EXPECT_NE(version->find("buildnumber=\"4242\"\n"), std::string::npos) << *version;

    EXPECT_EQ(Probe({"verify", dir}).stdoutText, "rc 0x0000\n");
    EXPECT_EQ(Probe({"verifyfile", dir, "1"}).stdoutText, "rc 0x0000\n");

    // Overwrites byte 33333 of zImage in place, with conv=notrunc keeping its length, after which
    // verify's result changes from 0x0000 to 0x3800.
    ASSERT_EQ(app_->shell("printf x | dd of=" + dir + "/zImage bs=1 seek=33333 conv=notrunc 2>/dev/null", &out), 0)
        << out;
    EXPECT_EQ(Probe({"verify", dir}).stdoutText, "rc 0x3800\n");
}

TEST_F(ChecksumInAppliance, CompareMtdImage)
{
    // The image is read from the emulator itself, so RedBoot.msys matches /dev/mtd0 over its
    // length, and changed.msys differs only in the low bit of byte 0x18000.
    const std::string image = flash_->readFlash(kRedBootBase, kRedBootLength);
    ASSERT_EQ(image.size(), kRedBootLength);
    const std::string dir = app_->updateDir();
    ASSERT_TRUE(app_->writeFile(dir + "/RedBoot.msys", image));
    std::string changed = image;
    changed[kRedBootLength / 2] ^= 0x01;
    ASSERT_TRUE(app_->writeFile(dir + "/changed.msys", changed));
    const std::string length = std::to_string(kRedBootLength);

    EXPECT_EQ(Probe({"compare", "RedBoot.msys", length, "0"}).stdoutText, "rc 0\n");
    EXPECT_EQ(Probe({"compare", "changed.msys", length, "0"}).stdoutText, "rc 1\n");
    // Neither comparison leaves ORVA_IMGBUFF_FILE behind.
    EXPECT_FALSE(app_->exists(ORVA_IMGBUFF_FILE));

    // A missing image gives rc 1, with the copy failure in syslog, while the absent /dev/mtd9
    // gives rc -1.
    testbed::RunResult missing = Probe({"compare", "missing.msys", length, "0"});
    EXPECT_EQ(missing.stdoutText, "rc 1\n");
    EXPECT_TRUE(AnyLineHas(missing.syslog, "fail to copy Image (missing.msys) to a temp file. WEXITSTATUS()=1"));

    testbed::RunResult noDevice = Probe({"compare", "RedBoot.msys", length, "9"});
    EXPECT_EQ(noDevice.stdoutText, "rc -1\n");
    EXPECT_TRUE(AnyLineHas(noDevice.syslog, "Fail to get checksum of /dev/mtd9"));

    // The device's own numbers, as the tool prints them without options.
    const std::string device = flash_->readFlash(kRedBootBase, 0x40000);
    // The expected length, 262144, is the 0x40000 bytes read from kRedBootBase, which the test
    // takes to be the whole of /dev/mtd0.
    EXPECT_EQ(Probe({"getcksum", "/dev/mtd0"}).stdoutText,
              "rc 0|" + std::to_string(testbed::PosixCksum(device)) + "|262144\n");
}

}  // namespace
