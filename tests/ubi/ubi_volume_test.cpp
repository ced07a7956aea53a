// Both copies of the boot images of a NAND device with UBI volumes, inside
// the simulated appliance: the volume "ubi0:patch" mounted at /tmp/bootmnt,
// the raw partitions mtd3..mtd5 on the emulated NAND chip, the NAND tools
// and the checksum tool as stand-ins.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "appliance.h"
#include "flash_emulator.h"
#include "package_builder.h"
#include "testbed/fixture/run_checks.h"
#include "testbed/fixture/test_data.h"

namespace {

using testbed::Pattern;

using testbed::Appliance;
using testbed::FlashEmulator;
using testbed::FlashLayout;
using testbed::LoggedContaining;
using testbed::RunResult;

constexpr const char *kProbe = "/usr/local/bin/ubi_probe";
constexpr const char *kMount = "/tmp/bootmnt";
constexpr const char *kVolume = "ubi0:patch";

struct RawPart {
    const char *name;
    int mtd;
    uint32_t base, size;
};
constexpr RawPart kZImage{"zImage", 3, 0xA00000u, 0x400000u};
constexpr RawPart kRd{"rd.gz", 4, 0xE00000u, 0x800000u};
constexpr RawPart kVendor{"vendor", 5, 0x1600000u, 0x200000u};

std::string Syslog(const RunResult &r)
{
    std::string s;
    for (const std::string &l : r.syslog) s += "  " + l + "\n";
    return s;
}

// Images before the update (in both copies) and in the package; none of the
// sizes is a whole number of 2 KiB pages.
const std::string kOldKernel = Pattern(100001, 11), kOldRamdisk = Pattern(150003, 12), kOldVendor = Pattern(30005, 13);
const std::string kNewKernel = Pattern(120003, 21), kNewRamdisk = Pattern(90001, 22), kNewVendor = Pattern(20483, 23);

const std::string kOldSums = "old sums\n";

const std::vector<std::string> kAllRecords = {"zImage:zImage:1", "rd.gz:rd.bin:1", "vendor:vendor:1"};

class UbiVolume : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = FlashEmulator::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
        FlashLayout layout = FlashLayout::UbiNand();
        layout.find("zImage")->content = kOldKernel;
        layout.find("rd.gz")->content = kOldRamdisk;
        layout.find("vendor")->content = kOldVendor;
        flash_ = std::make_unique<FlashEmulator>(layout);
        ASSERT_TRUE(flash_->ok()) << flash_->error();
        testbed::ApplianceConfig cfg;
        cfg.procMtd = flash_->procMtd();
        app_ = std::make_unique<Appliance>(cfg);
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(flash_->bindDevices(*app_));
        ASSERT_TRUE(app_->installProgram(testbed::BinDir() + "/ubiprobe/ubi_probe", kProbe));
        // The volume as the factory left it: images under their partition names.
        ASSERT_TRUE(app_->addUbiVolume(kVolume));
        const std::string vol = Appliance::ubiVolumePath(kVolume);
        ASSERT_TRUE(app_->writeFile(vol + "/zImage", kOldKernel));
        ASSERT_TRUE(app_->writeFile(vol + "/rd.gz", kOldRamdisk));
        ASSERT_TRUE(app_->writeFile(vol + "/vendor", kOldVendor));
        ASSERT_TRUE(app_->writeFile(vol + "/checksum.orva", kOldSums));
        std::string out;
        ASSERT_EQ(app_->shell(
                      std::string("mkdir -p ") + kMount + " && /bin/mount -t ubifs " + kVolume + " " + kMount + " 2>&1",
                      &out),
                  0)
            << out;
    }

    // The package in the update directory; checksum lines for `listed`
    // (all images when empty) plus an unrelated file.
    void Package(std::vector<std::string> listed = {})
    {
        const std::string dir = app_->updateDir();
        ASSERT_TRUE(app_->writeFile(dir + "/zImage", kNewKernel));
        ASSERT_TRUE(app_->writeFile(dir + "/rd.bin", kNewRamdisk));
        ASSERT_TRUE(app_->writeFile(dir + "/vendor", kNewVendor));
        ASSERT_TRUE(app_->writeFile(dir + "/hda1.tgz", "archive"));
        testbed::PackageOptions opts;
        opts.files = std::move(listed);
        std::string error;
        ASSERT_TRUE(testbed::BuildPackage(app_->hostPath(dir), opts, &error, &lines_)) << error;
    }

    std::string LineOf(const std::string &name) const
    {
        for (const auto &l : lines_)
            if (l.name == name) return l.text();
        return "";
    }

    RunResult Probe(std::vector<std::string> args)
    {
        RunResult r = testbed::RunInstalled(*app_, kProbe, std::move(args), app_->updateDir(), 120);
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.status, 0) << r.stderrText;
        // The NAND tools print their progress on the same output: the
        // probe's result is the last line.
        const size_t end =
            r.stdoutText.size() > 1 ? r.stdoutText.rfind('\n', r.stdoutText.size() - 2) : std::string::npos;
        if (end != std::string::npos) r.stdoutText.erase(0, end + 1);
        return r;
    }
    RunResult Probe(const char *op, const std::string &arg, const std::vector<std::string> &records)
    {
        std::vector<std::string> args = {op, arg};
        args.insert(args.end(), records.begin(), records.end());
        return Probe(args);
    }

    // The whole raw partition: the image, then erased bytes.
    void ExpectRaw(const RawPart &p, const std::string &image) const
    {
        const std::string raw = flash_->readFlash(p.base, p.size);
        ASSERT_EQ(raw.size(), p.size);
        EXPECT_TRUE(raw.compare(0, image.size(), image) == 0) << p.name << " holds other data";
        EXPECT_EQ(raw.find_first_not_of('\xFF', image.size()), std::string::npos)
            << p.name << " not erased after the image";
    }
    std::optional<std::string> InVolume(const std::string &name) const
    {
        return app_->readFile(Appliance::ubiVolumePath(kVolume) + "/" + name);
    }

    std::unique_ptr<FlashEmulator> flash_;
    std::unique_ptr<Appliance> app_;
    std::vector<testbed::ChecksumLine> lines_;
};

TEST_F(UbiVolume, InstallWritesBothCopiesAndVerifies)
{
    Package();
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/extra.img", "no raw copy"));
    // Lines of other files whose names contain an image's name, or match it
    // as a pattern, are not taken.
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/zImage.old", "other"));
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/rdXbin", "other"));
    std::string error;
    ASSERT_TRUE(testbed::BuildPackage(app_->hostPath(app_->updateDir()), {}, &error, &lines_)) << error;
    std::vector<std::string> records = kAllRecords;
    records.push_back("extra:extra.img:1");

    RunResult r = Probe("install", kMount, records);
    ASSERT_EQ(r.stdoutText, "0\n") << Syslog(r);
    ExpectRaw(kZImage, kNewKernel);
    ExpectRaw(kRd, kNewRamdisk);
    ExpectRaw(kVendor, kNewVendor);
    EXPECT_EQ(InVolume("zImage"), kNewKernel);
    EXPECT_EQ(InVolume("rd.bin"), kNewRamdisk);
    EXPECT_EQ(InVolume("rd.gz"), kOldRamdisk);  // the old name is left alone
    EXPECT_EQ(InVolume("vendor"), kNewVendor);
    EXPECT_EQ(InVolume("extra.img"), "no raw copy");
    // The volume's checksum file: the package's lines of the installed
    // images, found by file name, in list order.
    EXPECT_EQ(InVolume("checksum.orva"), LineOf("zImage") + LineOf("rd.bin") + LineOf("vendor") + LineOf("extra.img"));

    r = Probe("verify", kMount, records);
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
    // The dump was cut to the image's size.
    EXPECT_EQ(app_->readFile("/tmp/mtdImage/zImage"), kNewKernel);
    EXPECT_EQ(app_->readFile("/tmp/mtdImage/rd.bin"), kNewRamdisk);

    // A raw copy of the right length with one byte changed does not verify.
    ASSERT_TRUE(flash_->writeFlash(kRd.base + 5000, std::string(1, static_cast<char>(~kNewRamdisk[5000]))));
    r = Probe("verify", kMount, records);
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "Checksum of [rd.bin] and MTD [rd.gz] are not match.")) << Syslog(r);
    EXPECT_TRUE(LoggedContaining(r, "Fail to verify MTD image")) << Syslog(r);

    // A volume copy that differs fails the checksum-file check first.
    ASSERT_TRUE(app_->writeFile(Appliance::ubiVolumePath(kVolume) + "/vendor", kOldVendor));
    r = Probe("verify", kMount, records);
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "ORVAUbifsVolumeVerifyPatch(")) << Syslog(r);
    EXPECT_TRUE(LoggedContaining(r, "): fail to copy checksum file.")) << Syslog(r);
}

TEST_F(UbiVolume, ImagesNotToBeUpdatedAreLeftAlone)
{
    // Vendor not to be updated: neither copy is touched, nor listed.
    Package();
    RunResult r = Probe("install", kMount, {"zImage:zImage:1", "rd.gz:rd.bin:1", "vendor:vendor:0"});
    ASSERT_EQ(r.stdoutText, "0\n") << Syslog(r);
    ExpectRaw(kVendor, kOldVendor);
    EXPECT_EQ(InVolume("vendor"), kOldVendor);
    EXPECT_EQ(InVolume("checksum.orva"), LineOf("zImage") + LineOf("rd.bin"));
    r = Probe("verify", kMount, {"zImage:zImage:1", "rd.gz:rd.bin:1", "vendor:vendor:0"});
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
    EXPECT_FALSE(app_->exists("/tmp/mtdImage/vendor"));
}

TEST_F(UbiVolume, ImageWithoutChecksumLineIsNotWritten)
{
    Package({"rd.bin", "vendor"});
    const RunResult r = Probe("install", kMount, kAllRecords);
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(
        LoggedContaining(r,
                         "Fail to get checksum. [/bin/grep -E '^[[:blank:]]*[^[:blank:]]+[[:blank:]]+"
                         "[^[:blank:]]+[[:blank:]]+zImage([[:blank:]]|$)' checksum.orva >> /tmp/checksum.orva.tmp]"))
        << Syslog(r);
    ExpectRaw(kZImage, kOldKernel);
    EXPECT_EQ(InVolume("zImage"), kOldKernel);
}

// The backup as the image backup makes it: the volume's files under their
// own names, none for a file the volume did not have.
TEST_F(UbiVolume, RestorePutsTheBackupIntoBothCopies)
{
    Package();
    ASSERT_EQ(Probe("install", kMount, kAllRecords).stdoutText, "0\n");
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/zImage", kOldKernel));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/rd.gz", kOldRamdisk));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/checksum.orva", kOldSums));

    RunResult r = Probe("restore", "/volume1", kAllRecords);
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
    ExpectRaw(kZImage, kOldKernel);
    ExpectRaw(kRd, kOldRamdisk);  // from the ramdisk's backup under its partition name
    EXPECT_EQ(InVolume("zImage"), kOldKernel);
    EXPECT_EQ(InVolume("rd.gz"), kOldRamdisk);
    EXPECT_EQ(InVolume("rd.bin"), std::nullopt);  // the volume had none
    EXPECT_EQ(InVolume("checksum.orva"), kOldSums);
    // Without a backup the installed file goes; its raw copy stays as written.
    EXPECT_EQ(InVolume("vendor"), std::nullopt);
    ExpectRaw(kVendor, kNewVendor);
    // Again: nothing left to remove is no failure.
    r = Probe("restore", "/volume1", kAllRecords);
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
}

// After an earlier update the volume holds the ramdisk under its installed
// name too, and that one is what the raw partition held.
TEST_F(UbiVolume, RestoreAfterAnEarlierUpdate)
{
    const std::string earlier = Pattern(70001, 31);
    ASSERT_TRUE(app_->writeFile(Appliance::ubiVolumePath(kVolume) + "/rd.bin", earlier));
    Package();
    ASSERT_EQ(Probe("install", kMount, kAllRecords).stdoutText, "0\n");
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/rd.gz", kOldRamdisk));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/rd.bin", earlier));

    const RunResult r = Probe("restore", "/volume1", {"rd.gz:rd.bin:1"});
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
    ExpectRaw(kRd, earlier);
    EXPECT_EQ(InVolume("rd.bin"), earlier);
    EXPECT_EQ(InVolume("rd.gz"), kOldRamdisk);
    EXPECT_EQ(InVolume("checksum.orva"), std::nullopt);  // no backup of it: the volume had none
}

TEST_F(UbiVolume, RestoreGoesOnAfterAFailedRawCopy)
{
    Package();
    ASSERT_EQ(Probe("install", kMount, kAllRecords).stdoutText, "0\n");
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/zImage", kOldKernel));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/rd.gz", kOldRamdisk));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/vendor", kOldVendor));
    ASSERT_TRUE(flash_->failOp(testbed::FlashOp::Erase, kZImage.mtd, 1, EIO, 0));

    RunResult r = Probe("restore", "/volume1", kAllRecords);
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "Fail to erase MTD [/dev/mtd3]")) << Syslog(r);
    EXPECT_TRUE(LoggedContaining(r, "Restore [/dev/mtd3] fail")) << Syslog(r);
    EXPECT_FALSE(LoggedContaining(r, "Restore [rd.bin] fail")) << Syslog(r);
    // The user is told what is not restored.
    EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
              "extramsg=\"The old system was NOT restored: partitions [/dev/mtd3] could not be restored. "
              "Do not reboot; run the same update again.\"\n");
    // The volume's kernel and every later image are restored all the same.
    EXPECT_EQ(InVolume("zImage"), kOldKernel);
    ExpectRaw(kRd, kOldRamdisk);
    EXPECT_EQ(InVolume("rd.gz"), kOldRamdisk);
    ExpectRaw(kVendor, kOldVendor);
    EXPECT_EQ(InVolume("vendor"), kOldVendor);
}

TEST_F(UbiVolume, DeviceLookupAndTools)
{
    struct Case {
        const char *part;
        const char *out;
    } cases[] = {
        {"zImage", "0 /dev/mtd3\n"}, {"rd.gz", "0 /dev/mtd4\n"}, {"vendor", "0 /dev/mtd5\n"},
        {"zimage", "0 -\n"},         {"rd.bin", "0 -\n"},        {"-", "-1 -\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(Probe({"device", c.part}).stdoutText, c.out) << c.part;
    EXPECT_TRUE(LoggedContaining(Probe({"device", "-"}), "Bad parameters"));

    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/img", kNewVendor));
    EXPECT_EQ(Probe({"erase", "/dev/mtd5"}).stdoutText, "0\n");
    ExpectRaw(kVendor, "");
    EXPECT_EQ(Probe({"write", "/dev/mtd5", "img"}).stdoutText, "0\n");
    ExpectRaw(kVendor, kNewVendor);

    RunResult r = Probe({"erase", "/dev/mtd9"});
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "Fail to do command [/usr/orva/bin/flash_erase /dev/mtd9 0 0]")) << Syslog(r);
    r = Probe({"write", "/dev/mtd5", "missing"});
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "Failed do command [/usr/orva/bin/nandwrite -p /dev/mtd5 missing]")) << Syslog(r);
}

// Bad blocks in the raw partitions: the write tool puts the image in the
// good blocks, the verification dumps the good blocks only, and the restore
// writes the backup the same way. A bad block is never changed.
TEST_F(UbiVolume, RawCopiesPassOverBadBlocks)
{
    constexpr uint32_t kBlock = 128u << 10;
    // A ramdisk over four blocks; blocks 1 and 2 of its partition are bad.
    const std::string ramdisk = Pattern(3 * kBlock + 5001, 41);
    ASSERT_TRUE(flash_->markBad(kRd.mtd, kBlock));
    ASSERT_TRUE(flash_->markBad(kRd.mtd, 2 * kBlock + 77));
    const std::string stale = flash_->readFlash(kRd.base + kBlock, 2 * kBlock);
    // The partition as the tools leave it: the image in blocks 0, 3, 4, 5,
    // the bad blocks as they were, the rest erased.
    auto laid = [&](const std::string &image) {
        std::string raw(kRd.size, '\xFF');
        raw.replace(0, std::min<size_t>(image.size(), kBlock), image, 0, kBlock);
        if (image.size() > kBlock) raw.replace(3 * kBlock, image.size() - kBlock, image, kBlock);
        raw.replace(kBlock, 2 * kBlock, stale);
        return raw;
    };
    Package();
    ASSERT_TRUE(app_->writeFile(app_->updateDir() + "/rd.bin", ramdisk));
    std::string error;
    ASSERT_TRUE(testbed::BuildPackage(app_->hostPath(app_->updateDir()), {}, &error, &lines_)) << error;

    RunResult r = Probe("install", kMount, kAllRecords);
    ASSERT_EQ(r.stdoutText, "0\n") << Syslog(r);
    EXPECT_TRUE(flash_->readFlash(kRd.base, kRd.size) == laid(ramdisk));
    r = Probe("verify", kMount, kAllRecords);
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
    EXPECT_TRUE(app_->readFile("/tmp/mtdImage/rd.bin") == ramdisk);
    // A changed byte behind the bad blocks is still found.
    ASSERT_TRUE(flash_->corruptRead(kRd.mtd, 3 * kBlock + 10, 0));
    r = Probe("verify", kMount, kAllRecords);
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "Checksum of [rd.bin] and MTD [rd.gz] are not match.")) << Syslog(r);
    ASSERT_TRUE(flash_->clearFaults());

    // The restore: the old ramdisk (over two blocks) back the same way.
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/rd.gz", kOldRamdisk));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/zImage", kOldKernel));
    ASSERT_TRUE(app_->writeFile("/volume1/orvab@ckup/vendor", kOldVendor));
    r = Probe("restore", "/volume1", kAllRecords);
    EXPECT_EQ(r.stdoutText, "0\n") << Syslog(r);
    EXPECT_TRUE(flash_->readFlash(kRd.base, kRd.size) == laid(kOldRamdisk));
    ExpectRaw(kZImage, kOldKernel);
}

// Whether an image fits counts the good blocks only, and the last page
// padded.
TEST_F(UbiVolume, ImageFitsTheGoodBlocks)
{
    constexpr uint64_t kBlock = 128u << 10, kPage = 2048;
    ASSERT_TRUE(flash_->markBad(kZImage.mtd, 0));
    ASSERT_TRUE(flash_->markBad(kZImage.mtd, 31 * kBlock));
    const uint64_t good = kZImage.size - 2 * kBlock;
    struct Case {
        const char *device;
        uint64_t size;
        const char *out;
    } cases[] = {
        {"/dev/mtd3", good, "1\n"},
        {"/dev/mtd3", good - kPage + 1, "1\n"},
        {"/dev/mtd3", good + 1, "0\n"},
        {"/dev/mtd3", kZImage.size, "0\n"},
        {"/dev/mtd5", kVendor.size, "1\n"},  // no bad blocks there
        {"/dev/mtd5", kVendor.size + 1, "0\n"},
        {"/dev/mtd9", 1, "-1\n"},
    };
    for (const Case &c : cases) {
        const RunResult r = Probe({"fits", c.device, std::to_string(c.size)});
        EXPECT_EQ(r.stdoutText, c.out) << c.device << " " << c.size << Syslog(r);
    }
    EXPECT_TRUE(LoggedContaining(Probe({"fits", "/dev/mtd3", std::to_string(good + 1)}),
                                 "An image of 3932161 bytes does not fit MTD [/dev/mtd3]: 3932160 bytes in good "
                                 "blocks (2 bad)"));
    // A device that cannot tell its bad blocks gives no answer.
    ASSERT_TRUE(flash_->control("fail badblock mtd3 2 EIO\n"));
    const RunResult r = Probe({"fits", "/dev/mtd3", "1"});
    EXPECT_EQ(r.stdoutText, "-1\n");
    EXPECT_TRUE(LoggedContaining(r, "Fail to ask MTD [/dev/mtd3] whether the block at 0x20000 is bad")) << Syslog(r);
}

}  // namespace
