// End-to-end tests inside the simulated appliance: the yes/no probes with
// the appliance's settings and its /bin/get_key_value, the system device
// path, command execution, the mount operations and the mount-table readers
// against real mounts of the appliance's own mount namespace.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "appliance.h"
#include "run_checks.h"

namespace {

// Path inside the appliance where SetUpTestSuite installs the probe program; every Probe call runs
// it from there.
constexpr const char *kProbe = "/usr/local/bin/lib_probe";

// Splits at newlines. A trailing newline adds no empty last entry, a final line without one is
// kept, and empty text gives an empty vector.
std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Counts lines where the pattern matches anywhere (regex_search), so callers anchor with ^ and $
// to match a whole line; a malformed pattern throws std::regex_error.
int CountMatching(const std::vector<std::string> &lines, const std::string &pattern)
{
    const std::regex re(pattern);
    int n = 0;
    for (const std::string &l : lines)
        if (std::regex_search(l, re)) ++n;
    return n;
}

// One appliance is shared by every test in the suite, and its files and mounts carry over from
// test to test, so each test puts back or unmounts what it changed.
class InAppliance : public ::testing::Test {
protected:
    // Runs once before the first test. On an unsupported host or a failed appliance it returns
    // early, leaving app_ null or not ok, and SetUp then skips or fails each test.
    static void SetUpTestSuite()
    {
        if (!testbed::Unsupported().empty()) return;
        testbed::ApplianceConfig cfg;
        // Sizes in bytes: 32ull << 20 is 33554432 (32 MiB) and 8ull << 20 is 8 MiB; only /volume2
        // has the third field set.
        cfg.volumes = {{"/volume1", 32ull << 20}, {"/volume2", 8ull << 20, true}};
        app_ = std::make_unique<testbed::Appliance>(cfg);
        if (!app_->ok()) return;
        app_->installProgram(testbed::BinDir() + "/libprobe/lib_probe", kProbe);
        // An ext2 image on a loop device; the mount sets the device up with
        // automatic release, so it goes with the appliance's mounts.
        std::string out;
        // True only when every step of the && chain succeeds; the awk prints the source column of
        // the /mnt/base entry, which is the loop device that mount chose.
        loopOk_ = app_->shell(
                      "dd if=/dev/zero of=/tmp/ext2.img bs=1024 count=4096 2>/dev/null && "
                      "mkfs.ext2 -q -F /tmp/ext2.img && mkdir -p /mnt/base && "
                      "mount -o loop /tmp/ext2.img /mnt/base && "
                      "awk '$2 == \"/mnt/base\" { print $1 }' /proc/mounts",
                      &out) == 0;
        // The last output line is taken as the device; no output leaves it empty.
        loopDevice_ = Lines(out).empty() ? "" : Lines(out).back();
        // rfind with position 0 is a starts-with test: "/dev/loop3" keeps loopOk_, anything else
        // clears it and the loop-based tests skip.
        loopOk_ = loopOk_ && loopDevice_.rfind("/dev/loop", 0) == 0;
    }
    static void TearDownTestSuite() { app_.reset(); }

    // Skips with the host's reason first, so the assertion only fails when the host is supported
    // but the shared appliance could not be built.
    void SetUp() override
    {
        if (std::string why = testbed::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        ASSERT_TRUE(app_ && app_->ok()) << (app_ ? app_->error() : "");
    }

    // The checks are EXPECT rather than ASSERT, so a runner error or non-zero exit is recorded but
    // the result still comes back and callers go on comparing its output.
    static testbed::RunResult Probe(const std::vector<std::string> &args)
    {
        testbed::RunResult r = testbed::RunInstalled(*app_, kProbe, args, "/", 60);
        EXPECT_TRUE(r.error.empty()) << r.error;
        EXPECT_EQ(r.status, 0) << r.stderrText;
        return r;
    }
    // When the caller wants no output it goes into a local string and is dropped; only the exit
    // status is returned.
    static int Shell(const std::string &cmd, std::string *out = nullptr)
    {
        std::string local;
        const int rc = app_->shell(cmd, out ? out : &local);
        return rc;
    }
    // Surrounding dir with spaces makes it match only as a whole field, so /tmp/um does not count
    // /tmp/um2; -F keeps it literal. grep's status is ignored, and with no match it prints 0,
    // which atoi turns into 0.
    static int MountCount(const std::string &dir)
    {
        std::string out;
        // dir as the table writes it (a space is "\\040").
        Shell("grep -c -F ' " + dir + " ' /proc/mounts", &out);
        return std::atoi(out.c_str());
    }

    static std::unique_ptr<testbed::Appliance> app_;
    static bool loopOk_;
    static std::string loopDevice_;
};
// loopOk_ starts false, so the loop-based tests skip if SetUpTestSuite returned before testing the
// loop device.
std::unique_ptr<testbed::Appliance> InAppliance::app_;
bool InAppliance::loopOk_ = false;
std::string InAppliance::loopDevice_;

// ---------------------------------------------------------------- probes --

struct ProbeCase {
    const char *name;
    // Whole contents written to /etc.defaults/orvainfo.conf before the probe runs.
    std::string orvainfo;
    const char *expected;  // raid, ubifs (command-based), usbnook, emmc (file-based)
};

// Each case rewrites the settings and starts a new probe process, so the cached probes answer
// afresh for every case.
TEST_F(InAppliance, YesNoProbes)
{
    const ProbeCase cases[] = {
        {"yes", "supportraid=yes\nsupport_ubifs_volume=yes\nusbnook=yes\nsupport_emmc_boot=yes\n",
         "raid=1 ubifs=1 usbnook=1 emmc=1"},
        {"any case", "supportraid=YeS\nsupport_ubifs_volume=YES\nusbnook=yEs\nsupport_emmc_boot=Yes\n",
         "raid=1 ubifs=1 usbnook=1 emmc=1"},
        {"quoted and spaced",
         "supportraid = \"yes\"\nsupport_ubifs_volume= yes \nusbnook=\"yes\"\n"
         "support_emmc_boot =  yes\n",
         "raid=1 ubifs=1 usbnook=1 emmc=1"},
        // A longer word: the command-based probes look at the first three
        // letters, the file-based ones cannot even hold it.
        {"longer word", "supportraid=yesterday\nsupport_ubifs_volume=yess\nusbnook=yess\nsupport_emmc_boot=yesterday\n",
         "raid=1 ubifs=1 usbnook=0 emmc=0"},
        {"no", "supportraid=no\nsupport_ubifs_volume=n\nusbnook=no\nsupport_emmc_boot=0\n",
         "raid=0 ubifs=0 usbnook=0 emmc=0"},
        {"absent", "unique=\"orva_ppc\"\n", "raid=0 ubifs=0 usbnook=0 emmc=0"},
        {"commented out", "#supportraid=yes\n;usbnook=yes\n", "raid=0 ubifs=0 usbnook=0 emmc=0"},
    };
    for (const ProbeCase &c : cases) {
        ASSERT_TRUE(app_->writeFile("/etc.defaults/orvainfo.conf", c.orvainfo));
        const testbed::RunResult r = Probe({"probes"});
        EXPECT_EQ(r.stdoutText, std::string(c.expected) + "\n") << c.name;
        // The message is only streamed when the expectation fails, that is when syslog holds a
        // line for front() to return.
        EXPECT_TRUE(r.syslog.empty()) << c.name << ": " << r.syslog.front();
    }
}

// The cached probes keep their first answer for the life of the process;
// the plain key test reads the file every time.
TEST_F(InAppliance, CachedProbesKeepTheirFirstAnswer)
{
    ASSERT_TRUE(app_->writeFile("/etc.defaults/orvainfo.conf",
                                "supportraid=yes\nsupport_ubifs_volume=yes\nusbnook=yes\nsupport_emmc_boot=yes\n"));
    // After the program name come key and value pairs that the probe writes between two rounds of
    // answers; the second line shows raid, ubifs and usbnook unchanged while emmc reads the new
    // no.
    const testbed::RunResult r = Probe(
        {"probes", "supportraid", "no", "support_ubifs_volume", "no", "usbnook", "no", "support_emmc_boot", "no"});
    EXPECT_EQ(r.stdoutText, "raid=1 ubifs=1 usbnook=1 emmc=1\nraid=1 ubifs=1 usbnook=1 emmc=0\n");
    // Checks the file really holds no for every key, so emmc=0 comes from reading the file rather
    // than from a failed write.
    EXPECT_EQ(app_->readFile("/etc.defaults/orvainfo.conf").value_or(""),
              "supportraid=no\nsupport_ubifs_volume=no\nusbnook=no\nsupport_emmc_boot=no\n");
}

// Without the appliance's key reader the command-based probes answer no
// (its exit status 127 is no line of output); the file-based ones still work.
TEST_F(InAppliance, ProbesWithoutTheKeyReader)
{
    ASSERT_TRUE(app_->writeFile("/etc.defaults/orvainfo.conf", "supportraid=yes\nusbnook=yes\n"));
    ASSERT_EQ(Shell("mv /bin/get_key_value /bin/get_key_value.off"), 0);
    const testbed::RunResult r = Probe({"probes"});
    // The reader is restored before the result is checked, so a mismatch below cannot leave it
    // missing for later tests.
    ASSERT_EQ(Shell("mv /bin/get_key_value.off /bin/get_key_value"), 0);
    // raid and ubifs come from the key reader and fall to 0; usbnook still reads yes from the file
    // and emmc is absent from this file.
    EXPECT_EQ(r.stdoutText, "raid=0 ubifs=0 usbnook=1 emmc=0\n");
}

TEST_F(InAppliance, KeyReaderStandIn)
{
    ASSERT_TRUE(app_->writeFile("/tmp/kv.conf", "a = \"x y\"\nb=\nc=1=2\n"));
    struct {
        const char *key;
        int status;
        const char *out;
    } cases[] = {{"a", 0, "x y\n"}, {"b", 1, ""}, {"c", 0, "1=2\n"}, {"d", 1, ""}};
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(Shell(std::string("/bin/get_key_value /tmp/kv.conf ") + c.key, &out), c.status) << c.key;
        EXPECT_EQ(out, c.out) << c.key;
    }
    // A missing file exits 2, distinct from the 1 of an absent key.
    EXPECT_EQ(Shell("/bin/get_key_value /tmp/missing.conf a"), 2);
}

// Output is status|path. The size argument bounds the buffer, terminator included: /dev/sda1 in 5
// bytes keeps "/dev", and /dev/md0 in 4 keeps "/de".
TEST_F(InAppliance, SystemDevicePath)
{
    struct Case {
        const char *orvainfo;
        const char *size;
        const char *expected;
    } cases[] = {
        {"supportraid=no\n", "64", "0|/dev/sda1"},
        {"supportraid=no\n", "5", "0|/dev"},
        {"supportraid=yes\n", "64", "0|/dev/md0"},
        {"supportraid=yes\n", "4", "0|/de"},
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(app_->writeFile("/etc.defaults/orvainfo.conf", c.orvainfo));
        EXPECT_EQ(Probe({"devpath", c.size}).stdoutText, std::string(c.expected) + "\n") << c.orvainfo << c.size;
    }
    // Size zero is refused with -1, an empty path and exactly one log line.
    const testbed::RunResult r = Probe({"devpath", "0"});
    EXPECT_EQ(r.stdoutText, "-1|\n");
    EXPECT_EQ(CountMatching(r.syslog,
                            "^disk_sys_device_path_get\\.cpp:[0-9]+ out put szDevPath can not be NULL and "
                            "path length can't be zero$"),
              1);
}

// ------------------------------------------------------- command execution --

TEST_F(InAppliance, ExecuteJudgesTheExitStatusAndTreatsSignalsAsFailure)
{
    struct Case {
        const char *command;
        int result;
        // A non-zero exit gives result -1 and logs the shell's status; a process killed by signal
        // N reports 128 + N, so 137 for KILL and 143 for TERM, and 127 for a command not found.
        int loggedRet;  // 0: nothing logged
    } cases[] = {
        {"true", 0, 0},
        {"exit 1", -1, 1},
        {"exit 255", -1, 255},
        {"/nonexistent/tool", -1, 127},
        {"kill -KILL $$", -1, 128 + 9},  // e.g. killed for lack of memory
        {"kill -TERM $$", -1, 128 + 15},
    };
    for (const Case &c : cases) {
        const testbed::RunResult r = Probe({"execute", c.command});
        EXPECT_EQ(r.stdoutText, std::to_string(c.result) + "\n") << c.command;
        // Backslashes $ and / so the command can sit inside the pattern: "kill -KILL $$" becomes
        // "kill -KILL \$\$".
        const std::string escaped = std::regex_replace(c.command, std::regex(R"([$/])"), R"(\$&)");
        const std::string line = "^execute\\.cpp:[0-9]+ UPDTExecute\\([0-9]+\\): failed to execute cmd=\\[" + escaped +
                                 "\\], ret = " + std::to_string(c.loggedRet) + "$";
        // Failures log exactly one line; for success, below, nothing may be logged at all.
        EXPECT_EQ(CountMatching(r.syslog, line), c.loggedRet ? 1 : 0) << c.command;
        if (!c.loggedRet) {
            EXPECT_TRUE(r.syslog.empty()) << c.command;
        }
    }
}

TEST_F(InAppliance, UmountForcesAndReportsTheToolsStatus)
{
    ASSERT_EQ(Shell("mkdir -p /tmp/um && mount -t tmpfs um /tmp/um"), 0);
    EXPECT_EQ(Probe({"umount", "/tmp/um"}).stdoutText, "0\n");
    EXPECT_EQ(MountCount("/tmp/um"), 0);
    // Nothing mounted there: umount's own non-zero status.
    const std::string again = Probe({"umount", "/tmp/um"}).stdoutText;
    // With nothing mounted, umount's own positive status comes back instead of 0.
    EXPECT_NE(again, "0\n");
    EXPECT_GT(std::atoi(again.c_str()), 0);
}

// --------------------------------------------------------- mount operations --

TEST_F(InAppliance, MountRootPartitionSkipsWhatIsAlreadyMounted)
{
    if (!loopOk_) GTEST_SKIP() << "no loop device for the ext2 image";
    EXPECT_EQ(Probe({"mountroot", loopDevice_, "/tmpRoot"}).stdoutText, "0\n");
    EXPECT_EQ(MountCount("/tmpRoot"), 1);

    // The same device on the same directory is found in the table: 0 with an "already mounted" log
    // line, and the mount count stays 1.
    const testbed::RunResult again = Probe({"mountroot", loopDevice_, "/tmpRoot"});
    EXPECT_EQ(again.stdoutText, "0\n");
    EXPECT_EQ(
        CountMatching(again.syslog, "^mount\\.cpp:[0-9]+ already mounted\\. dev=" + loopDevice_ + ", path=/tmpRoot$"),
        1);
    EXPECT_EQ(MountCount("/tmpRoot"), 1) << "mount did not run a second time";

    // Another device on the directory is not "already mounted": mount runs.
    ASSERT_EQ(Shell("mkdir -p /tmpOther && mount -t tmpfs other /tmpOther"), 0);
    const testbed::RunResult over = Probe({"mountroot", loopDevice_, "/tmpOther"});
    EXPECT_EQ(over.stdoutText, "0\n");
    EXPECT_TRUE(over.syslog.empty());
    // Two entries: the tmpfs with the loop device stacked over it.
    EXPECT_EQ(MountCount("/tmpOther"), 2);

    // A directory with a space: quoted for the shell, and found again in the
    // mount table, where it is written "\040".
    EXPECT_EQ(Probe({"mountroot", loopDevice_, "/tmp/with space"}).stdoutText, "0\n");
    const testbed::RunResult spaced = Probe({"mountroot", loopDevice_, "/tmp/with space"});
    EXPECT_EQ(spaced.stdoutText, "0\n");
    EXPECT_EQ(CountMatching(spaced.syslog, "already mounted\\. dev=.*, path=/tmp/with space$"), 1);
    EXPECT_EQ(MountCount("/tmp/with\\040space"), 1);
    // /tmpOther is unmounted twice because two mounts are stacked on it.
    Shell("umount /tmpRoot /tmpOther; umount /tmpOther; umount '/tmp/with space'");
}

TEST_F(InAppliance, MountRootPartitionFailures)
{
    ASSERT_TRUE(app_->writeFile("/tmp/plainfile", "x"));
    struct Case {
        std::string device, directory;
        const char *log;  // regular expression of the one log line
        // -1 accepts any positive status, since mount's exact code is not fixed here.
        int expected;     // the tool's exit status; -1: any non-zero
    } cases[] = {
        {"/dev/nonexistent", "/tmp/mnt-fail",
         "^mount\\.cpp:[0-9]+ mount root partition failed\\. devPath=/dev/nonexistent, path=/tmp/mnt-fail$", -1},
        {"/dev/nonexistent", "/tmp/plainfile/sub", "^mount\\.cpp:[0-9]+ fail to make directory :/tmp/plainfile/sub$",
         1},
        // Too long for the 1024-byte command line: refused, nothing run.
        {"/dev/nonexistent", "/tmp/" + std::string(1100, 'd'), "command line too long", -1},
    };
    // A path under a plain file cannot be made a directory, which gives status 1.
    for (const Case &c : cases) {
        const testbed::RunResult r = Probe({"mountroot", c.device, c.directory});
        const int rc = std::atoi(r.stdoutText.c_str());
        if (c.expected < 0) {
            EXPECT_GT(rc, 0) << c.directory.substr(0, 40);
        } else {
            EXPECT_EQ(rc, c.expected) << c.directory.substr(0, 40);
        }
        EXPECT_EQ(CountMatching(r.syslog, c.log), 1) << c.directory.substr(0, 40);
    }
    // The over-long path was refused before anything ran, so even its directory is absent.
    EXPECT_FALSE(app_->exists("/tmp/" + std::string(1100, 'd')));
}

TEST_F(InAppliance, MountVolume)
{
    // A volume already mounted on the directory (a tmpfs standing in for the
    // UBI volume, with the volume's name as its source): nothing is run.
    ASSERT_EQ(Shell("mkdir -p /tmp/bootmnt && mount -t tmpfs ubi0:patch /tmp/bootmnt"), 0);
    // The last argument 1 is the UBI flag; the source name matches the table entry, so nothing is
    // mounted again.
    const testbed::RunResult done = Probe({"mountvol", "ubi0:patch", "/tmp/bootmnt", "1"});
    EXPECT_EQ(done.stdoutText, "0\n");
    EXPECT_EQ(CountMatching(done.syslog,
                            "^mount\\.cpp:[0-9]+ root \\[ubi0:patch\\] is already mounted on \\[/tmp/bootmnt\\]$"),
              1);
    EXPECT_EQ(MountCount("/tmp/bootmnt"), 1);

    // No UBI here: mount fails and its status comes back.
    const testbed::RunResult fail = Probe({"mountvol", "ubi0:rootfs", "/tmp/ubiroot", "1"});
    EXPECT_GT(std::atoi(fail.stdoutText.c_str()), 0);
    EXPECT_EQ(
        CountMatching(fail.syslog, "^mount\\.cpp:[0-9]+ Fail to mount volume \\[ubi0:rootfs\\] on \\[/tmp/ubiroot\\]$"),
        1);
    EXPECT_TRUE(app_->exists("/tmp/ubiroot")) << "the mount point is made first";

    ASSERT_TRUE(app_->writeFile("/tmp/vfile", "x"));
    // The directory cannot be made under a plain file: status 1 and one log line.
    const testbed::RunResult noDir = Probe({"mountvol", "/dev/sda4", "/tmp/vfile/x", "0"});
    EXPECT_EQ(noDir.stdoutText, "1\n");
    EXPECT_EQ(CountMatching(noDir.syslog, "^mount\\.cpp:[0-9]+ Fail to make directory \\[/tmp/vfile/x\\]$"), 1);

    if (!loopOk_) return;
    // Without the UBI flag the device is mounted with its own type.
    EXPECT_EQ(Probe({"mountvol", loopDevice_, "/tmp/emmc", "0"}).stdoutText, "0\n");
    EXPECT_EQ(MountCount("/tmp/emmc"), 1);
    // A second identical call leaves one entry, so it did not stack another mount.
    EXPECT_EQ(Probe({"mountvol", loopDevice_, "/tmp/emmc", "0"}).stdoutText, "0\n");
    EXPECT_EQ(MountCount("/tmp/emmc"), 1);
    Shell("umount /tmp/emmc /tmp/bootmnt");
}

// ------------------------------------------------------ mount-table readers --

TEST_F(InAppliance, FsInfoReadsTheMountTable)
{
    std::string out;
    ASSERT_EQ(Shell("mkdir -p '/mnt/a b' /mnt/stack /mnt/plain/dir && "
                    "mount -t tmpfs -o size=1m,nr_inodes=100 'src one' '/mnt/a b' && "
                    "mount -t tmpfs -o size=1m lower /mnt/stack && "
                    "mount -t tmpfs -o size=2m upper /mnt/stack",
                    &out),
              0)
        << out;
    // The probe prints a count line and then one line per path, so lines equal args in number:
    // "fsinfo" stands where the count line goes.
    std::vector<std::string> args = {"fsinfo", "/mnt/stack", "/mnt/a b", "/proc", "/mnt/plain", "/mnt/none"};
    std::string ro, ext4;
    if (loopOk_) {
        ASSERT_EQ(Shell("cp /tmp/ext2.img /tmp/ext2ro.img && mkdir -p /mnt/ro && "
                        "mount -o loop,ro /tmp/ext2ro.img /mnt/ro",
                        &out),
                  0)
            << out;
        args.push_back("/mnt/ro");
        if (Shell("dd if=/dev/zero of=/tmp/ext4.img bs=1024 count=8192 2>/dev/null && "
                  "mkfs.ext4 -q -F /tmp/ext4.img && mkdir -p /mnt/ro4 && "
                  "mount -t ext4 -o loop,ro /tmp/ext4.img /mnt/ro4",
                  &out) == 0)
            args.push_back("/mnt/ro4");
    }
    const testbed::RunResult r = Probe(args);
    const std::vector<std::string> lines = Lines(r.stdoutText);
    ASSERT_EQ(lines.size(), args.size());
    // Only the two tmpfs mount points are found; /proc, /mnt/plain and /mnt/none are not. Each
    // optional read-only mount adds one: with both pushed, args has 8 entries and the count is 4.
    EXPECT_EQ(lines[0], "count " + std::to_string(2 + (args.size() - 6)));
    // The stacked mount gives the later entry; tmpfs is code 1.
    EXPECT_EQ(lines[1].rfind("/mnt/stack|upper|2097152|2097152|1|1|", 0), 0u) << lines[1];
    // Mount point and source with spaces, as "\040" in the table.
    EXPECT_EQ(lines[2], "/mnt/a b|src one|1048576|1048576|1|1|99|100");
    EXPECT_EQ(lines[3], "/proc|null") << "proc is not a kind described";
    EXPECT_EQ(lines[4], "/mnt/plain|null") << "not a mount point";
    EXPECT_EQ(lines[5], "/mnt/none|null") << "missing";
    // Lines past the sixth exist only when the optional mounts were pushed, /mnt/ro first.
    if (args.size() > 6) {
        // Read-only, ext2 family.
        const std::regex roExt2("^/mnt/ro\\|/dev/loop[0-9]+\\|[0-9]+\\|[0-9]+\\|2\\|1\\|[0-9]+\\|[0-9]+$");
        EXPECT_TRUE(std::regex_search(lines[6], roExt2)) << lines[6];
    }
    if (args.size() > 7) {
        const std::regex roExt4("^/mnt/ro4\\|/dev/loop[0-9]+\\|[0-9]+\\|[0-9]+\\|2\\|2\\|");
        EXPECT_TRUE(std::regex_search(lines[7], roExt4)) << lines[7];
    }
    EXPECT_TRUE(r.syslog.empty()) << r.syslog.front();

    const testbed::RunResult one = Probe({"fsget", "/mnt/stack"});
    // The stacked mount point counts as one path found, though the table lists it twice.
    EXPECT_EQ(Lines(one.stdoutText).at(0), "rc 1") << "a stacked mount point is one path found";
    const testbed::RunResult none = Probe({"fsget", "/mnt/plain"});
    EXPECT_EQ(none.stdoutText, "rc 0\n/mnt/plain|null\n");
    // The freshly mounted 1 MiB tmpfs reports all 1048576 bytes available; a path not mounted
    // reports 0.
    EXPECT_EQ(Probe({"avail", "/mnt/a b"}).stdoutText, "1048576\n");
    EXPECT_EQ(Probe({"avail", "/mnt/none"}).stdoutText, "0\n");
    // /mnt/stack is unmounted twice for its two stacked mounts.
    Shell("umount /mnt/stack; umount /mnt/stack; umount '/mnt/a b' /mnt/ro /mnt/ro4");
}

TEST_F(InAppliance, PathEnumFiltersByPrefixAndState)
{
    ASSERT_EQ(Shell("mkdir -p /volumeUSB1/usbshare1-1 '/volume1/sp ace' && "
                    "mount -t tmpfs usb /volumeUSB1/usbshare1-1 && mount -t tmpfs sp '/volume1/sp ace'"),
              0);
    struct Case {
        const char *prefix;
        const char *flags;
        const char *expected;
    } cases[] = {
        {"/volume", "1", "rc 0\n/volume1\n/volumeUSB1/usbshare1-1\n/volume1/sp ace\n"},
        {"/volume", "2", "rc 0\n/volume2\n"},
        {"/volume", "3", "rc 0\n/volume1\n/volume2\n/volumeUSB1/usbshare1-1\n/volume1/sp ace\n"},
        {"/volume", "0", "rc 0\n/volume1\n/volume2\n/volumeUSB1/usbshare1-1\n/volume1/sp ace\n"},
        {"/volumeUSB", "0", "rc 0\n/volumeUSB1/usbshare1-1\n"},
        {"/nothing", "0", "rc 0\n"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Probe({"fsenum", c.prefix, c.flags}).stdoutText, c.expected) << c.prefix << " " << c.flags;

    // No filter: every mount point, in table order, "/" among them.
    const std::vector<std::string> all = Lines(Probe({"fsenum", "-", "0"}).stdoutText);
    EXPECT_EQ(CountMatching(all, "^/$"), 1);
    EXPECT_EQ(CountMatching(all, "^/volume1/sp ace$"), 1);
    Shell("umount /volumeUSB1/usbshare1-1 '/volume1/sp ace'");
}

// An aufs mount is not a mount point of its own for these readers. Only
// where the kernel has aufs.
TEST_F(InAppliance, AufsMountsAreSkipped)
{
    std::string fs;
    // grep's status is ignored; only whether aufs shows up in the output decides the skip.
    Shell("grep -w aufs /proc/filesystems", &fs);
    if (fs.find("aufs") == std::string::npos) GTEST_SKIP() << "the kernel has no aufs";
    std::string out;
    ASSERT_EQ(Shell("mkdir -p /tmp/aubr /volume1/au && mount -t aufs -o br=/tmp/aubr none /volume1/au", &out), 0)
        << out;
    // The aufs mount is neither counted nor described, so the path reads as null.
    EXPECT_EQ(Probe({"fsinfo", "/volume1/au"}).stdoutText, "count 0\n/volume1/au|null\n");
    EXPECT_EQ(Probe({"fsenum", "/volume1/au", "0"}).stdoutText, "rc 0\n");
    Shell("umount /volume1/au");
}

}  // namespace
