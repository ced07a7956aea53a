// The driver's command line, stage sequence and exit statuses, with the real
// program in the simulated appliance.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/private_namespace.h"
#include "testbed/fixture/run_checks.h"

namespace {

using testbed::Appliance;
using testbed::ApplianceConfig;
using testbed::Describe;
using testbed::LoggedExactly;
using testbed::ProgressTexts;
using testbed::RunOptions;
using testbed::RunResult;

constexpr const char kUsage0[] =
    "updater [-h] [[-g][-v vol][-x]] [[-c rootfs_ready|volume_ready|share_ready][-t upgrade|migrate|restore][-p version file]] [-d vol]\n";

std::string Record(char letter, int value) { return std::string(1, letter) + ":" + std::to_string(value) + ":      "; }

// The progress file after a finished run: the record is written over the
// longer "C:100:      " of the post-update actions, whose last two blanks
// stay behind it.
std::string Finished(char letter) { return std::string(1, letter) + ":0:        "; }

// Lines of the update log without their time stamps.
std::vector<std::string> LogMessages(const std::string &log)
{
    std::vector<std::string> out;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        const size_t tab = line.find('\t');
        out.push_back(tab == std::string::npos ? line : line.substr(tab + 1));
        start = end + 1;
    }
    return out;
}

class Driver : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string why = testbed::Unsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }

    // An appliance whose update directory makes a run that skips the
    // flash stage and (with -g) everything that needs a real package.
    std::unique_ptr<Appliance> Make(ApplianceConfig cfg = {})
    {
        auto a = std::make_unique<Appliance>(std::move(cfg));
        EXPECT_TRUE(a->ok()) << a->error();
        return a;
    }
};

TEST_F(Driver, HelpPrintsUsageAfterTheStartRecords)
{
    auto a = Make();
    RunOptions o;
    o.args = {"-h"};
    RunResult r = a->run(o);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.progress, std::vector<std::string>{Record('A', 0)});
    EXPECT_EQ(LogMessages(*a->readFile("/var/log/orvaupdate.log")), std::vector<std::string>{"Start of the update..."});
    // Banner line, then the eight usage lines.
    const size_t firstEnd = r.stdoutText.find('\n');
    ASSERT_NE(firstEnd, std::string::npos);
    EXPECT_NE(r.stdoutText.find("2014"), std::string::npos);
    EXPECT_EQ(r.stdoutText.substr(firstEnd + 1),
              std::string(kUsage0) + " -g: for group update\n" + " -c: Do configuration upgrade, give bootup event\n" +
                  " -t: Do configuration upgrade, give upgrade type\n" + " -p: version file path for '-c' option \n" +
                  " -v: specify an avaible volume for upgrade task.\n" +
                  " -x: decompress hda1.tgz to OrvaUpgrade.tar, default to mv hda1.tgz to OrvaUpgrade.tar.gz\n" +
                  " -d: specify an upd@ter path and check version of system on disk.\n");
    EXPECT_TRUE(LoggedExactly(r, "Start of the updater...")) << Describe(r);
}

TEST_F(Driver, RejectedCommandLines)
{
    auto a = Make();
    const std::vector<std::vector<std::string>> lines = {
        {"-c", "rootfs_ready"}, {"-t", "upgrade"}, {"-p", "x"}, {"-q"}, {"-v"}, {"-g", "-d"},
    };
    for (const auto &args : lines) {
        RunOptions o;
        o.args = args;
        RunResult r = a->run(o);
        EXPECT_EQ(r.status, 255) << args[0] << "\n" << Describe(r);
        EXPECT_EQ(r.finalProgress, Record('A', -21)) << args[0];
        EXPECT_EQ(ProgressTexts(r.progress), (std::vector<std::string>{"A:0", "A:-21"})) << args[0];
        EXPECT_TRUE(LoggedExactly(r, "updater: invalid option [?]")) << Describe(r);
        // A bad command line is not a failed update: no failure line.
        EXPECT_EQ(a->readFile("/var/log/orvaupdate.log")->find("Failed"), std::string::npos);
    }
}

// -g with "noflashupdate": no analysis, no flash stage, no staging: the
// shortest run that reaches the end.
class GroupRun : public Driver {
protected:
    void Prepare(Appliance &a, const std::string &dir)
    {
        ASSERT_TRUE(a.writeFile(dir + "/noflashupdate", ""));
        ASSERT_TRUE(a.writeFile(dir + "/b@ckup/mtd0.bin", "old"));
    }
};

TEST_F(GroupRun, SkipsFlashAndFinishes)
{
    auto a = Make();
    Prepare(*a, a->updateDir());
    RunOptions o;
    o.args = {"-g"};
    RunResult r = a->run(o);
    ASSERT_EQ(r.status, 0) << Describe(r);
    // No flash records at all; the post-update actions end with C 100, and
    // the finished record is written twice.
    EXPECT_EQ(ProgressTexts(r.progress), (std::vector<std::string>{"A:0", "C:0", "C:100", "R:0", "R:0"}))
        << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "==== Finish updater post-action ====")) << Describe(r);
    EXPECT_EQ(r.finalProgress, Finished('R'));
    EXPECT_TRUE(LoggedExactly(r, "==== Skip flash update ====")) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Congratulations!! The update has been completed!!")) << Describe(r);
    EXPECT_EQ(
        LogMessages(*a->readFile("/var/log/orvaupdate.log")),
        (std::vector<std::string>{"Start of the update...", "Congratulations!! The update has been completed!!"}));
    EXPECT_FALSE(a->exists(a->updateDir() + "/b@ckup"));
}

// A termination request before the flash stage: the run stops before
// anything is changed, says so, and ends through its failure path with the
// staging's status under the start's letter.
TEST_F(GroupRun, TerminationBeforeTheFlashStageStopsTheRun)
{
    auto a = Make();
    Prepare(*a, a->updateDir());
    pid_t signalled = 0;
    RunResult r = testbed::RunSignalledAt(*a, {"-g"}, 120, "A:0:", SIGINT, &signalled);
    ASSERT_GT(signalled, 0) << Describe(r);
    EXPECT_EQ(r.status, 26) << Describe(r);
    EXPECT_EQ(ProgressTexts(r.progress), (std::vector<std::string>{"A:0", "A:-26"})) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "terminated by signal 2: the update is stopped")) << Describe(r);
    EXPECT_FALSE(LoggedExactly(r, "==== Skip flash update ====")) << Describe(r);
    EXPECT_EQ(LogMessages(*a->readFile("/var/log/orvaupdate.log")),
              (std::vector<std::string>{"Start of the update...",
                                        "The update was stopped before any change: nothing was changed.",
                                        "Failed to accomplish the update! (errno = 26)"}));
}

// Every program the updater starts gets the signal mask and the ignored
// signals the updater was started with, not the termination signals it
// holds for itself: here the settings reader it starts without a shell,
// which records what it found.
TEST_F(GroupRun, ToolsStartWithTheSignalStateTheUpdaterWasStartedWith)
{
    auto a = Make();
    Prepare(*a, a->updateDir());
    ASSERT_TRUE(a->writeFile("/tmp/get_key_value.signals", ""));
    a->shell("/bin/get_key_value /etc.defaults/orvainfo.conf unique");  // its answer does not matter
    const std::string started = a->readFile("/tmp/get_key_value.signals").value_or("");
    ASSERT_NE(started, "");
    ASSERT_TRUE(a->writeFile("/tmp/get_key_value.signals", ""));
    RunOptions o;
    o.args = {"-g"};
    const RunResult r = a->run(o);
    ASSERT_EQ(r.status, 0) << Describe(r);
    const std::string seen = a->readFile("/tmp/get_key_value.signals").value_or("");
    ASSERT_NE(seen, "") << "the settings reader was not started";
    for (size_t at = 0; at < seen.size(); at += started.size())
        EXPECT_EQ(seen.substr(at, started.size()), started) << seen;
}

TEST_F(GroupRun, FinalLetterSWithDashS)
{
    auto a = Make();
    Prepare(*a, a->updateDir());
    RunOptions o;
    o.args = {"-g", "-s"};
    RunResult r = a->run(o);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_EQ(r.finalProgress, Finished('S'));
}

// Started by a bare name, the update directory is upd@te on the volume; a
// volume path of 31 characters, the most the program keeps, is taken whole.
TEST_F(GroupRun, BareNameUsesVolumeOf31)
{
    const std::string volume31 = "/volumeUSB1/usbshare1-1/abcdefg";
    ASSERT_EQ(volume31.size(), 31u);
    auto a = Make();
    Prepare(*a, volume31 + "/upd@te");
    ASSERT_TRUE(a->installProgram(testbed::DefaultUpdaterBinary(), "/usr/local/sbin/updater"));
    RunOptions o;
    o.argv0 = "updater";
    o.execPath = "/usr/local/sbin/updater";
    o.args = {"-g", "-v", volume31};
    RunResult r = a->run(o);
    ASSERT_EQ(r.status, 0) << Describe(r);
    EXPECT_FALSE(a->exists(volume31 + "/upd@te/b@ckup"));
}

// A longer volume path is a bad command line, with every option that takes
// one: cut to 31 characters it would name another folder (here the mount
// point's parent, which holds an update directory of its own) and the run
// would work there.
TEST_F(GroupRun, VolumePathLongerThan31IsRefused)
{
    const std::string cut = "/volumeUSB1/usbshare1-1/abcdefg";
    auto a = Make();
    Prepare(*a, cut + "/upd@te");
    ASSERT_TRUE(a->installProgram(testbed::DefaultUpdaterBinary(), "/usr/local/sbin/updater"));
    for (const std::string &tail : {std::string("h"), std::string("hi"), std::string("hijklmnop")}) {
        for (const char *option : {"-v", "-r", "-d"}) {
            const std::string volume = cut + tail;
            SCOPED_TRACE(std::string(option) + " " + volume);
            RunOptions o;
            o.argv0 = "updater";
            o.execPath = "/usr/local/sbin/updater";
            o.args = {"-g", option, volume};
            RunResult r = a->run(o);
            EXPECT_EQ(r.status, 255) << Describe(r);
            EXPECT_EQ(ProgressTexts(r.progress), (std::vector<std::string>{"A:0", "A:-21"})) << Describe(r);
            EXPECT_TRUE(LoggedExactly(r, "updater: volume path longer than 31 characters [" + volume + "]"))
                << Describe(r);
            // Nothing was done in the folder the cut path names.
            EXPECT_TRUE(a->exists(cut + "/upd@te/b@ckup/mtd0.bin"));
        }
    }
}

TEST_F(Driver, UpdateDirectoryThatCannotBeEntered)
{
    auto a = Make();
    ASSERT_TRUE(a->installProgram(testbed::DefaultUpdaterBinary(), "/usr/local/sbin/updater"));
    RunOptions o;
    o.argv0 = "updater";
    o.execPath = "/usr/local/sbin/updater";
    o.args = {"-g", "-v", "/volume9"};
    RunResult r = a->run(o);
    EXPECT_EQ(r.status, 3) << Describe(r);
    EXPECT_EQ(r.finalProgress, Record('A', -3));
    EXPECT_TRUE(LoggedExactly(r, "fail to chdir, errno = 2, No such file or directory")) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Failed to accomplish the update! (errno = 3)")) << Describe(r);
    EXPECT_EQ(LogMessages(*a->readFile("/var/log/orvaupdate.log")).back(),
              "Failed to accomplish the update! (errno = 3)");
}

TEST_F(Driver, ProgramPathLongerThanTheUpdateDirectoryBuffer)
{
    auto a = Make();
    std::string dir = "/volume1";
    while (dir.size() < 300) dir += "/abcdefghijklmnopqrstuvwxyz";
    ASSERT_TRUE(a->mkdirs(dir));
    RunOptions o;
    o.argv0 = dir + "/updater";
    o.args = {"-g"};
    RunResult r = a->run(o);
    EXPECT_EQ(r.status, 3) << Describe(r);
    EXPECT_EQ(r.finalProgress, Record('A', -3));
}

TEST_F(Driver, UpdateLogTruncationBoundary)
{
    for (size_t size : {size_t{10000}, size_t{10001}}) {
        auto a = Make();
        ASSERT_TRUE(a->writeFile("/var/log/orvaupdate.log", std::string(size - 1, 'x') + "\n"));
        RunOptions o;
        o.args = {"-h"};
        RunResult r = a->run(o);
        ASSERT_EQ(r.status, 0) << Describe(r);
        const std::string log = *a->readFile("/var/log/orvaupdate.log");
        if (size == 10000) {
            EXPECT_EQ(log.substr(0, 10000), std::string(9999, 'x') + "\n");
            EXPECT_EQ(LogMessages(log.substr(10000)), std::vector<std::string>{"Start of the update..."});
        } else {
            EXPECT_EQ(LogMessages(log), std::vector<std::string>{"Start of the update..."});
        }
    }
}

// The MTD driver buffer's system call: a kernel without it (ENOSYS) is as
// good as one whose call succeeds; any other error fails the run with 23.
TEST_F(GroupRun, MtdDriverBufferRelease)
{
    struct Case {
        int err;
        int status;
    };
    for (Case c : {Case{ENOSYS, 0}, Case{0, 0}, Case{EPERM, 23}, Case{ENOMEM, 23}}) {
        ApplianceConfig cfg;
        cfg.syscall405Errno = c.err;
        auto a = Make(cfg);
        Prepare(*a, a->updateDir());
        RunOptions o;
        o.args = {"-g"};
        RunResult r = a->run(o);
        ASSERT_EQ(r.status, c.status) << c.err << "\n" << Describe(r);
        const auto message = a->readFile("/tmp/update.message");
        if (c.status == 0) {
            EXPECT_EQ(r.finalProgress, Finished('R'));
            EXPECT_FALSE(message.has_value());
            continue;
        }
        EXPECT_EQ(r.finalProgress, Record('R', -23));
        ASSERT_TRUE(message.has_value());
        EXPECT_EQ(*message, "extramsg=\"Please reboot the system and upgrade immediately.\"\n");
        const std::string text =
            std::string("fail to malloc mtd driver buffer, error = ") + std::to_string(c.err) + ", " + strerror(c.err);
        EXPECT_TRUE(LoggedExactly(r, text)) << Describe(r);
        EXPECT_EQ(LogMessages(*a->readFile("/var/log/orvaupdate.log")).back(),
                  "Failed to accomplish the update! (errno = 23)");
    }
}

// In network-install mode the appliance's NCQ script runs first; its
// failure changes nothing.
TEST_F(GroupRun, NetworkInstallRunsTheNcqScript)
{
    for (int scriptStatus : {0, 1}) {
        ApplianceConfig cfg;
        cfg.initrd = false;
        auto a = Make(cfg);
        Prepare(*a, a->updateDir());
        ASSERT_TRUE(a->writeFile("/usr/orva/etc/rc.d/J30DisableNCQ.sh",
                                 "#!/bin/sh\necho ran > /tmp/ncq\nexit " + std::to_string(scriptStatus) + "\n", 0755));
        RunOptions o;
        o.args = {"-g"};
        RunResult r = a->run(o);
        ASSERT_EQ(r.status, 0) << Describe(r);
        EXPECT_EQ(a->readFile("/tmp/ncq").value_or(""), "ran\n");
        EXPECT_EQ(LoggedExactly(r, "Disable NCQ done"), scriptStatus == 0) << Describe(r);
    }
}

TEST_F(GroupRun, CheckOnlyOutsideNetworkInstallIsRefused)
{
    auto a = Make();
    RunOptions o;
    o.args = {"-d", "/volume1/upd@te"};
    RunResult r = a->run(o);
    EXPECT_EQ(r.status, 255) << Describe(r);
    EXPECT_TRUE(LoggedExactly(r, "Bad parameters: is network install: 0")) << Describe(r);
    // Only the start record: the check-only mode writes no progress.
    EXPECT_EQ(r.progress, std::vector<std::string>{Record('A', 0)});
}

}  // namespace
