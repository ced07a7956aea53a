// The analysis step and the check-only mode of the real updater, run in the
// simulated appliance: the running system's version files, the update's
// VERSION, the sfdisk stand-in's table, a real ext2 system disk on a loop
// device, sized tmpfs volumes.
#include <gtest/gtest.h>

#include <csignal>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "appliance.h"
#include "ext2_disk.h"
#include "testbed/fixture/run_checks.h"

namespace {

using testbed::Appliance;
using testbed::ApplianceConfig;
using testbed::Describe;
using testbed::LoggedExactly;
using testbed::RunOptions;
using testbed::RunResult;

// The update's VERSION path. Prepare writes it, and the refusals that cannot read it quote this
// exact path in their "the file [...]" diagnostic.
constexpr const char kUpdateVersionPath[] = "/volume1/upd@te/VERSION";
// Prepare writes the partition table that the simulated sfdisk prints here before every run. RAID
// and UBI tests write an empty table, so no partition row can be read from it.
constexpr const char kSfdiskTable[] = "/etc/testbed/sfdisk.table";
constexpr const char kMessageFile[] = "/tmp/update.message";
// ExpectRefused looks here for the tab-prefixed "Failed to accomplish the update!" line, and
// ExpectPassed looks for the "Upgrade from version" line.
constexpr const char kUpdateLog[] = "/var/log/orvaupdate.log";

// Expected with code 16 whenever the system partition is judged too small. The cases show it also
// comes when the partition row cannot be read at all.
const char kMsgSystemVolume[] =
    "System volume is insufficient to extract upgrade patch, please backup all files and restore to factory default.";

// partition 1: 4194304 sectors = 2097152 KiB; partition 3 not in the
// resizable range.
const std::string kPlainDisk =
    "/dev/sda1=/dev/sda1            63   4194366   4194304  83  Linux\n"
    "/dev/sda2=/dev/sda2       4194367   5242942   1048576  82  Linux swap\n"
    "/dev/sda3=/dev/sda3       5242943  62914559  57671617  83  Linux\n";
// Partition 1 holds 4194304 sectors of 512 bytes, which is 4194304 × 512 / 1024 = 2097152 KiB. The
// need is extractsize + 10240: extractsize 2086912 passes exactly, and 2086913 logs "(2097152 <
// 2097153)".
constexpr int64_t kPlainCapacityKiB = 2097152;

// Builds an orvainfo.conf body with the quoted unique first. Extra lines are appended verbatim, so
// they must carry their own trailing newline.
std::string Conf(const std::string &unique, const std::string &extra = "")
{
    return "unique=\"" + unique + "\"\n" + extra;
}

// For example, (5, 0, 0, 100) gives four LF-ended quoted lines that the updater shows as version
// 5.0.0.100.
std::string SystemVersion(int major, int minor, int phase, int build)
{
    return "majorversion=\"" + std::to_string(major) + "\"\nminorversion=\"" + std::to_string(minor) +
           "\"\nbuildphase=\"" + std::to_string(phase) + "\"\nbuildnumber=\"" + std::to_string(build) + "\"\n";
}

// The update's VERSION: defaults, replaced or removed ("<none>") key by key.
std::string UpdateVersion(const std::map<std::string, std::string> &changes = {})
{
    // The order of this list fixes the order of the output lines. Only these keys are walked, so a
    // key in changes that is not listed here is ignored. Build 101 is one above the 100 that
    // Config installs, so an unchanged VERSION passes the build gate.
    const std::vector<std::pair<std::string, std::string>> defaults = {
        {"unique", "ORVA-DS410"},
        {"majorversion", "5"},
        {"minorversion", "2"},
        {"buildphase", "1"},
        {"buildnumber", "101"},
        {"extractsize", "100000"},
        {"packageextractsize", "1000"},
        {"indexdbextractsize", "10"},
        {"orvahdpackimgextractsize", "10"},
    };
    std::string out;
    for (const auto &[key, value] : defaults) {
        auto it = changes.find(key);
        const std::string v = it == changes.end() ? value : it->second;
        if (v == "<none>") continue;
        out += key + "=\"" + v + "\"\n";
    }
    return out;
}

// The version files of an installed "ORVA-DS410" system.
std::map<std::string, std::string> Installed(int major, int minor, int build)
{
    // Paths are relative to the disk image root, and the build phase is fixed at 0, so
    // Installed(5, 0, 100) is read as 5.0.0.100.
    return {{"etc.defaults/orvainfo.conf", Conf("ORVA-DS410")},
            {"etc.defaults/VERSION", SystemVersion(major, minor, 0, build)}};
}

// When s is shorter than prefix, compare sees lengths that differ and returns nonzero. A short
// string therefore yields false.
bool StartsWith(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

class AnalysisE2E : public testing::Test {
protected:
    // Skips every test when the testbed or the ext2 loop-device helper cannot run on this host.
    // The testbed's reason is reported when both fail.
    void SetUp() override
    {
        std::string why = testbed::Unsupported();
        if (why.empty()) why = testbed::Ext2Disk::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // A running 5.0 build 100 "ORVA-DS410" with the plain disk layout.
    static ApplianceConfig Config(bool networkInstall = false)
    {
        ApplianceConfig cfg;
        cfg.orvainfo = Conf("ORVA-DS410", "supportraid=\"no\"\n");
        cfg.version = SystemVersion(5, 0, 0, 100);
        // Network-install mode is expressed only as the absence of the initrd. Config(true) boots
        // without one, and Config(false) boots with one.
        cfg.initrd = !networkInstall;
        return cfg;
    }

    // A fatal assertion here returns only from Prepare, not from the calling test. An empty
    // updateVersion writes no VERSION, but the table is always written, even when empty.
    static void Prepare(Appliance &a, const std::string &updateVersion, const std::string &table = kPlainDisk)
    {
        ASSERT_TRUE(a.ok()) << a.error();
        if (!updateVersion.empty()) {
            ASSERT_TRUE(a.writeFile(kUpdateVersionPath, updateVersion));
        }
        ASSERT_TRUE(a.writeFile(kSfdiskTable, table));
    }

    static RunResult Run(Appliance &a, std::vector<std::string> args = {})
    {
        RunResult r = testbed::RunUpdater(a, std::move(args), 120);
        // A non-empty error means the harness itself failed, which is separate from the updater's
        // exit status. It is reported without stopping, so callers still get the result to
        // inspect.
        EXPECT_TRUE(r.error.empty()) << r.error;
        return r;
    }

    static std::string Message(Appliance &a) { return a.readFile(kMessageFile).value_or("<none>"); }

    static bool TmpRootMounted(Appliance &a)
    {
        std::string out;
        // A mount counts only when " /tmpRoot " appears with spaces on both sides, as the mount
        // point field of a /proc/mounts line. A longer path such as /tmpRoot2 does not match.
        a.shell("cat /proc/mounts", &out);
        return out.find(" /tmpRoot ") != std::string::npos;
    }

    // A refusal of the analysis step: status, final progress, the analysis
    // line and the failure line of the update log.
    static void ExpectRefused(Appliance &a, const RunResult &r, int code)
    {
        EXPECT_EQ(r.status, code) << Describe(r);
        // The last progress record carries the negated code, for example "A:-16:" for code 16. The
        // trailing colon keeps code 1 from matching "A:-16".
        EXPECT_TRUE(StartsWith(r.finalProgress, "A:-" + std::to_string(code) + ":")) << r.finalProgress;
        bool analyzed = false;
        for (const std::string &line : r.syslog)
            analyzed |= line.find(" fail to analyze, error = " + std::to_string(code) + ", ") != std::string::npos;
        EXPECT_TRUE(analyzed) << Describe(r);
        const std::string log = a.readFile(kUpdateLog).value_or("");
        // The log line is matched whole, from its leading tab to its newline, so only the exact
        // errno can satisfy it.
        EXPECT_NE(log.find("\tFailed to accomplish the update! (errno = " + std::to_string(code) + ")\n"),
                  std::string::npos)
            << log;
        // Nothing of the flash stage ran.
        for (const std::string &p : r.progress) EXPECT_EQ(p[0], 'A') << p;
    }

    // The analysis step passed: its gate wrote the version change and the
    // run went on past it.
    static void ExpectPassed(Appliance &a, const RunResult &r)
    {
        // Each syslog line is checked separately, so any single "fail to analyze" line fails the
        // test.
        for (const std::string &line : r.syslog)
            EXPECT_EQ(line.find("fail to analyze"), std::string::npos) << Describe(r);
        const std::string log = a.readFile(kUpdateLog).value_or("");
        // Only the gate writes this line, so finding it shows the comparison ran and succeeded.
        EXPECT_NE(log.find("\tUpgrade from version "), std::string::npos) << log;
    }
};

// ------------------------------------------------------------ refusals

struct Refusal {
    const char *what;
    std::string orvainfo;       // running system; empty: the default
    std::string version;        // running system; empty: the default
    std::string updateVersion;  // "<none>": no VERSION in the update
    std::string table;          // sfdisk table; empty: the plain disk
    // Expected as the exit status, inside the final progress record, in the syslog analysis line,
    // and as the errno in the update log.
    int code;
    std::string logLine;       // one diagnostic that must be there
    const char *message;       // "extramsg", or null for none
    // Passed to writeFile as the mode of the written VERSION. One case uses 0044 to clear only the
    // owner's read bit.
    mode_t updateMode = 0644;  // of the update's VERSION
};

class AnalysisRefusal : public AnalysisE2E, public testing::WithParamInterface<Refusal> {};

TEST_P(AnalysisRefusal, EndsTheRunWithItsCode)
{
    const Refusal &c = GetParam();
    ApplianceConfig cfg = Config();
    if (!c.orvainfo.empty()) cfg.orvainfo = c.orvainfo;
    if (!c.version.empty()) cfg.version = c.version;
    Appliance a(cfg);
    const bool special = c.updateVersion == "<none>" || c.updateVersion == "<dir>";
    // Prepare gets an empty VERSION, so it writes none. The case's own VERSION is written below so
    // its mode can be set, which is why the "update VERSION empty" case ends up as an empty file
    // of mode 0644.
    Prepare(a, "", c.table.empty() ? kPlainDisk : c.table);
    if (c.updateVersion == "<dir>") {
        // Creating a child entry makes the VERSION path itself a directory.
        ASSERT_TRUE(a.mkdirs(std::string(kUpdateVersionPath) + "/x"));
    } else if (!special) {
        ASSERT_TRUE(a.writeFile(kUpdateVersionPath, c.updateVersion, c.updateMode));
    }
    const RunResult r = Run(a);
    ExpectRefused(a, r, c.code);
    if (!c.logLine.empty()) {
        EXPECT_TRUE(LoggedExactly(r, c.logLine)) << c.logLine << "\n" << Describe(r);
    }
    // The expected message file is a single extramsg line with the text quoted and ended by a
    // newline, or no file at all when message is null.
    EXPECT_EQ(Message(a), c.message ? std::string("extramsg=\"") + c.message + "\"\n" : "<none>");
    EXPECT_FALSE(a.exists("/tmpRoot")) << "outside network-install mode /tmpRoot is never touched";
}

// The cases are named by index. "sfdisk row not numeric" reads its sizes as 0, so the need of
// 100000 + 10240 = 110240 is logged against 0. Below 5.0, each running release gets a code 20
// message naming the next one to install. The build and unique refusals show equal builds are
// refused with code 10 outside network install, and a different unique is refused with code 12.
INSTANTIATE_TEST_SUITE_P(
    Cases, AnalysisRefusal,
    testing::Values(
        Refusal{"update without VERSION", "", "", "<none>", "", 7, "the file [/volume1/upd@te/VERSION]", nullptr},
        Refusal{"update VERSION empty", "", "", "", "", 7, "the file [/volume1/upd@te/VERSION]", nullptr},
        Refusal{"update VERSION is a directory", "", "", "<dir>", "", 7, "the file [/volume1/upd@te/VERSION]", nullptr},
        Refusal{"update VERSION without owner-read bit", "", "", UpdateVersion(), "", 7,
                "the file [/volume1/upd@te/VERSION]", nullptr, 0044},
        Refusal{"update VERSION without unique", "", "", UpdateVersion({{"unique", "<none>"}}), "", 9, "", nullptr},
        Refusal{"update build number of nine digits", "", "", UpdateVersion({{"buildnumber", "123456789"}}), "", 7,
                "Fail to read new build number", nullptr},
        Refusal{"update without extract size", "", "", UpdateVersion({{"extractsize", "<none>"}}), "", 7,
                "Fail to get patch size", nullptr},
        Refusal{"system partition: one KiB too many", "", "",
                UpdateVersion({{"extractsize", std::to_string(kPlainCapacityKiB - 10240 + 1)}}), "", 16,
                "System Partition is not sufficient. (2097152 < 2097153)", kMsgSystemVolume},
        Refusal{"sfdisk prints nothing for partition 1", "", "", UpdateVersion(),
                "/dev/sda3=/dev/sda3 5242943 62914559 57671617 83 Linux\n", 16, "RCPartitionConfigs(/dev/sda1) failed",
                kMsgSystemVolume},
        Refusal{"sfdisk prints a short row", "", "", UpdateVersion(), "/dev/sda1=/dev/sda1 63 4194366\n", 16,
                "RCPartitionConfigs(/dev/sda1) failed", kMsgSystemVolume},
        Refusal{"sfdisk row without type text", "", "", UpdateVersion(), "/dev/sda1=/dev/sda1 63 4194366 4194304 83\n",
                16, "RCPartitionConfigs(/dev/sda1) failed", kMsgSystemVolume},
        Refusal{"sfdisk row not numeric", "", "", UpdateVersion(), "/dev/sda1=/dev/sda1 start end size id Linux\n", 16,
                "System Partition is not sufficient. (0 < 110240)", kMsgSystemVolume},
        Refusal{"running system without unique", "supportraid=\"no\"\n", "", UpdateVersion(), "", 8,
                "fail to read company in ///etc.defaults/orvainfo.conf", nullptr},
        Refusal{"running system build number 0", "", SystemVersion(5, 0, 0, 0), UpdateVersion(), "", 6,
                "bad buildnumber or version of system in [/]: 0, 5, 0", nullptr},
        Refusal{"running system VERSION with CR LF and no minor", "",
                "majorversion=5\r\nbuildphase=0\r\nbuildnumber=100\r\n", UpdateVersion(), "", 6,
                "fail to read minor version in ///etc.defaults/VERSION", nullptr},
        Refusal{"update major 1", "", "", UpdateVersion({{"majorversion", "1"}}), "", 13,
                "orgMajorVersion=5, patch version: 1", nullptr},
        Refusal{"running 2.0", "", SystemVersion(2, 0, 0, 100), UpdateVersion(), "", 20, "orgVXMVersion=200",
                "Please upgrade to VXM 2.1 first."},
        Refusal{"running 4.2", "", SystemVersion(4, 2, 0, 100), UpdateVersion(), "", 20, "orgVXMVersion=402",
                "Please upgrade to VXM 4.3 first."},
        Refusal{"running 4.3", "", SystemVersion(4, 3, 0, 100), UpdateVersion(), "", 20, "orgVXMVersion=403",
                "Please upgrade to VXM 5.0 first."},
        Refusal{"equal build numbers", "", "", UpdateVersion({{"buildnumber", "100"}}), "", 10,
                "orgBuildNumber = 100, newBuildNumber=100", nullptr},
        Refusal{"another model", "", "", UpdateVersion({{"unique", "ORVA-DS999"}}), "", 12,
                "Org Unique = [ORVA-DS410], New Unique=[ORVA-DS999]", nullptr}),
    [](const testing::TestParamInfo<Refusal> &info) { return std::to_string(info.index); });

// ------------------------------------------------------------ passes

TEST_F(AnalysisE2E, CaseOnlyModelDifferenceAndExactBoundaryPass)
{
    Appliance a(Config());
    // This passes two boundaries at once. The unique differs only in letter case, and extractsize
    // is 2097152 − 10240, so the need equals the capacity exactly.
    Prepare(a, UpdateVersion({{"unique", "orva-ds410"}, {"extractsize", std::to_string(kPlainCapacityKiB - 10240)}}));
    const RunResult r = Run(a);
    ExpectPassed(a, r);
    EXPECT_TRUE(LoggedExactly(r, "orgBuildNumber = 100, newBuildNumber=101")) << Describe(r);
    const std::string log = a.readFile(kUpdateLog).value_or("");
    // The new version is built from the update's defaults as major.minor.phase.build, giving
    // 5.2.1.101.
    EXPECT_NE(log.find("\tUpgrade from version 5.0.0.100 to version 5.2.1.101\n"), std::string::npos) << log;
    EXPECT_EQ(Message(a), "<none>");
    // Outside network-install mode the analysis never creates /tmpRoot.
    EXPECT_FALSE(a.exists("/tmpRoot"));
}

TEST_F(AnalysisE2E, ResizableLayoutDependsOnPartitionThreeStart)
{
    // Partition 1 of 273042 sectors (136521 KiB) counts as 361431 KiB only
    // when partition 3 starts above sector 1333331.
    const std::string update = UpdateVersion({{"extractsize", std::to_string(361431 - 10240)}});
    // Partition 1 holds 273042 sectors, which is 273042 × 512 / 1024 = 136521 KiB measured as it
    // stands.
    const std::string p1 = "/dev/sda1=/dev/sda1 63 273104 273042 83 Linux\n";
    {
        Appliance a(Config());
        // Partition 3 starts at 1333332, one sector above the limit, so partition 1 counts as
        // 361431 KiB and the run passes exactly at the boundary.
        Prepare(a, update, p1 + "/dev/sda3=/dev/sda3 1333332 62914559 61581228 83 Linux\n");
        ExpectPassed(a, Run(a));
    }
    {
        Appliance a(Config());
        // Partition 3 starts at 1333331, which is not above the limit. The real 136521 KiB is
        // compared instead, and the run is refused.
        Prepare(a, update, p1 + "/dev/sda3=/dev/sda3 1333331 62914559 61581229 83 Linux\n");
        const RunResult r = Run(a);
        ExpectRefused(a, r, 16);
        EXPECT_TRUE(LoggedExactly(r, "System Partition is not resizeable. (1333331)")) << Describe(r);
        EXPECT_TRUE(LoggedExactly(r, "System Partition is not sufficient. (136521 < 361431)")) << Describe(r);
        EXPECT_EQ(Message(a), std::string("extramsg=\"") + kMsgSystemVolume + "\"\n");
        // The stand-in saw the reader's own argument shape.
        EXPECT_EQ(a.readFile("/etc/testbed/sfdisk.log").value_or(""), "-l -uS -N1 /dev/sda\n-l -uS -N3 /dev/sda\n");
    }
}

// A single 16 MiB ext2 image serves both runs of the loop. It is bound as /dev/md0, so its size is
// the capacity that is measured.
TEST_F(AnalysisE2E, RaidModelMeasuresMd0)
{
    // 16 MiB image: 16384 KiB.
    testbed::Ext2Disk md0({{"etc.defaults/VERSION", SystemVersion(5, 0, 0, 100)}}, 16ull << 20);
    ASSERT_TRUE(md0.ok()) << md0.error();
    // Each pair is an extractsize and the expected status. 16384 − 10240 makes the need equal to
    // the 16384 KiB capacity and passes, while one KiB more is refused with code 16.
    for (const auto &[extract, code] : {std::pair{16384 - 10240, 0}, std::pair{16384 - 10240 + 1, 16}}) {
        ApplianceConfig cfg = Config();
        cfg.orvainfo = Conf("ORVA-DS410", "supportraid=\"yes\"\n");
        Appliance a(cfg);
        // The sfdisk table is left empty, because a RAID model must not read it.
        Prepare(a, UpdateVersion({{"extractsize", std::to_string(extract)}}), "");
        // Binds the image's loop device at /dev/md0. Without this bind the third run below cannot
        // open the device.
        ASSERT_TRUE(a.bind(md0.device(), "/dev/md0"));
        const RunResult r = Run(a);
        if (code == 0) {
            ExpectPassed(a, r);
        } else {
            ExpectRefused(a, r, code);
            EXPECT_TRUE(LoggedExactly(r, "System Partition is not sufficient. (16384 < 16385)")) << Describe(r);
        }
        // sfdisk is not asked on a RAID model.
        EXPECT_FALSE(a.exists("/etc/testbed/sfdisk.log"));
    }
    {
        ApplianceConfig cfg = Config();
        cfg.orvainfo = Conf("ORVA-DS410", "supportraid=\"yes\"\n");
        Appliance a(cfg);
        // No device is bound at /dev/md0 in this run. Opening it fails, and this failure also ends
        // with code 16.
        Prepare(a, UpdateVersion(), "");
        const RunResult r = Run(a);
        ExpectRefused(a, r, 16);
        EXPECT_TRUE(LoggedExactly(r, "Failed to open [/dev/md0]")) << Describe(r);
    }
}

// ------------------------------------------------------ network install

class NetworkInstallE2E : public AnalysisE2E {
protected:
    // Kept on the fixture so the image exists until the test ends, after the run has read it. It
    // is optional because it is created only inside AttachDisk.
    std::optional<testbed::Ext2Disk> disk;

    // An installed system on /dev/sda1 with these version files (empty map:
    // a disk holding no system).
    void AttachDisk(Appliance &a, const std::map<std::string, std::string> &files)
    {
        // A second call replaces the earlier image before the new one is bound.
        disk.emplace(files);
        ASSERT_TRUE(disk->ok()) << disk->error();
        ASSERT_TRUE(a.bind(disk->device(), "/dev/sda1"));
    }
};

TEST_F(NetworkInstallE2E, EqualBuildsPassAgainstRunningAndDisk)
{
    // This run is in network-install mode with no initrd, so the gate runs once against the
    // running system and once against the system on /dev/sda1.
    Appliance a(Config(true));
    // Build 100 equals both the running build and the disk's build. In network-install mode this
    // passes, although the same equality is refused with code 10 outside that mode.
    Prepare(a, UpdateVersion({{"buildnumber", "100"}}));
    AttachDisk(a, Installed(5, 0, 100));
    const RunResult r = Run(a);
    ExpectPassed(a, r);
    // The gate ran twice: against the running system and against the disk.
    const std::string log = a.readFile(kUpdateLog).value_or("");
    const std::string line = "\tUpgrade from version 5.0.0.100 to version 5.2.1.100\n";
    const size_t first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    // The search starts after the first match, so a second, separate copy of the line is required.
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    // Mounting the disk at /tmpRoot for the second check must be undone by the end of the run.
    EXPECT_FALSE(TmpRootMounted(a));
}

TEST_F(NetworkInstallE2E, OlderRunningSystemIsWaivedButNewerDiskRefuses)
{
    ApplianceConfig cfg = Config(true);
    cfg.version = SystemVersion(4, 3, 0, 90);  // below 5.0: waived in network-install mode
    Appliance a(cfg);
    Prepare(a, UpdateVersion({{"buildnumber", "100"}}));
    // The disk's build 120 is above the update's 100, so the disk comparison is refused even
    // though the older running system was let through.
    AttachDisk(a, Installed(5, 0, 120));
    const RunResult r = Run(a);
    ExpectRefused(a, r, 10);
    EXPECT_TRUE(LoggedExactly(r, "orgBuildNumber = 90, newBuildNumber=100")) << Describe(r);
    // Both comparisons must appear in the log, which shows the waived running system was still
    // compared before the disk refused.
    EXPECT_TRUE(LoggedExactly(r, "orgBuildNumber = 120, newBuildNumber=100")) << Describe(r);
    EXPECT_EQ(Message(a), "<none>");
    EXPECT_FALSE(TmpRootMounted(a));
}

TEST_F(NetworkInstallE2E, DiskWithoutSystemPassesAndFailedMountGivesFive)
{
    {
        Appliance a(Config(true));
        Prepare(a, UpdateVersion());
        // The disk mounts but holds no orvainfo.conf. The read failure is logged, and the run
        // still passes.
        AttachDisk(a, {{"lost+found/.keep", ""}});
        const RunResult r = Run(a);
        ExpectPassed(a, r);
        EXPECT_TRUE(LoggedExactly(r, "fail to read company in /tmpRoot//etc.defaults/orvainfo.conf")) << Describe(r);
        EXPECT_FALSE(TmpRootMounted(a));
    }
    {
        Appliance a(Config(true));
        Prepare(a, UpdateVersion());  // no /dev/sda1 at all
        const RunResult r = Run(a);
        // Code 5 marks a root partition that cannot be mounted. It is separate from the space and
        // version codes.
        ExpectRefused(a, r, 5);
        EXPECT_TRUE(LoggedExactly(r, "fail to mount root partition at /tmpRoot")) << Describe(r);
        EXPECT_FALSE(TmpRootMounted(a));
    }
}

struct SpaceCase {
    const char *what;
    // Each volume is a sized tmpfs given in bytes. The third member set to true makes it
    // read-only, as the "read-only" case uses it.
    std::vector<testbed::Volume> volumes;
    bool python;  // /var/packages/Python present
    int code;
    const char *message;
    const char *packageSize = "200000";  // KiB
};

class VolumeSpace : public NetworkInstallE2E, public testing::WithParamInterface<SpaceCase> {};

// packageextractsize 200000 KiB: an internal volume needs more than
// 400000 KiB free; the message asks for (400000 >> 10) + 1 = 391 MB.
TEST_P(VolumeSpace, NeedsOneInternalVolume)
{
    const SpaceCase &c = GetParam();
    ApplianceConfig cfg = Config(true);
    cfg.volumes = c.volumes;
    Appliance a(cfg);
    // packageSize is passed as packageextractsize. The default of 200000 sets a need of 400000
    // KiB.
    Prepare(a, UpdateVersion({{"packageextractsize", c.packageSize}}));
    // Without /var/packages/Python, the small volume1 passes; with it, the same volume is refused.
    if (c.python) {
        ASSERT_TRUE(a.mkdirs("/var/packages/Python"));
    }
    AttachDisk(a, Installed(5, 0, 100));
    const RunResult r = Run(a);
    if (c.code == 0) {
        ExpectPassed(a, r);
    } else {
        ExpectRefused(a, r, c.code);
        // A space refusal carries code 16 and logs err=-1 from the package-size check.
        EXPECT_TRUE(LoggedExactly(r, "CheckPackageSize, err=-1")) << Describe(r);
    }
    EXPECT_EQ(Message(a), c.message ? std::string("extramsg=\"") + c.message + "\"\n" : "<none>") << c.what;
    EXPECT_FALSE(TmpRootMounted(a));
}

// 400000 >> 10 = 390, plus 1 gives 391.
const char kMsg391[] =
    "Insufficient capacity for update. Please make sure the volume has at least 391.00 MB available.";
// The need is 2 × 1500000 = 3000000 KiB. 3000000 >> 10 = 2929, plus 1 gives 2930.
const char kMsg2930[] =
    "Insufficient capacity for update. Please make sure the volume has at least 2930.00 MB available.";
// An empty tmpfs has exactly its size free: 3000000 KiB, and one page more.
constexpr uint64_t k3000000KiB = 3000000ull << 10;

// volume1 of 256 MiB has 262144 KiB free, not more than 400000, so it fails the space check.
// volume2 of 512 MiB has 524288 KiB and passes unless it is read-only. The USB and volumeX mounts
// are not counted even at 1 GiB. The last two cases show the free space must strictly exceed the
// need: exactly 3000000 KiB is refused, and one page more passes.
INSTANTIATE_TEST_SUITE_P(
    Cases, VolumeSpace,
    testing::Values(
        SpaceCase{"small volume1", {{"/volume1", 256ull << 20}}, true, 16, kMsg391},
        SpaceCase{"small volume1 without packages", {{"/volume1", 256ull << 20}}, false, 0, nullptr},
        SpaceCase{"large volume2 after a small volume1",
                  {{"/volume1", 256ull << 20}, {"/volume2", 512ull << 20}},
                  true,
                  0,
                  nullptr},
        SpaceCase{"large volume2 read-only",
                  {{"/volume1", 256ull << 20}, {"/volume2", 512ull << 20, true}},
                  true,
                  16,
                  kMsg391},
        SpaceCase{"large external volumes do not count",
                  {{"/volume1", 256ull << 20}, {"/volumeUSB1/usbshare1-1", 1ull << 30}, {"/volumeX1", 1ull << 30}},
                  true,
                  16,
                  kMsg391},
        // need = 2 x 1500000 KiB; a volume must have strictly more free.
        SpaceCase{"exactly the need free",
                  {{"/volume1", 256ull << 20}, {"/volume2", k3000000KiB}},
                  true,
                  16,
                  kMsg2930,
                  "1500000"},
        SpaceCase{"one page more than the need free",
                  {{"/volume1", 256ull << 20}, {"/volume2", k3000000KiB + 4096}},
                  true,
                  0,
                  nullptr,
                  "1500000"}),
    [](const testing::TestParamInfo<SpaceCase> &info) { return std::to_string(info.index); });

TEST_F(NetworkInstallE2E, ExternalVolumesOnlyPassWithoutCheck)
{
    // The update lies on a USB volume; no internal volume is mounted.
    ApplianceConfig cfg = Config(true);
    // Only external mounts exist, so no volume qualifies as internal.
    cfg.volumes = {{"/volumeUSB1/usbshare1-1", 64ull << 20}, {"/volumeX1", 64ull << 20}};
    Appliance a(cfg);
    ASSERT_TRUE(a.ok()) << a.error();
    // The VERSION goes into the USB volume's update directory, not kUpdateVersionPath.
    ASSERT_TRUE(
        a.writeFile("/volumeUSB1/usbshare1-1/upd@te/VERSION", UpdateVersion({{"packageextractsize", "200000"}})));
    ASSERT_TRUE(a.writeFile(kSfdiskTable, kPlainDisk));
    ASSERT_TRUE(a.mkdirs("/var/packages/Python"));
    AttachDisk(a, Installed(5, 0, 100));
    RunOptions opts;
    // argv0 points into that USB update directory, next to the VERSION written above.
    opts.argv0 = "/volumeUSB1/usbshare1-1/upd@te/updater";
    const RunResult r = a.run(opts);
    ASSERT_TRUE(r.error.empty()) << r.error;
    ExpectPassed(a, r);
    // With Python present but only external volumes, the package check reports err=0 and nothing
    // refuses.
    EXPECT_TRUE(LoggedExactly(r, "CheckPackageSize, err=0")) << Describe(r);
    // No syslog line may mention an internal volume, since none is mounted.
    for (const std::string &line : r.syslog) EXPECT_EQ(line.find("internal volume"), std::string::npos) << line;
    EXPECT_EQ(Message(a), "<none>");
}

TEST_F(NetworkInstallE2E, UbiDeviceProbesNoPartitionAndMountsNothing)
{
    // The space test refuses, so the run ends with the analysis step.
    ApplianceConfig cfg = Config(true);
    // The UBI flag is set here. The test then checks that sfdisk is never run and that /tmpRoot is
    // never created.
    cfg.orvainfo = Conf("ORVA-DS410", "supportraid=\"no\"\nsupport_ubifs_volume=\"yes\"\n");
    Appliance a(cfg);
    // extractsize is huge, but the expected refusal below carries the 391 MB package-space
    // message, not the system-volume one.
    Prepare(a, UpdateVersion({{"extractsize", "999999999999"}, {"packageextractsize", "200000"}}), "");
    ASSERT_TRUE(a.mkdirs("/var/packages/Python"));
    const RunResult r = Run(a);
    ExpectRefused(a, r, 16);
    // The 391 MB text follows from packageextractsize 200000 with Python present, as in the
    // VolumeSpace cases.
    EXPECT_EQ(Message(a), std::string("extramsg=\"") + kMsg391 + "\"\n");
    // No sfdisk log means no partition was probed on the UBI device.
    EXPECT_FALSE(a.exists("/etc/testbed/sfdisk.log"));
    EXPECT_FALSE(a.exists("/tmpRoot"));
}

// ------------------------------------------------------ check-only mode

class CheckOnlyE2E : public NetworkInstallE2E {
protected:
    // -d with the update directory; the run must leave no progress record
    // but the start's and /tmpRoot unmounted.
    RunResult CheckOnly(Appliance &a, const std::string &path = "/volume1/upd@te")
    {
        // Check-only mode is requested with -d and the update directory.
        RunResult r = Run(a, {"-d", path});
        // Only the start record may exist, with progress 0. Check-only mode reports its answer
        // through the exit status alone.
        EXPECT_EQ(r.finalProgress, "A:0:      ");
        EXPECT_EQ(r.progress.size(), 1u);
        EXPECT_FALSE(TmpRootMounted(a));
        const std::string log = a.readFile(kUpdateLog).value_or("");
        // Check-only mode never writes the update log's failure line, even when the status is
        // nonzero.
        EXPECT_EQ(log.find("Failed to accomplish"), std::string::npos) << log;
        return r;
    }
};

TEST_F(CheckOnlyE2E, OutsideNetworkInstallIsRefused)
{
    // Check-only mode is requested while an initrd is present, which is outside network-install
    // mode.
    Appliance a(Config(false));
    Prepare(a, UpdateVersion());
    AttachDisk(a, Installed(5, 0, 100));
    const RunResult r = CheckOnly(a);
    // Status 255 is the parameter error. It differs from every analysis code the other tests
    // expect.
    EXPECT_EQ(r.status, 255);
    EXPECT_TRUE(LoggedExactly(r, "Bad parameters: is network install: 0")) << Describe(r);
    EXPECT_FALSE(a.exists("/tmpRoot"));
}

TEST_F(CheckOnlyE2E, UbiRootThatCannotBeMountedGivesFive)
{
    ApplianceConfig cfg = Config(true);
    cfg.orvainfo = Conf("ORVA-DS410", "support_ubifs_volume=\"yes\"\n");
    Appliance a(cfg);
    // The empty table and the UBI flag leave no root that can be mounted at /tmpRoot, which gives
    // status 5.
    Prepare(a, UpdateVersion(), "");
    const RunResult r = CheckOnly(a);
    EXPECT_EQ(r.status, 5) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Fail to mount ubifs root on [/tmpRoot]")) << Describe(r);
}

// A termination request ends the check at once: nothing was compared, and
// the process ends as the signal ends it (no status could say "fits" or
// "does not fit"), /tmpRoot unmounted.
TEST_F(CheckOnlyE2E, ATerminationRequestEndsTheCheckAsTheSignalDoes)
{
    Appliance a(Config(true));
    Prepare(a, UpdateVersion());
    AttachDisk(a, Installed(5, 0, 100));
    pid_t signalled = 0;
    // The run gets SIGTERM after "A:0:", and signalled receives the pid that got it.
    const RunResult r = testbed::RunSignalledAt(a, {"-d", "/volume1/upd@te"}, 120, "A:0:", SIGTERM, &signalled);
    // A pid of 0 would mean no signal was sent, which makes the rest of the checks meaningless.
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.termSignal, SIGTERM) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "terminated by signal 15: the check is stopped")) << Describe(r);
    // No "orgBuildNumber" line means no version comparison ran before the process ended.
    for (const std::string &line : r.syslog) EXPECT_EQ(line.find("orgBuildNumber"), std::string::npos) << line;
    EXPECT_FALSE(TmpRootMounted(a));
    EXPECT_EQ(r.finalProgress, "A:0:      ");
}

struct CheckOnlyCase {
    const char *what;
    std::optional<std::map<std::string, std::string>> disk;  // nullopt: no /dev/sda1
    std::string updateVersion;                               // "<none>": no VERSION
    int status;
    const char *logLine;
};

class CheckOnlyOutcome : public CheckOnlyE2E, public testing::WithParamInterface<CheckOnlyCase> {};

TEST_P(CheckOnlyOutcome, AnswersWithItsStatus)
{
    const CheckOnlyCase &c = GetParam();
    ApplianceConfig cfg = Config(true);
    cfg.version = SystemVersion(5, 0, 0, 500);  // the running system plays no part
    // ORVA-OTHER matches neither the disk nor the update. The "update fits" case still passes,
    // which shows the running system's unique is not compared in check-only mode.
    cfg.orvainfo = Conf("ORVA-OTHER");
    Appliance a(cfg);
    Prepare(a, c.updateVersion == "<none>" ? "" : c.updateVersion, "");
    // With nullopt, nothing is bound at /dev/sda1, so mounting the root partition fails.
    if (c.disk) AttachDisk(a, *c.disk);
    const RunResult r = CheckOnly(a);
    EXPECT_EQ(r.status, c.status) << c.what << "\n" << Describe(r);
    if (c.logLine) {
        EXPECT_TRUE(LoggedExactly(r, c.logLine)) << c.logLine << "\n" << Describe(r);
    }
    // A case with no log line expects a failure of the update's reader. Any gate line would mean a
    // comparison ran anyway.
    if (!c.logLine) {
        // The update's reader fails before the gate: nothing was compared.
        for (const std::string &line : r.syslog) EXPECT_EQ(line.find("orgBuildNumber"), std::string::npos) << line;
    }
    EXPECT_EQ(Message(a), "<none>");
}

// These cases compare only the disk against the update's 101. Disk build 101 passes, because equal
// builds pass here. Disk build 102 gives 10, and a 4.3 disk is waived. A major-1 disk gives 13. A
// disk without VERSION logs the read failure and still passes with 0.
INSTANTIATE_TEST_SUITE_P(Cases, CheckOnlyOutcome,
                         testing::Values(CheckOnlyCase{"update fits", Installed(5, 0, 100), UpdateVersion(), 0,
                                                       "orgBuildNumber = 100, newBuildNumber=101"},
                                         CheckOnlyCase{"equal build on disk", Installed(5, 0, 101), UpdateVersion(), 0,
                                                       "orgBuildNumber = 101, newBuildNumber=101"},
                                         CheckOnlyCase{"old disk system waived", Installed(4, 3, 50), UpdateVersion(),
                                                       0, "orgBuildNumber = 50, newBuildNumber=101"},
                                         CheckOnlyCase{"newer build on disk", Installed(5, 0, 102), UpdateVersion(), 10,
                                                       "orgBuildNumber = 102, newBuildNumber=101"},
                                         CheckOnlyCase{"disk system of major 1", Installed(1, 0, 10), UpdateVersion(),
                                                       13, "orgMajorVersion=1, patch version: 5"},
                                         CheckOnlyCase{"disk without a version",
                                                       std::map<std::string, std::string>{
                                                           {"etc.defaults/orvainfo.conf", Conf("ORVA-DS410")}},
                                                       UpdateVersion(), 0,
                                                       "fail to read major version in /tmpRoot//etc.defaults/VERSION"},
                                         CheckOnlyCase{"update without VERSION", Installed(5, 0, 100), "<none>", 7,
                                                       "the file [/volume1/upd@te/VERSION]"},
                                         CheckOnlyCase{"update without unique", Installed(5, 0, 100),
                                                       UpdateVersion({{"unique", "<none>"}}), 9, nullptr},
                                         CheckOnlyCase{"no disk to mount", std::nullopt, UpdateVersion(), 5,
                                                       "fail to mount root partition at /tmpRoot"}),
                         [](const testing::TestParamInfo<CheckOnlyCase> &info) { return std::to_string(info.index); });

}  // namespace
