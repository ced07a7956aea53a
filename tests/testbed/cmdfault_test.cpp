// The command-start stand-in of the campaigns (testbed/cmdfault) in place of
// /bin/true and /bin/false: it counts and logs the starts made by a program
// named "updater" (and its children) only, and fails one start, every later
// start of the same tool, or kills the updater at a start.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>

#include "private_namespace.h"
#include "run_checks.h"
#include "test_data.h"
#include "testbed_common.h"

namespace {

using testbed::Appliance;

constexpr const char *kUpdater = "/usr/local/bin/updater";

class CmdFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_APPLIANCE();
        app_ = std::make_unique<Appliance>();
        ASSERT_TRUE(app_->ok()) << app_->error();
        ASSERT_TRUE(app_->bind(dir_.path(), "/run/cmdfault"));
        std::string out;
        ASSERT_EQ(
            app_->shell("for p in /bin/true /bin/false; do r=$(readlink -f $p); echo $r; "
                        "mkdir -p /run/cmdfault/orig$(dirname $r) && cp -a $r /run/cmdfault/orig$r || exit 1; done",
                        &out),
            0)
            << out;
        const size_t nl = out.find('\n');
        trueTool_ = out.substr(0, nl);
        falseTool_ = out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
        for (const std::string &p : {trueTool_, falseTool_})
            ASSERT_TRUE(app_->installProgram(testbed::BinDir() + "/cmdfault/cmdfault", p)) << p;
        // Three starts and their statuses.
        ASSERT_TRUE(app_->writeFile(
            kUpdater, "#!/bin/sh\n/bin/true; a=$?; /bin/false; b=$?; /bin/true; c=$?; echo \"$a $b $c\"\n", 0755));
    }

    testbed::RunResult Run(const std::string &mode)
    {
        dir_.write("mode", mode + "\n");
        std::filesystem::remove(dir_ / "count");
        std::filesystem::remove(dir_ / "log");
        std::filesystem::remove(dir_ / "always-tool");
        return testbed::RunInstalled(*app_, kUpdater, {}, "/", 120);
    }

    std::string Log() const { return testbed::ReadFile(dir_ / "log").value_or(""); }

    testbed::TempDir dir_{"cmdfault"};
    std::unique_ptr<Appliance> app_;
    std::string trueTool_, falseTool_;
};

TEST_F(CmdFault, FailsOrKillsTheChosenStart)
{
    struct Case {
        const char *mode;
        const char *out;  // the three statuses; empty: killed before the end
        int starts;       // starts logged
    } cases[] = {
        {"count", "0 1 0\n", 3},    {"once 1", "1 1 0\n", 3}, {"once 3", "0 1 1\n", 3},
        {"always 1", "1 1 1\n", 3}, {"kill 2", "", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        const testbed::RunResult r = Run(c.mode);
        EXPECT_EQ(r.stdoutText, c.out);
        if (!*c.out) {
            EXPECT_EQ(r.termSignal, SIGKILL);
        }
        const std::string log = Log();
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), c.starts) << log;
        EXPECT_EQ(log.rfind("1 " + trueTool_, 0), 0u) << log;
        EXPECT_NE(log.find("2 " + falseTool_), std::string::npos) << log;
    }
    // Starts by anything but the updater run the tool and are not counted.
    dir_.write("mode", "once 1\n");
    std::filesystem::remove(dir_ / "log");
    EXPECT_EQ(app_->shell("/bin/true"), 0);
    EXPECT_EQ(Log(), "");
}

}  // namespace
