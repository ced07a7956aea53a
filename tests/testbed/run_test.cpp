// Runs inside the appliance: what the fixture records of a program's run
// (exit, output, progress records, syslog lines) and what it controls
// (system call 405, the timeout).
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "testbed_common.h"

namespace {

using tbtest::RunProbe;
using testbed::Appliance;
using testbed::ApplianceConfig;
using testbed::RunOptions;
using testbed::RunResult;

// Builds a progress record the way the probe writes it: letter, value, two colons and six spaces
// of filler. For example, Record('P', 7) gives "P:7:" followed by six spaces, and the tests
// compare against that exact string.
std::string Record(char letter, int value)
{
    // 32 bytes hold the letter, two colons, any int (at most 11 characters), the six spaces and
    // the terminator.
    char buf[32];
    snprintf(buf, sizeof buf, "%c:%d:      ", letter, value);
    return buf;
}

// Each test gets a fresh appliance, so no syslog lines, progress records or files carry over
// between tests; SetUp skips when no appliance can be simulated.
class Run : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_APPLIANCE();
        app_ = std::make_unique<Appliance>();
        ASSERT_TRUE(app_->ok()) << app_->error();
    }
    std::unique_ptr<Appliance> app_;
};

// The probe is executed from execPath while argv[0] stays the bare name, as the first "arg
// updater" line shows; the probe echoes its arguments and working directory, then exits with the
// requested status.
TEST_F(Run, ExitStatusOutputArgumentsAndWorkingDirectory)
{
    RunOptions o;
    o.argv0 = "updater";  // started by a bare name
    o.execPath = tbtest::kProbe;
    o.updaterBinary = tbtest::ProbeHost();
    o.cwd = "/volume1/upd@te";
    o.args = {"args", "+", "exit", "3"};
    RunResult r = app_->run(o);
    EXPECT_TRUE(r.error.empty()) << r.error;
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.stdoutText, "arg updater\narg args\narg +\narg exit\narg 3\ncwd /volume1/upd@te\n");
    EXPECT_EQ(r.stderrText, "");

    // An unknown probe command gives status 99, no stdout and the complaint on stderr.
    r = RunProbe(*app_, {"no-such-command"});
    EXPECT_EQ(r.status, 99);
    EXPECT_EQ(r.stdoutText, "");
    EXPECT_EQ(r.stderrText, "testbed_probe: bad command no-such-command\n");

    // A working directory that does not exist fails the run before the probe starts, and stderr
    // names the path.
    o.cwd = "/volume1/missing";
    r = app_->run(o);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.stderrText.find("/volume1/missing"), std::string::npos);
}

TEST_F(Run, AnAttachedShellGivesItsStatus) { EXPECT_EQ(app_->shellAttached("test -d /volume1/upd@te && exit 5"), 5); }

// Precondition: the default updater path does not exist yet, so the run has to install the host's
// default binary; the installed copy is then compared byte for byte.
TEST_F(Run, TheUpdaterBinaryIsInstalledWhenMissing)
{
    RunOptions o;
    o.args = {"-h"};
    o.timeoutSeconds = 60;
    ASSERT_FALSE(app_->exists(o.argv0));
    RunResult r = app_->run(o);
    EXPECT_TRUE(r.error.empty()) << r.error;
    // Only that the program ran is checked; the exit status of "-h" is not fixed.
    EXPECT_GE(r.status, 0);
    std::ifstream in(testbed::DefaultUpdaterBinary(), std::ios::binary);
    std::stringstream host;
    host << in.rdbuf();
    EXPECT_EQ(app_->readFile(o.argv0), host.str());
}

TEST_F(Run, SyslogLinesAreCapturedExactlyAndInOrder)
{
    // The format specifiers, surrounding spaces and trailing newline must come back unchanged, and
    // the 300 burst lines check that no line is lost or reordered.
    std::vector<std::string> lines = {"first", "%s %d %n", "file.cpp:12 fail: errno = 2, No such file",
                                      "  spaces around  ", "ends with newline\n"};
    for (int i = 0; i < 300; ++i) lines.push_back("burst " + std::to_string(i));
    std::vector<std::string> args = {"syslog"};
    args.insert(args.end(), lines.begin(), lines.end());
    RunResult r = RunProbe(*app_, args);
    ASSERT_EQ(r.status, 0) << r.stderrText;
    EXPECT_EQ(r.syslog, lines);
    ASSERT_EQ(r.syslogRaw.size(), lines.size());
    std::string pid = "probe[";
    // Priority 11 is facility user (1) times 8 plus severity err (3).
    EXPECT_EQ(r.syslogRaw[0].rfind("<11>", 0), 0u) << r.syslogRaw[0];  // user.err
    EXPECT_NE(r.syslogRaw[0].find(pid), std::string::npos) << r.syslogRaw[0];

    // Lines of a later run belong to that run only; lines from shell
    // commands are kept with the appliance.
    ASSERT_EQ(app_->shell("logger -t shelltag from-shell"), 0);
    r = RunProbe(*app_, {"syslog", "second run"});
    EXPECT_EQ(r.syslog, std::vector<std::string>{"second run"});
    auto all = app_->syslogAll();
    // The list holds the first run's lines, the shell's line and "second run"; the shell's line is
    // second to last because the second run logged after it.
    ASSERT_GE(all.size(), lines.size() + 2);
    EXPECT_EQ(testbed::SyslogMessage(all[all.size() - 2]), "from-shell");
}

TEST(SyslogMessage, StripsPriorityTimeStampAndTag)
{
    struct Case {
        const char *raw, *message;
    } cases[] = {
        {"<11>Dec 11 06:43:41 updater[12]: updater.cpp:40 text", "updater.cpp:40 text"},
        {"<11>Jan  1 00:00:00 updater: a: b", "a: b"},
        {"<3>Dec 11 06:43:41 tag: ", ""},
        {"no header at all", "no header at all"},
        {"<13>Dec 11 06:43:41 message with: colon later", "message with: colon later"},
    };
    for (const Case &c : cases) EXPECT_EQ(testbed::SyslogMessage(c.raw), c.message) << c.raw;
}

TEST_F(Run, EveryProgressWriteIsRecordedInOrder)
{
    RunResult r = RunProbe(*app_, {"progress", "400", "P", "+", "reader", "+", "progress", "2", "C"});
    ASSERT_EQ(r.status, 0) << r.stderrText;
    ASSERT_EQ(r.progress.size(), 402u);
    for (int i = 0; i < 400; ++i) ASSERT_EQ(r.progress[i], Record('P', i)) << i;
    // The whole file after each write: a shorter record leaves the tail of a
    // longer one behind.
    EXPECT_EQ(r.progress[400], "C:0:        ");
    // "P:399:" plus six spaces is 12 bytes, while a C record is 10 bytes: it overwrites the first
    // 10 bytes, and the last two spaces of the old record remain, giving eight.
    EXPECT_EQ(r.progress[401], "C:1:        ");
    EXPECT_EQ(r.finalProgress, "C:1:        ");

    // A new run records only its own writes.
    r = RunProbe(*app_, {"exit", "0"});
    EXPECT_TRUE(r.progress.empty());
    // The progress file is not reset between runs, so its content is still the last record of the
    // earlier run.
    EXPECT_EQ(r.finalProgress, "C:1:        ");
}

// Each case builds its own appliance with the configured errno; the probe makes the call twice
// with different arguments and prints "405 <return> <errno>" each time, so both lines must match.
TEST(Syscall405, ErrnoIsControlled)
{
    SKIP_WITHOUT_APPLIANCE();
    struct Case {
        int configured;
        const char *seen;
    } cases[] = {{ENOSYS, "405 -1 38\n"}, {0, "405 0 0\n"}, {EPERM, "405 -1 1\n"}, {EIO, "405 -1 5\n"}};
    for (const Case &c : cases) {
        ApplianceConfig cfg;
        cfg.syscall405Errno = c.configured;
        Appliance app(cfg);
        ASSERT_TRUE(app.ok()) << app.error();
        RunResult r = RunProbe(app, {"sys405", "1", "+", "sys405", "0"});
        ASSERT_EQ(r.status, 0) << r.stderrText;
        EXPECT_EQ(r.stdoutText, std::string(c.seen) + c.seen) << c.configured;
    }
}

TEST_F(Run, AHangingRunIsKilledAtTheTimeout)
{
    auto start = std::chrono::steady_clock::now();
    // A timeout of one second: the syslog line and progress record written before the hang must
    // still be captured.
    RunResult r = RunProbe(*app_, {"syslog", "before hanging", "+", "progress", "1", "A", "+", "hang"}, 1);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.termSignal, SIGKILL);
    EXPECT_EQ(r.syslog, std::vector<std::string>{"before hanging"});
    EXPECT_EQ(r.progress, std::vector<std::string>{Record('A', 0)});
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 10);

    // The appliance is still usable, and a shell command that hangs is ended too.
    std::string out;
    EXPECT_EQ(app_->shell("echo alive", &out), 0);
    EXPECT_EQ(out, "alive\n");
    start = std::chrono::steady_clock::now();
    // A shell command past its one-second timeout returns -1 instead of its exit status.
    EXPECT_EQ(app_->shell("sleep 600", &out, 1), -1);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count(), 10);
}

}  // namespace
