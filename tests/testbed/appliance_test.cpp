// The simulated appliance itself: what it is made of, and that nothing of it
// stays behind on the host.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "private_namespace.h"
#include "testbed_common.h"

namespace {

using testbed::Appliance;
using testbed::ApplianceConfig;

// Reads a whole file as text by streaming it, which also works for /proc files whose reported size
// is 0. A path that cannot be opened gives an empty string.
std::string Slurp(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The set is sorted and includes "." and "..". A folder that cannot be opened gives an empty set.
std::set<std::string> DirEntries(const char *path)
{
    std::set<std::string> names;
    if (DIR *d = opendir(path)) {
        while (struct dirent *e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// Returns the target of /proc/<pid>/ns/<ns>, which names the namespace, or "" when the link cannot
// be read, for instance after the process is gone. readlink does not terminate the text, so its
// length n is used, and one byte of target is left spare.
std::string NsOf(pid_t pid, const char *ns)
{
    char link[64], target[128];
    snprintf(link, sizeof link, "/proc/%d/ns/%s", static_cast<int>(pid), ns);
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n < 0) return "";
    return std::string(target, static_cast<size_t>(n));
}

// Lines of the host's mount table that look like a piece of an appliance
// and were not there before (other programs may mount meanwhile).
std::vector<std::string> ApplianceMountsOnHost(const std::string &before)
{
    // Lines already present before the appliance started are skipped, so only new mounts can
    // match.
    std::set<std::string> old;
    std::stringstream b(before);
    for (std::string line; std::getline(b, line);) old.insert(line);
    // The marks are a filesystem type, overlay mounts and the paths an appliance mounts over.
    // "/tmp/m " matches the tmpfs the teardown test mounts itself.
    static const char *const marks[] = {" testbed ",    " - overlay ",      "/volume1",  "/var/log",
                                        "/run/testbed", "/proc/sys/kernel", "/tmp/root", "/tmp/m "};
    std::vector<std::string> found;
    std::stringstream now(Slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(now, line);) {
        if (old.count(line)) continue;
        for (const char *m : marks)
            if (line.find(m) != std::string::npos) {
                found.push_back(line);
                break;
            }
    }
    return found;
}

// Live host processes whose PID namespace is the given one.
int ProcessesIn(const std::string &pidNs)
{
    int count = 0;
    for (const std::string &name : DirEntries("/proc")) {
        // Only all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A zombie has let go of everything; its reaper may be slow.
        std::string stat = Slurp("/proc/" + name + "/stat");
        // The command name is in parentheses and may itself contain ')' or spaces, so the last ')'
        // is searched for. The state letter follows it: "7 (a) b) Z ..." is seen as a zombie.
        size_t paren = stat.rfind(')');
        if (paren == std::string::npos || stat.compare(paren, 3, ") Z") == 0) continue;
        // A process counts if either its own PID namespace or the one its children get is the
        // appliance's.
        if (NsOf(atoi(name.c_str()), "pid_for_children") == pidNs || NsOf(atoi(name.c_str()), "pid") == pidNs) ++count;
    }
    return count;
}

TEST(Appliance, TeardownLeavesNothingOnTheHost)
{
    SKIP_WITHOUT_APPLIANCE();
    const std::string mountsBefore = Slurp("/proc/self/mountinfo");
    // A key of this test's own, so that nothing else on the host has it.
    const key_t key = static_cast<key_t>(0x7e570000u | (static_cast<unsigned>(getpid()) & 0xffffu));
    char keyText[16];
    snprintf(keyText, sizeof keyText, "%x", static_cast<unsigned>(key));
    ASSERT_LT(semget(key, 0, 0), 0);

    std::string pidNs;
    pid_t init = -1;
    {
        Appliance app;
        ASSERT_TRUE(app.ok()) << app.error();
        init = app.initPid();
        // The namespace init gives its children identifies the appliance's processes, and it must
        // differ from the test's own.
        pidNs = NsOf(init, "pid_for_children");
        ASSERT_FALSE(pidNs.empty());
        ASSERT_NE(pidNs, NsOf(getpid(), "pid"));
        // Leave behind what a careless run could: a background process, a
        // semaphore, files and mounts of its own.
        std::string out;
        // The shell leaves a background sleep, plus a tmpfs mounted at /tmp/m with a file in it.
        ASSERT_EQ(app.shell("sleep 1000 >/dev/null 2>&1 & mkdir -p /tmp/m && mount -t tmpfs x /tmp/m && "
                            "echo data > /tmp/m/f",
                            &out),
                  0)
            << out;
        auto r = tbtest::RunProbe(app, {"sem", "create", keyText, "+", "sem", "check", keyText});
        ASSERT_EQ(r.status, 0) << r.stderrText;
        EXPECT_LT(semget(key, 0, 0), 0) << "the appliance's semaphore is visible on the host";
        // At least two processes are expected: init and the sleep.
        EXPECT_GE(ProcessesIn(pidNs), 2);  // init and sleep
        EXPECT_EQ(ApplianceMountsOnHost(mountsBefore), std::vector<std::string>{}) << "mounts leaked to the host";
    }
    // After teardown, signal 0 to the old init fails with ESRCH: no such process exists any more.
    EXPECT_EQ(kill(init, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(ProcessesIn(pidNs), 0);
    EXPECT_EQ(ApplianceMountsOnHost(mountsBefore), std::vector<std::string>{});
    // The root seen through the old init's /proc entry, including its /volume1, must be gone.
    EXPECT_EQ(access(("/proc/" + std::to_string(init) + "/root/volume1").c_str(), F_OK), -1);
    EXPECT_LT(semget(key, 0, 0), 0);
}

TEST(Appliance, AnApplianceEndsWithTheProgramThatOwnsIt)
{
    SKIP_WITHOUT_APPLIANCE();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t owner = fork();
    ASSERT_GE(owner, 0);
    // The child owns the appliance, sends its init PID through the pipe, and then waits in pause
    // until SIGKILL. No destructor ever runs.
    if (owner == 0) {
        close(fds[0]);
        Appliance app;
        // If setup or the shell fails, -1 is sent, and the parent's ASSERT_GT stops the test.
        pid_t init = app.ok() && app.shell("sleep 1000 >/dev/null 2>&1 &") == 0 ? app.initPid() : -1;
        if (write(fds[1], &init, sizeof init) != sizeof init) _exit(1);
        for (;;) pause();  // killed without any clean-up
    }
    close(fds[1]);
    pid_t init = -1;
    // This read blocks until the child has written the PID.
    ASSERT_EQ(read(fds[0], &init, sizeof init), static_cast<ssize_t>(sizeof init));
    close(fds[0]);
    ASSERT_GT(init, 0);
    std::string pidNs = NsOf(init, "pid_for_children");
    ASSERT_FALSE(pidNs.empty());
    EXPECT_GE(ProcessesIn(pidNs), 2);
    kill(owner, SIGKILL);
    waitpid(owner, nullptr, 0);
    int left = -1;
    // The parent polls up to 100 times, 50 ms apart (5 s in total), for the appliance's processes
    // to disappear after the owner is killed.
    for (int i = 0; i < 100 && left != 0; ++i) {
        left = ProcessesIn(pidNs);
        if (left) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(left, 0);
}

TEST(Appliance, AFailedSetUpIsReportedAndLeavesNothing)
{
    SKIP_WITHOUT_APPLIANCE();
    const std::string mountsBefore = Slurp("/proc/self/mountinfo");
    ApplianceConfig cfg;
    // 16ull << 20 is 16 MiB. The relative name "volume2" is what must make setup fail.
    cfg.volumes = {{"/volume1", 16ull << 20}, {"volume2", 16ull << 20}};
    Appliance app(cfg);
    EXPECT_FALSE(app.ok());
    EXPECT_NE(app.error().find("volume2"), std::string::npos) << app.error();
    // A failed appliance refuses further use: shell returns -1 and run reports an error.
    EXPECT_EQ(app.shell("true"), -1);
    EXPECT_FALSE(app.run(testbed::RunOptions{}).error.empty());
    EXPECT_EQ(ApplianceMountsOnHost(mountsBefore), std::vector<std::string>{});
}

TEST(Appliance, AppliancesAreIsolatedFromEachOther)
{
    SKIP_WITHOUT_APPLIANCE();
    Appliance a, b;
    ASSERT_TRUE(a.ok()) << a.error();
    ASSERT_TRUE(b.ok()) << b.error();
    // The check exits 0 in appliance a, where the semaphore was created, and 1 in b.
    ASSERT_EQ(tbtest::RunProbe(a, {"sem", "create", "46928957"}).status, 0);
    EXPECT_EQ(tbtest::RunProbe(a, {"sem", "check", "46928957"}).status, 0);
    EXPECT_EQ(tbtest::RunProbe(b, {"sem", "check", "46928957"}).status, 1);
    ASSERT_TRUE(a.writeFile("/tmp/only-in-a", "a"));
    EXPECT_TRUE(a.exists("/tmp/only-in-a"));
    EXPECT_FALSE(b.exists("/tmp/only-in-a"));
}

TEST(Appliance, ManyAppliancesAreQuickToBuildAndDestroy)
{
    SKIP_WITHOUT_APPLIANCE();
    const int rounds = 5;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < rounds; ++i) {
        Appliance app;
        ASSERT_TRUE(app.ok()) << app.error();
        ASSERT_EQ(app.shell("true"), 0);
    }
    // This is the average over the 5 rounds, and each round must take under 2000 ms.
    auto each = (std::chrono::steady_clock::now() - start) / rounds;
    EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(each).count(), 2000);
}

TEST(Appliance, FilesWrittenOnEitherSideAreSeenOnTheOther)
{
    SKIP_WITHOUT_APPLIANCE();
    ApplianceConfig cfg;
    cfg.orvainfo = "unique=\"orva_powerpc_x10\"\n";
    cfg.version = "majorversion=\"5\"\nbuildnumber=\"1234\"\n";
    Appliance app(cfg);
    ASSERT_TRUE(app.ok()) << app.error();

    std::string out;
    // orvainfo and version from the config appear, in that order, as the two files under
    // /etc.defaults.
    ASSERT_EQ(app.shell("cat /etc.defaults/orvainfo.conf /etc.defaults/VERSION", &out), 0);
    EXPECT_EQ(out, cfg.orvainfo + cfg.version);

    // writeFile creates the missing folders along the way and applies mode 0600. hostPath gives
    // the host's view of the same file.
    ASSERT_TRUE(app.writeFile("/volume1/upd@te/deep/dir/file", "line\n", 0600));
    ASSERT_EQ(app.shell("stat -c %a /volume1/upd@te/deep/dir/file && cat /volume1/upd@te/deep/dir/file", &out), 0);
    EXPECT_EQ(out, "600\nline\n");
    EXPECT_EQ(Slurp(app.hostPath("/volume1/upd@te/deep/dir/file")), "line\n");

    ASSERT_EQ(app.shell("printf 'from inside' > /var/log/x.log && ln -s /etc.defaults/VERSION /tmp/abs-link"), 0);
    EXPECT_EQ(app.readFile("/var/log/x.log"), "from inside");
    // Absolute links resolve inside the appliance, not on the host.
    EXPECT_EQ(app.readFile("/tmp/abs-link"), cfg.version);
    EXPECT_FALSE(app.readFile("/tmp/missing").has_value());

    // Writes to the host's own files stay in the appliance.
    ASSERT_EQ(app.shell("echo changed > /etc/testbed-marker && echo more >> /etc/hostname"), 0);
    // The file created inside under /etc does not appear on the host, and the host's /etc/hostname
    // keeps its content.
    EXPECT_EQ(access("/etc/testbed-marker", F_OK), -1);
    EXPECT_EQ(app.readFile("/etc/testbed-marker"), "changed\n");
    EXPECT_EQ(Slurp("/etc/hostname").find("more"), std::string::npos);

    ASSERT_TRUE(app.mkdirs("/volume1/a/b/c"));
    ASSERT_TRUE(app.writeFile("/volume1/a/b/c/f", "x"));
    // remove deletes the whole tree under /volume1/a but leaves /volume1 itself.
    EXPECT_TRUE(app.remove("/volume1/a"));
    EXPECT_FALSE(app.exists("/volume1/a"));
    EXPECT_TRUE(app.exists("/volume1"));
}

TEST(Appliance, CopyInBringsAHostTree)
{
    SKIP_WITHOUT_APPLIANCE();
    // The optional lets the source folder be destroyed mid-test with reset. copied is asserted
    // only after that, so every later check reads the copy alone.
    std::optional<testbed::TempDir> dir(std::in_place, "testbed-copy");
    ASSERT_FALSE(dir->path().empty());
    const std::string d = dir->path();
    ASSERT_EQ(mkdir((d + "/packages").c_str(), 0755), 0);
    std::ofstream(d + "/VERSION") << "buildnumber=\"42\"\n";
    std::ofstream(d + "/packages/a.spk") << "pkg";
    ASSERT_EQ(chmod((d + "/VERSION").c_str(), 0640), 0);
    ASSERT_EQ(symlink("packages/a.spk", (d + "/link").c_str()), 0);

    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    bool copied = app.copyIn(d, app.updateDir());
    // The copy stands on its own once the source is gone.
    dir.reset();
    ASSERT_FALSE(testbed::Exists(d));
    ASSERT_TRUE(copied);
    std::string out;
    ASSERT_EQ(
        app.shell("cd /volume1/upd@te && stat -c '%a %n' VERSION && cat VERSION packages/a.spk && readlink link", &out),
        0);
    // The expected output shows mode 640 kept and the relative link text kept. cat prints "pkg"
    // with no newline, so the readlink output follows it directly.
    EXPECT_EQ(out, "640 VERSION\nbuildnumber=\"42\"\npkgpackages/a.spk\n");
}

TEST(Appliance, VolumesHaveTheirSizeAndMode)
{
    SKIP_WITHOUT_APPLIANCE();
    ApplianceConfig cfg;
    // Sizes are 64, 16 and 8 MiB, and the third field, true, makes /volume2 read-only.
    cfg.volumes = {{"/volume1", 64ull << 20}, {"/volume2", 16ull << 20, true}, {"/volumeUSB1/usbshare", 8ull << 20}};
    cfg.tmpBytes = 32ull << 20;
    cfg.varLogBytes = 4ull << 20;
    Appliance app(cfg);
    ASSERT_TRUE(app.ok()) << app.error();
    struct Expect {
        const char *path;
        uint64_t bytes;
        bool readOnly;
    } expects[] = {{"/volume1", 64ull << 20, false},
                   {"/volume2", 16ull << 20, true},
                   {"/volumeUSB1/usbshare", 8ull << 20, false},
                   {"/tmp", 32ull << 20, false},
                   {"/var/log", 4ull << 20, false}};
    for (const Expect &e : expects) {
        struct statvfs sv;
        ASSERT_EQ(statvfs(app.hostPath(e.path).c_str(), &sv), 0) << e.path;
        // Block count times fragment size must equal the configured size exactly.
        EXPECT_EQ(static_cast<uint64_t>(sv.f_blocks) * sv.f_frsize, e.bytes) << e.path;
        EXPECT_EQ((sv.f_flag & ST_RDONLY) != 0, e.readOnly) << e.path;
    }
    std::string out;
    EXPECT_NE(app.shell("touch /volume2/x", &out), 0);
    EXPECT_EQ(app.shell("touch /volumeUSB1/usbshare/x"), 0);
    EXPECT_TRUE(app.exists("/volume1/upd@te"));
    // A volume fills up at its size.
    EXPECT_NE(app.shell("dd if=/dev/zero of=/volume1/big bs=1M count=65 2>/dev/null"), 0);
}

TEST(Appliance, InitrdMarksAnInstalledSystem)
{
    SKIP_WITHOUT_APPLIANCE();
    for (bool initrd : {true, false}) {
        ApplianceConfig cfg;
        cfg.initrd = initrd;
        Appliance app(cfg);
        ASSERT_TRUE(app.ok()) << app.error();
        EXPECT_EQ(app.exists("/initrd"), initrd);
        // test -e exits 1 when /initrd is absent.
        EXPECT_EQ(app.shell("test -e /initrd"), initrd ? 0 : 1);
    }
}

TEST(Appliance, ProcEntriesAreControlledAndTheRestIsReal)
{
    SKIP_WITHOUT_APPLIANCE();
    struct Case {
        const char *name;
        std::optional<std::string> dynModule, installFlag, mtd, cmdline;
    } cases[] = {
        {"defaults", "0", std::nullopt, std::nullopt, std::nullopt},
        {"all set", "1", "0", "dev:    size   erasesize  name\nmtd0: 00040000 00010000 \"RedBoot\"\n",
         "root=/dev/md0 console=ttyS0,115200"},
        {"none", std::nullopt, std::nullopt, std::nullopt, "quiet"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ApplianceConfig cfg;
        cfg.dynModule = c.dynModule;
        cfg.installFlag = c.installFlag;
        cfg.procMtd = c.mtd;
        cfg.procCmdline = c.cmdline;
        Appliance app(cfg);
        ASSERT_TRUE(app.ok()) << app.error();
        struct Entry {
            const char *path;
            // A reference into the current case, valid for this loop iteration only.
            const std::optional<std::string> &want;
        } entries[] = {{"/proc/sys/kernel/orva_dyn_module", c.dynModule},
                       {"/proc/sys/kernel/orva_install_flag", c.installFlag},
                       {"/proc/mtd", c.mtd}};
        for (const Entry &e : entries) {
            std::string out;
            int st = app.shell(std::string("cat ") + e.path + " 2>/dev/null", &out);
            if (e.want) {
                EXPECT_EQ(st, 0) << e.path;
                EXPECT_EQ(out, *e.want) << e.path;
                EXPECT_EQ(app.readFile(e.path), *e.want) << e.path;
            } else {
                EXPECT_NE(st, 0) << e.path << " exists: " << out;
            }
        }
        std::string out;
        ASSERT_EQ(app.shell("cat /proc/cmdline", &out), 0);
        EXPECT_EQ(out, c.cmdline ? *c.cmdline : Slurp("/proc/cmdline"));

        // The real kernel behind the rest, with the appliance's own processes.
        ASSERT_EQ(app.shell("cat /proc/sys/kernel/ostype /proc/1/comm && readlink /proc/self/ns/pid && "
                            "grep -c ' /volume1 ' /proc/mounts && test -r /proc/self/mountinfo && "
                            "test -d /proc/sys/net",
                            &out),
                  0)
            << out;
        // The grep and test commands print only the count, so the expected output reads: "Linux",
        // init's command name, the shell's PID namespace equal to init's, and a single /volume1
        // line in /proc/mounts.
        EXPECT_EQ(out, "Linux\nappliance-init\n" + NsOf(app.initPid(), "pid") + "\n1\n");

        // The appliance's writes reach the controlled files.
        if (c.installFlag) {
            ASSERT_EQ(app.shell("printf 1 > /proc/sys/kernel/orva_install_flag"), 0);
            EXPECT_EQ(app.readFile("/proc/sys/kernel/orva_install_flag"), "1");
        }
        // The test relies on this write succeeding even in "none", where the entry started absent;
        // afterwards it reads back as "2" inside.
        ASSERT_TRUE(app.writeFile("/proc/sys/kernel/orva_dyn_module", "2"));
        ASSERT_EQ(app.shell("cat /proc/sys/kernel/orva_dyn_module", &out), 0);
        EXPECT_EQ(out, "2");
    }
}

TEST(Appliance, TheInstallCountKeepsEveryWrite)
{
    SKIP_WITHOUT_APPLIANCE();
    ApplianceConfig cfg;
    cfg.installFlagCounter = true;
    Appliance app(cfg);
    ASSERT_TRUE(app.ok()) << app.error();
    // installFlagWrites joins every value written, in order, and starts empty.
    EXPECT_EQ(app.installFlagWrites(), "");
    const char *flag = "/proc/sys/kernel/orva_install_flag";
    ASSERT_EQ(app.shell(std::string("printf 1 > ") + flag + " && printf 1 > " + flag), 0);
    EXPECT_EQ(app.installFlagWrites(), "11");
    // Opened read-write, as the boot partition lock does.
    ASSERT_EQ(app.shell(std::string("exec 3<>") + flag + " && printf 0 >&3"), 0);
    EXPECT_EQ(app.installFlagWrites(), "110");
}

TEST(Appliance, BindBringsHostFilesAndDevices)
{
    SKIP_WITHOUT_APPLIANCE();
    char file[] = "/tmp/testbed-bind-XXXXXX";
    int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "flash!", 6), 6);
    close(fd);
    {
        Appliance app;
        ASSERT_TRUE(app.ok()) << app.error();
        ASSERT_TRUE(app.bind(file, "/dev/mtd0"));
        ASSERT_TRUE(app.bind("/dev/zero", "/dev/sda1"));
        ASSERT_TRUE(app.bind("/usr/share/doc", "/mnt/host-doc"));
        std::string out;
        ASSERT_EQ(app.shell("cat /dev/mtd0 && printf FL | dd of=/dev/mtd0 conv=notrunc 2>/dev/null && "
                            "head -c 4 /dev/sda1 | od -An -tx1 && test -d /mnt/host-doc/coreutils",
                            &out),
                  0)
            << out;
        // cat prints "flash!" with no newline. od then prints four zero bytes read from the bound
        // /dev/zero.
        EXPECT_EQ(out, "flash! 00 00 00 00\n");
        // With conv=notrunc, "FL" overwrites the first two bytes of the bound host file and keeps
        // the rest.
        EXPECT_EQ(Slurp(file), "FLash!");
        EXPECT_FALSE(app.bind("/nonexistent/host/file", "/dev/mtd1"));
    }
    // After teardown, the host file keeps the change, and no /dev/mtd0 or /dev/sda1 appears on the
    // host.
    EXPECT_EQ(Slurp(file), "FLash!");
    unlink(file);
    EXPECT_EQ(access("/dev/mtd0", F_OK), -1);
    EXPECT_EQ(access("/dev/sda1", F_OK), -1);
}

// The loop device a file is attached to, from the host's sysfs ("" if none).
std::string LoopDeviceOf(const std::string &backing)
{
    for (const std::string &name : DirEntries("/sys/block")) {
        if (name.rfind("loop", 0) != 0) continue;
        std::string b = Slurp("/sys/block/" + name + "/loop/backing_file");
        if (!b.empty() && b.find(backing) != std::string::npos) return name;
    }
    return "";
}

TEST(Appliance, LoopMountOfAnExt2ImageWorksAndIsReleased)
{
    SKIP_WITHOUT_APPLIANCE();
    if (access("/sbin/mke2fs", X_OK) != 0) GTEST_SKIP() << "no mke2fs";
    std::string loop;
    // Other appliances may loop-mount images at the same time: a name of our own.
    const std::string image = "/volume1/testbed-" + std::to_string(getpid()) + ".img";
    {
        Appliance app;
        ASSERT_TRUE(app.ok()) << app.error();
        std::string out;
        ASSERT_EQ(app.shell("dd if=/dev/zero of=" + image +
                                " bs=1M count=4 2>/dev/null && "
                                "/sbin/mke2fs -q -F -t ext2 " +
                                image +
                                " && mkdir -p /tmp/bootmnt && "
                                "mount -o loop " +
                                image +
                                " /tmp/bootmnt && echo kernel > /tmp/bootmnt/zImage && "
                                "sync && grep -c ' /tmp/bootmnt ext2 ' /proc/mounts && cat /tmp/bootmnt/zImage",
                            &out),
                  0)
            << out;
        EXPECT_EQ(out, "1\nkernel\n");
        loop = LoopDeviceOf(image);
        EXPECT_FALSE(loop.empty());
    }
    // The mount went with the namespace, and with it the loop device.
    bool released = false;
    // The loop is polled up to 60 times, 50 ms apart. A loop name that was never found counts as
    // released.
    for (int i = 0; i < 60 && !released; ++i) {
        released = loop.empty() || Slurp("/sys/block/" + loop + "/loop/backing_file").empty();
        if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(released) << loop << " still attached";
}

TEST(Appliance, StandInsAndProgramsAreInstalled)
{
    SKIP_WITHOUT_APPLIANCE();
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    for (const testbed::StandIn &s : testbed::StandInTools()) {
        std::string built = testbed::BinDir() + "/" + s.built;
        if (access(built.c_str(), X_OK) != 0) continue;
        EXPECT_EQ(app.readFile(s.appliancePath), Slurp(built)) << s.appliancePath;
    }
    ASSERT_TRUE(app.installProgram(tbtest::ProbeHost(), "/usr/orva/bin/probe"));
    std::string out;
    ASSERT_EQ(app.shell("/usr/orva/bin/probe args", &out), 0) << out;
    // The probe prints each argument and then its working directory, which is "/".
    EXPECT_EQ(out, "arg /usr/orva/bin/probe\narg args\ncwd /\n");
    // Replacing a program of the host's root is possible, and stays inside.
    ASSERT_TRUE(app.installProgram(tbtest::ProbeHost(), "/bin/sync"));
    // Given "exit 9", the probe installed as /bin/sync exits with status 9, which echo prints.
    ASSERT_EQ(app.shell("/bin/sync exit 9; echo $?", &out), 0);
    EXPECT_EQ(out, "9\n");
}

}  // namespace
