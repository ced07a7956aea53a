// The launcher's command line: what it refuses, and that it says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "private_namespace.h"
#include "testbed_common.h"

namespace {

std::string Launcher() { return testbed::BinDir() + "/launcher/appliance"; }

TEST(Launcher, RefusesBadOptionsNamingThem)
{
    struct Case {
        std::vector<std::string> args;
        const char *error;
    } cases[] = {
        {{"--timeout", "0"}, "bad timeout 0"},
        {{"--timeout", "-3"}, "bad timeout -3"},
        {{"--timeout", "soon"}, "bad timeout soon"},
        {{"--frobnicate"}, "unknown option --frobnicate"},
        {{"--frobnicate", "x"}, "unknown option --frobnicate"},
        {{"--volume", "/volume1:0"}, "a size of 0"},
        {{"--volume-dir", "/volume1:/nonexistent/dir"}, "host directory does not exist"},
        {{"--timeout"}, "option --timeout needs a value"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> argv = {Launcher(), "--no-run"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const testbed::ProgramResult r = testbed::RunProgram(argv);
        SCOPED_TRACE(c.error);
        EXPECT_EQ(r.status, 125) << r.err;
        EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
}

TEST(Launcher, SaysWhyThePackageWasNotCopied)
{
    SKIP_WITHOUT_APPLIANCE();
    const testbed::ProgramResult r = testbed::RunProgram({Launcher(), "--package", "/nonexistent/package"});
    EXPECT_EQ(r.status, 125) << r.err;
    EXPECT_NE(r.err.find("cannot copy the package /nonexistent/package: No such file or directory"), std::string::npos)
        << r.err;
}

TEST(Launcher, PrintsSyslogOfEveryProcessUntilTeardown)
{
    SKIP_WITHOUT_APPLIANCE();
    const testbed::ProgramResult r = testbed::RunProgram(
        {Launcher(), "--no-run", "--before", "logger -t before one", "--after", "logger -t after two"});
    EXPECT_EQ(r.status, 0) << r.err;
    const size_t at = r.out.find("== syslog of the appliance outside the run, until teardown (");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("one", at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("two", at), std::string::npos) << r.out;
}

}  // namespace
