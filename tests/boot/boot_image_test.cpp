// Boot images as files of a boot file system, inside the appliance: init,
// backup to the volume, installation with the rebuilt checksum file, and
// restore, through boot_probe on a boot file system at "/tmp/bootmnt".
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "boot_test_util.h"
#include "package_builder.h"
#include "testbed/fixture/test_data.h"

namespace {

using testbed::Pattern;

using Files = std::map<std::string, std::string>;

// BootFs makes this an ordinary directory, not a mount; boot_probe gets it as an argument and
// treats it as the boot file system.
const std::string kMnt = "/tmp/bootmnt";
// The probe gets only the last part, "orvab@ckup", and puts the backup on the volume; the tests
// read and clear it here by its full path.
const std::string kBackup = "/volume1/orvab@ckup";

// 64 MiB by default; the backup test passes 1 MiB so that a 2 MiB image cannot be copied to the
// volume.
testbed::ApplianceConfig SystemConfig(uint64_t volumeBytes = 64ull << 20)
{
    testbed::ApplianceConfig cfg;
    cfg.volumes = {{"/volume1", volumeBytes}};
    cfg.orvainfo = "unique=\"orva_powerpc_testbed\"\n";
    cfg.version = "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
    return cfg;
}

class BootImages : public BootApplianceTest {
protected:
    void Start(uint64_t volumeBytes = 64ull << 20) { StartAppliance(true, true, SystemConfig(volumeBytes)); }

    // The boot file system at /tmp/bootmnt holds exactly these files.
    void BootFs(const Files &files)
    {
        // Deleting the whole directory first keeps a previous case's files out; an ASSERT failing
        // here returns only from this helper, not from the calling test.
        ASSERT_EQ(app_->shell("rm -rf " + kMnt + " && mkdir -p " + kMnt), 0);
        for (const auto &[name, content] : files) ASSERT_TRUE(app_->writeFile(kMnt + "/" + name, content));
    }

    // Every regular file below dir, by relative name.
    Files Tree(const std::string &dir)
    {
        std::string list;
        Files files;
        // A directory that is missing or cannot be entered gives an empty map, the same as an
        // empty directory.
        if (app_->shell("cd '" + dir + "' && find . -type f", &list) != 0) return files;
        std::istringstream in(list);
        std::string line;
        while (std::getline(in, line)) {
            // find prints each path as "./rd.bin" or "./sub/x"; dropping two characters gives
            // "rd.bin" and "sub/x".
            const std::string name = line.substr(2);
            files[name] = app_->readFile(dir + "/" + name).value_or("<unreadable>");
        }
        return files;
    }

    // The package: these images, its checksum file listing `listed` (all
    // images when empty), and VERSION.
    void Package(const Files &images, std::vector<std::string> listed = {})
    {
        // Built in the update directory as the host sees it; build also fills lines_ with the
        // checksum lines, which Line reads afterwards.
        testbed::PackageBuilder pkg(app_->hostPath(app_->updateDir()));
        for (const auto &[name, content] : images) pkg.file(name, content);
        if (!listed.empty()) pkg.only(listed);
        std::string error;
        ASSERT_TRUE(pkg.build(&error, &lines_)) << error;
    }

    std::string Line(const std::string &name)
    {
        // The first line with that name wins; an unknown name gives a placeholder naming it, so a
        // comparison against it fails and shows which line was missing.
        for (const auto &l : lines_)
            if (l.name == name) return l.text();
        return "<no line for " + name + ">";
    }

    std::vector<testbed::ChecksumLine> lines_;
};

TEST_F(BootImages, InitMarksThePackagesImagesAndCountsAllocatedBytes)
{
    Start();
    // A 1-byte kernel and a 5000-byte ramdisk: whole pages make their counts 4096 and 2 × 4096 =
    // 8192.
    Package({{"zImage", "k"}, {"rd.bin", Pattern(5000, 1)}});
    // Vendor is not in the package, so its mark stays 0, yet its byte count follows the boot file
    // system: 0 with no vendor file, one 4096-byte page for the one-byte "v".
    for (const auto &[vendor, datalen] : std::map<std::string, std::string>{{"", "0"}, {"v", "4096"}}) {
        SCOPED_TRACE("vendor in the boot file system: " + vendor);
        BootFs(vendor.empty() ? Files{} : Files{{"vendor", vendor}});
        // tmpfs allocates whole 4 KiB pages.
        EXPECT_EQ(Probe({"init"}).out,
                  "rc 0\nzImage zImage 1 4096\nrd.gz rd.bin 1 8192\nvendor vendor 0 " + datalen + "\n");
    }
}

TEST_F(BootImages, InitRefusesAPackageWithoutARequiredImage)
{
    Start();
    Package({{"zImage", "k"}, {"vendor", "v"}});
    BootFs({});
    const ProbeRun r = Probe({"init"});
    // Stops at the ramdisk: vendor keeps the template's values.
    EXPECT_EQ(r.out, "rc -1\nzImage zImage 1 4096\nrd.gz rd.bin 0 0\nvendor vendor 0 0\n");
    EXPECT_TRUE(LoggedContaining(r, "Lake of rd.bin for upgrade")) << r.log;
}

TEST_F(BootImages, InstallWritesTheImagesAndTheirLinesAndRestorePutsEverythingBack)
{
    Start();
    const Files before = {{"zImage", Pattern(3000, 2)}, {"rd.gz", Pattern(2000, 3)}, {"checksum.orva", "old lines\n"}};
    BootFs(before);
    // The package also lists files whose names contain the images' names.
    Package({{"zImage", Pattern(7000, 4)},
             {"rd.bin", Pattern(9000, 5)},
             {"vendor", Pattern(100, 6)},
             {"zImage.sig", "s"},
             {"rdXbin", "x"},
             {"old.vendor", "o"}},
            {"zImage.sig", "zImage", "rdXbin", "rd.bin", "old.vendor", "vendor"});
    // A backup of an earlier run must not come back.
    ASSERT_TRUE(app_->writeFile(kBackup + "/rd.bin", "stale ramdisk"));

    // Commands joined by "+" run in turn in one probe process; init prints its three image lines,
    // backup and install an rc line each, verify its own line.
    const ProbeRun r =
        Probe({"init", "+", "backup", kMnt, "orvab@ckup", "+", "install", kMnt, "0", "+", "verify", kMnt});
    EXPECT_EQ(r.out,
              "rc 0\nzImage zImage 1 8192\nrd.gz rd.bin 1 12288\nvendor vendor 1 4096\nrc 0\nrc 0\n"
              "verify 0x0000\n")
        << r.log;
    // Install puts rd.bin beside the old rd.gz, which stays, and rebuilds checksum.orva from only
    // the three images' own lines, not from zImage.sig, rdXbin or old.vendor.
    Files installed = before;
    installed["zImage"] = Pattern(7000, 4);
    installed["rd.bin"] = Pattern(9000, 5);
    installed["vendor"] = Pattern(100, 6);
    installed["checksum.orva"] = Line("zImage") + Line("rd.bin") + Line("vendor");
    EXPECT_EQ(Tree(kMnt), installed);
    // The backup is exactly the old tree: the stale rd.bin written before the run is not in it.
    EXPECT_EQ(Tree(kBackup), before);

    const ProbeRun back = Probe({"init", "+", "restore", kMnt, "orvab@ckup"});
    EXPECT_EQ(back.out.substr(back.out.rfind("rc")), "rc 0\n") << back.log;
    EXPECT_EQ(Tree(kMnt), before);
    // rd.bin did not exist before the install, so restore deletes it rather than copying it back.
    EXPECT_TRUE(LoggedContaining(back, "Removing file [/tmp/bootmnt/rd.bin], result[0]")) << back.log;
}

TEST_F(BootImages, WithoutChecksumTheOldChecksumFileStays)
{
    Start();
    BootFs({{"zImage", "old"}, {"checksum.orva", "old lines\n"}});
    Package({{"zImage", "new kernel"}, {"rd.bin", "new ramdisk"}}, {"zImage"});
    // Install's last argument is 1 here: checksum.orva stays as it was, and rd.bin is installed
    // though the checksum file lists only zImage.
    const ProbeRun r = Probe({"init", "+", "install", kMnt, "1"});
    EXPECT_EQ(r.out.substr(r.out.rfind("rc")), "rc 0\n") << r.log;
    EXPECT_EQ(Tree(kMnt),
              (Files{{"zImage", "new kernel"}, {"rd.bin", "new ramdisk"}, {"checksum.orva", "old lines\n"}}));
}

TEST_F(BootImages, InstallFailsAtAnImageWithoutItsOwnLine)
{
    Start();
    BootFs({{"zImage", "old"}});
    // Only the boot loader's name of the ramdisk is listed.
    Package({{"zImage", "new kernel"}, {"rd.bin", "new ramdisk"}, {"rd.gz", "other"}}, {"zImage", "rd.gz"});
    // With 0, each image needs its own line: zImage is replaced first, then the step for rd.bin
    // fails and nothing puts the old kernel back.
    const ProbeRun r = Probe({"init", "+", "install", kMnt, "0"});
    EXPECT_EQ(r.out.substr(r.out.rfind("rc")), "rc -1\n") << r.log;
    EXPECT_TRUE(LoggedContaining(r, "Fail to get checksum. [/bin/grep")) << r.log;
    EXPECT_EQ(Tree(kMnt).at("zImage"), "new kernel");
    EXPECT_EQ(Tree(kMnt).count("rd.bin"), 0u);
}

TEST_F(BootImages, InstallGivesTheVersionReadersCode)
{
    Start();
    BootFs({});
    Package({{"zImage", "k"}, {"rd.bin", "r"}});
    // Without VERSION the install writes nothing, and its rc is the version reader's code, 7.
    ASSERT_TRUE(app_->remove(app_->updateDir() + "/VERSION"));
    const ProbeRun r = Probe({"init", "+", "install", kMnt, "0"});
    EXPECT_EQ(r.out.substr(r.out.rfind("rc")), "rc 7\n") << r.log;
    EXPECT_TRUE(LoggedContaining(r, "Failed to get patch (/volume1/upd@te) info")) << r.log;
    EXPECT_EQ(Tree(kMnt), Files{});
}

TEST_F(BootImages, ABackupThatCannotBeCopiedFailsBeforeAnythingIsInstalled)
{
    // 1 MiB of volume for a 2 MiB kernel; the vendor image is optional.
    Start(1ull << 20);
    // The 2 MiB file is first the required kernel, then the optional vendor image; either way
    // backup fails and names it.
    for (const char *big : {"zImage", "vendor"}) {
        SCOPED_TRACE(big);
        BootFs({{big, Pattern(2u << 20, 7)}});
        Package({{"zImage", "k"}, {"rd.bin", "r"}, {"vendor", "v"}});
        const ProbeRun r = Probe({"init", "+", "backup", kMnt, "orvab@ckup"});
        EXPECT_EQ(r.out.substr(r.out.rfind("rc")), "rc -1\n") << r.log;
        EXPECT_TRUE(LoggedContaining(r, "fail to backup images. /tmp/bootmnt/" + std::string(big))) << r.log;
        app_->remove(kBackup);
    }
}

// A restore that fails for one file (its backup is a directory now) names
// that file, by the name it has in the boot file system, and restores the
// others all the same.
TEST_F(BootImages, ARestoreThatFailsForOneImageStillRestoresTheOthers)
{
    Start();
    const Files before = {{"zImage", "old kernel"}, {"rd.bin", "old ramdisk"}, {"vendor", "old vendor"}};
    for (const std::string broken : {"zImage", "rd.bin"}) {
        SCOPED_TRACE(broken);
        app_->remove(kBackup);
        BootFs(before);
        Package({{"zImage", "k"}, {"rd.bin", "r"}, {"vendor", "v"}});
        const ProbeRun installed = Probe({"init", "+", "backup", kMnt, "orvab@ckup", "+", "install", kMnt, "0"});
        ASSERT_EQ(installed.out.substr(installed.out.rfind("rc")), "rc 0\n") << installed.log;
        // A directory under the file's name makes copying that one file back fail.
        ASSERT_EQ(app_->shell("rm -f " + kBackup + "/" + broken + " && mkdir " + kBackup + "/" + broken), 0);
        const ProbeRun r = Probe({"init", "+", "restore", kMnt, "orvab@ckup"});
        EXPECT_EQ(r.out.substr(r.out.rfind("rc")), "rc -1\n") << r.log;
        EXPECT_TRUE(LoggedContaining(r, "Restore [" + broken + "] fail, remove it from orvaboot")) << r.log;
        EXPECT_FALSE(LoggedContaining(r, "Restore [rd.gz] fail")) << r.log;
        Files want = before;
        // The broken file keeps what install put there, "k" or "r"; the other two are back to
        // their old content.
        want[broken] = broken == "zImage" ? "k" : "r";
        EXPECT_EQ(Tree(kMnt), want);
        EXPECT_EQ(app_->readFile("/tmp/update.message").value_or(""),
                  "extramsg=\"The old system was NOT restored: partitions [" + broken +
                      "] could not be restored. Do not reboot; run the same update again.\"\n");
    }
}

TEST_F(BootImages, AVolumePathIsOneWordInEveryCommand)
{
    Start();
    // The space and the semicolon would split this path or run a second command if any step passed
    // it to a shell unquoted; /tmp/owned would then appear.
    const std::string vol = "/volume1/a b;touch /tmp/owned";
    ASSERT_TRUE(app_->mkdirs(vol));
    BootFs({{"zImage", "old kernel"}});
    Package({{"zImage", "k"}, {"rd.bin", "r"}});
    // vol sets the volume that backup and restore use in place of /volume1.
    const ProbeRun r = Probe({"vol", vol, "+", "init", "+", "backup", kMnt, "orvab@ckup", "+", "install", kMnt, "0",
                              "+", "restore", kMnt, "orvab@ckup"});
    // Init's lines come first; the three rc 0 lines after them are backup, install and restore.
    EXPECT_EQ(r.out.substr(r.out.find("rc 0\nrc 0\nrc 0")), "rc 0\nrc 0\nrc 0\n") << r.log;
    EXPECT_EQ(Tree(vol + "/orvab@ckup"), (Files{{"zImage", "old kernel"}}));
    // After restore the mount point holds only the old kernel: the installed rd.bin is gone again.
    EXPECT_EQ(Tree(kMnt), (Files{{"zImage", "old kernel"}}));
    EXPECT_FALSE(app_->exists("/tmp/owned"));
}

}  // namespace
