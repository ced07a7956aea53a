// The launcher's command line: what it refuses, and that it says why.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "appliance.h"
#include "private_namespace.h"
#include "testbed_common.h"

namespace {

// Path of the launcher binary under the testbed's build folder.
std::string Launcher() { return testbed::BinDir() + "/launcher/appliance"; }

TEST(Launcher, RefusesBadOptionsNamingThem)
{
    // Each case lists the options placed after --no-run and the text the refusal must contain on
    // standard error.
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
    // Every refusal must end with status 125 and name the offending value or option. An unknown
    // option is still named when a value follows it, and a --timeout at the very end is reported
    // as lacking its value.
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
    // A package path that cannot be copied is refused with status 125. The message carries the
    // system's reason for the failed copy.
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
    // Searching from the heading's position makes sure both logger messages appear in the syslog
    // section itself and not in earlier output.
    const size_t at = r.out.find("== syslog of the appliance outside the run, until teardown (");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find("one", at), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("two", at), std::string::npos) << r.out;
}

}  // namespace

namespace {

// The testbed's tools for people answer --help on standard output with their
// options, and end with status 0.
TEST(ToolsForPeople, AnswerHelpWithTheirOptions)
{
    // Each tool path is relative to BinDir, and each listed option text must appear somewhere in
    // the help.
    struct Case {
        const char *tool;  // below the testbed's build folder
        std::vector<std::string> options;
    } cases[] = {
        {"launcher/appliance",
         {"--package DIR", "--volume PATH:SIZE", "--no-initrd", "--bind HOST:PATH", "--progress-bar", "--help"}},
        {"flashemu/flashemu",
         {"--layout FILE", "--byte-order", "--threads N", "--ready-fd FD", "--stats FILE", "--help", "control",
          "stats"}},
        {"flashemu/flashimg",
         {"make LAYOUT IMAGE", "show IMAGE", "follow IMAGE", "minimum BEFORE AFTER", "report BEFORE AFTER STATS",
          "map BEFORE AFTER ERASE_COUNTS SVG", "--help"}},
        {"pkgbuild/pkgbuild", {"-f NAME", "-a SIZE", "-A SIZE", "-p", "-i SIZE", "-d SIZE", "-c TEXT", "--help"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.tool);
        const testbed::ProgramResult r = testbed::RunProgram({testbed::BinDir() + "/" + c.tool, "--help"});
        EXPECT_EQ(r.status, 0) << r.err;
        // rfind at position 0 checks that the help output begins with "usage: ".
        EXPECT_EQ(r.out.rfind("usage: ", 0), 0u) << r.out;
        for (const std::string &o : c.options) EXPECT_NE(r.out.find(o), std::string::npos) << o << "\n" << r.out;
    }
}

}  // namespace
