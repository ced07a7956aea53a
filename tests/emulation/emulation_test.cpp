// Runs under emulation of the board's build (TESTBED_TARGET_BUILD): the
// clock guard, the preloaded library's route for system call 405, and the
// fully static program, which meets qemu without the library.
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>

#include "testbed/fixture/appliance.h"
#include "testbed/fixture/private_namespace.h"

namespace {

using testbed::Appliance;
using testbed::RunOptions;
using testbed::RunResult;

// CLOCK_REALTIME less CLOCK_MONOTONIC, in milliseconds: it moves only when
// someone sets the clock.
int64_t ClockOffsetMs()
{
    struct timespec r, m;
    clock_gettime(CLOCK_REALTIME, &r);
    clock_gettime(CLOCK_MONOTONIC, &m);
    return (static_cast<int64_t>(r.tv_sec) - m.tv_sec) * 1000 + (static_cast<int64_t>(r.tv_nsec) - m.tv_nsec) / 1000000;
}

class Emulation : public testing::Test {
protected:
    void SetUp() override
    {
        const testbed::TargetBuild &t = testbed::Target();
        if (!t.emulated) GTEST_SKIP() << "no board build to run (set TESTBED_TARGET_BUILD)";
        ASSERT_EQ(t.error, "");
        if (geteuid() != 0) GTEST_SKIP() << "the clock calls are refused to non-root users anyway";
        probe_ = testbed::TargetProgram(testbed::BinDir() + "/launcher/testbed_probe");
        ASSERT_FALSE(probe_.empty()) << "the board's build has no testbed_probe";
        offset_ = ClockOffsetMs();
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_LT(std::abs(ClockOffsetMs() - offset_), 500) << "the clock was set";
        }
    }

    // "clock" of the board's probe under target_run: call -> {result, errno}.
    std::map<std::string, std::pair<long, int>> ClockCalls(bool preload)
    {
        std::vector<std::string> argv = {testbed::TargetRunner(), "--run"};
        if (preload) {
            argv.insert(argv.end(), {"--preload", testbed::TargetPreload()});
        } else {
            argv.push_back("--no-preload");
        }
        argv.insert(argv.end(), {probe_, "clock"});
        const testbed::ProgramResult r = testbed::RunProgram(argv);
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, std::pair<long, int>> calls;
        std::istringstream in(r.out);
        std::string word, call;
        long result;
        int err;
        while (in >> word >> call >> result >> err) calls[call] = {result, err};
        return calls;
    }

    std::string probe_;
    int64_t offset_ = 0;
};

// Every clock call of the board's program becomes a host clock call in
// qemu; the guard refuses each one, system call 405 included when it reaches
// qemu (a static program, or one run without the library).
TEST_F(Emulation, GuardRefusesEveryClockCall)
{
    const auto calls = ClockCalls(false);
    ASSERT_EQ(calls.size(), 5u);
    int refused = 0;
    for (const auto &[call, res] : calls) {
        EXPECT_EQ(res, std::make_pair(-1L, EPERM)) << call;
        refused += res.second == EPERM;
    }
    EXPECT_EQ(refused, 5);
}

// With the library, system call 405 goes to the host helper, which makes the
// appliance kernel's call: this machine has none (ENOSYS), and the clock is
// not involved. The C library's own clock calls still meet the guard.
TEST_F(Emulation, PreloadTakesSystemCall405)
{
    const auto calls = ClockCalls(true);
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls.at("sys405"), std::make_pair(-1L, ENOSYS));
    for (const char *c : {"settimeofday", "clock_settime", "adjtimex", "clock_adjtime"})
        EXPECT_EQ(calls.at(c), std::make_pair(-1L, EPERM)) << c;
}

// The fully static program cannot take the library: it starts and reports
// as usual, but its system call 405 reaches qemu, which takes it for
// clock_adjtime64: qemu refuses the record the second argument register
// happens to point at (EFAULT), or, when it can read one, the guard refuses
// the host call (EPERM). Either way the run ends with status 23 before the
// flash is touched, and the clock stays as it was.
TEST_F(Emulation, StaticProgramStartsAndStopsAtTheMtdBuffer)
{
    const std::string program = testbed::Target().dir + "/updater_static";
    if (access(program.c_str(), R_OK) != 0) GTEST_SKIP() << program << " is not built";
    if (std::string why = testbed::Unsupported(); !why.empty()) GTEST_SKIP() << why;
    Appliance app;
    ASSERT_TRUE(app.ok()) << app.error();
    ASSERT_TRUE(app.installTargetProgram(program, app.updateDir() + "/updater"));
    RunOptions o;
    o.args = {"-h"};
    RunResult r = app.run(o);
    EXPECT_EQ(r.status, 0) << r.stderrText;
    EXPECT_NE(r.stdoutText.find(" -g: for group update"), std::string::npos) << r.stdoutText;

    o.args = {"-g"};
    r = app.run(o);
    EXPECT_EQ(r.status, 23) << r.stderrText;
    EXPECT_EQ(r.finalProgress.substr(0, 5), "A:-23");
    EXPECT_TRUE(std::any_of(r.syslog.begin(), r.syslog.end(), [](const std::string &l) {
        return l.find("fail to malloc mtd driver buffer, error = 14, Bad address") != std::string::npos ||
               l.find("fail to malloc mtd driver buffer, error = 1, Operation not permitted") != std::string::npos;
    })) << testing::PrintToString(r.syslog);
    EXPECT_NE(
        app.readFile("/tmp/update.message").value_or("").find("Please reboot the system and upgrade immediately."),
        std::string::npos);
}

}  // namespace
