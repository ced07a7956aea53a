// The boot-loader image comparison against MTD devices of the flash
// emulator, and a checksum file that fails to read at its end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "checksum/checksum.h"
#include "flash_emulator.h"
#include "sandbox.h"

namespace {

using testbed::BindOver;
using testbed::Exists;
using testbed::InPrivateNamespace;
using testbed::WriteFile;

// mtd0: 16 bytes holding "abc" and erased bytes; mtd1: 32 bytes holding
// "abc", erased bytes and a last byte 0x00; mtd2: 1 KiB for a checksum file.
testbed::FlashLayout SmallFlash(const std::string &checksumFile)
{
    testbed::FlashLayout l;
    l.chipSize = 2048;
    l.eraseSize = 16;
    l.fisPart = "none";
    testbed::FlashPart boot;
    boot.name = "boot";
    boot.base = 0;
    boot.size = 16;
    boot.content = "abc";
    l.parts.push_back(boot);
    testbed::FlashPart other;
    other.name = "other";
    other.base = 16;
    other.size = 32;
    other.content = "abc" + std::string(28, '\xff') + std::string(1, '\0');
    l.parts.push_back(other);
    testbed::FlashPart file;
    file.name = "file";
    file.base = 1024;
    file.size = 1024;
    file.content = checksumFile;
    l.parts.push_back(file);
    return l;
}

// Four lines of 256 bytes for "a" ("123456789"), exactly filling mtd2.
std::string ChecksumLines()
{
    std::string line = "3421780262 9 a 9 202";
    line += std::string(255 - line.size(), ' ') + "\n";
    return line + line + line + line;
}

class CompareMtdImage : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = SandboxUnsupported();
        if (why.empty()) why = testbed::FlashEmulator::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        flash_ = std::make_unique<testbed::FlashEmulator>(SmallFlash(ChecksumLines()));
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        devices_ = {{flash_->devicePath(0), "mtd0"}, {flash_->devicePath(1), "mtd1"}, {flash_->devicePath(2), "mtd2"}};
    }

    // Runs fn in a sandbox holding the devices, with "/tmp/work" as working
    // directory.
    std::string run(const std::function<std::string()> &fn)
    {
        auto got = InPrivateNamespace(
            [&] {
                mkdir("/tmp/work", 0755);
                if (chdir("/tmp/work") != 0) return std::string("chdir");
                return fn();
            },
            Sandbox(devices_));
        return got ? *got : "(sandbox failed)";
    }

    std::unique_ptr<testbed::FlashEmulator> flash_;
    std::vector<testbed::DeviceFile> devices_;
};

TEST_F(CompareMtdImage, ImageFollowedByErasedBytes)
{
    struct Case {
        const char *what;
        std::string image;  // content of the image file
        uint32_t length;    // length passed
        int mtd;
        int expected;
    };
    const Case cases[] = {
        {"3 bytes on a 16-byte device: padded with 13 bytes 0xFF", "abc", 3, 0, 0},
        {"one byte different", "abd", 3, 0, 1},
        {"shorter image", "ab", 2, 0, 1},
        {"length given too small: padding one byte too long", "abc", 2, 0, 1},
        {"image larger than the device", std::string(20, 'a'), 20, 0, 1},
        {"device's last byte not erased", "abc", 3, 1, 1},
        {"the same image and its last byte", "abc" + std::string(28, '\xff') + std::string(1, '\0'), 32, 1, 0},
        {"no such device", "abc", 3, 7, -1},
    };
    for (const Case &c : cases) {
        const std::string got = run([&] {
            WriteFile("RedBoot.msys", c.image);
            std::string out = std::to_string(UPDTCompareMtdImage("RedBoot.msys", c.length, c.mtd));
            if (Exists(ORVA_IMGBUFF_FILE)) out += " buffer left";
            return out;
        });
        EXPECT_EQ(got, std::to_string(c.expected)) << c.what;
    }
}

TEST_F(CompareMtdImage, CopyFailureGivesItsStatus)
{
    // A missing image: cp's status 1.
    EXPECT_EQ(run([] {
                  std::string out = std::to_string(UPDTCompareMtdImage("missing.msys", 3, 0));
                  return out + (Exists(ORVA_IMGBUFF_FILE) ? " buffer left" : "");
              }),
              "1");
    // Whatever status the copy command ends with is the result, and its
    // partial output is removed.
    EXPECT_EQ(run([] {
                  WriteFile("/tmp/cp", "#!/bin/sh\necho partial > \"$2\"\nexit 3\n");
                  chmod("/tmp/cp", 0755);
                  if (!BindOver("/tmp/cp", "/bin/cp")) return std::string("bind");
                  WriteFile("RedBoot.msys", "abc");
                  std::string out = std::to_string(UPDTCompareMtdImage("RedBoot.msys", 3, 0));
                  return out + (Exists(ORVA_IMGBUFF_FILE) ? " buffer left" : "");
              }),
              "3");
}

// An image name holding shell syntax is copied as one argument.
TEST_F(CompareMtdImage, ImageNameIsNotShellText)
{
    EXPECT_EQ(run([] {
                  const std::string name = "Red Boot;touch m1 $(touch m2)`touch m3`.msys";
                  WriteFile(name, "abc");
                  std::string out = std::to_string(UPDTCompareMtdImage(name.c_str(), 3, 0));
                  for (const char *m : {"m1", "m2", "m3"})
                      if (Exists(m)) out += std::string(" ran:") + m;
                  return out;
              }),
              "0");
}

// A checksum file whose reading fails after its last line does not verify:
// the lines after the failure were never seen.
TEST_F(CompareMtdImage, ChecksumFileReadErrorIsNotTheEnd)
{
    auto verify = [&] {
        return run([] {
            mkdir("/tmp/pkg", 0755);
            WriteFile("/tmp/pkg/a", "123456789");
            if (symlink("/dev/mtd2", "/tmp/pkg/" ORVA_CHECKSUM_FILE) != 0) return std::string("symlink");
            return std::to_string(ORVABootVerifyChecksumFile("/tmp/pkg", 0));
        });
    };
    EXPECT_EQ(verify(), "0");
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Read, 2, 2, EIO));
    EXPECT_EQ(verify(), std::to_string(ORVA_CKSUM_ERR_MISMATCH));
}

}  // namespace
