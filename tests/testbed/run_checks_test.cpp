// The shared checks on a run: a matcher that accepted too much would let
// every test that uses it pass.
#include <gtest/gtest.h>

#include "testbed/fixture/run_checks.h"

namespace {

using testbed::LogLineIs;
using testbed::ParseProgressRecord;
using testbed::ProgressRecord;

TEST(RunChecks, LogLineIsExactAfterTheSourcePosition)
{
    struct Case {
        const char *line;
        const char *text;
        bool is;
    };
    const Case cases[] = {
        {"updater.cpp:40 Disable NCQ done", "Disable NCQ done", true},
        {"updater.cpp:40 Disable NCQ done", "Disable NCQ", false},        // a prefix is not the text
        {"updater.cpp:40 Disable NCQ done.", "Disable NCQ done", false},  // nor is a longer line
        {"updater.cpp:4x Disable NCQ done", "Disable NCQ done", false},   // no position: whole line
        {"UPDTDoPatch: skip updating [x]", "skip updating [x]", false},   // a name is no position
        {"UPDTDoPatch: skip updating [x]", "UPDTDoPatch: skip updating [x]", true},
        {"a.cpp:1 ", "", true},
        {"", "", true},
    };
    for (const Case &c : cases) EXPECT_EQ(LogLineIs(c.line, c.text), c.is) << c.line << " / " << c.text;
}

TEST(RunChecks, ProgressRecordsParseWithOrWithoutFiller)
{
    EXPECT_EQ(ParseProgressRecord("P:60:      "), (ProgressRecord{'P', 60}));
    EXPECT_EQ(ParseProgressRecord("A:-21:"), (ProgressRecord{'A', -21}));
    for (const char *bad : {"", "P", "P:", "P:x:", "P:60", "P60:"}) EXPECT_FALSE(ParseProgressRecord(bad)) << bad;
    EXPECT_EQ(testbed::ProgressValues(std::vector<std::string>{"A:0:", "P:10: ", "junk", "P:20:"}, 'P'),
              (std::vector<int>{10, 20}));
    const std::vector<std::string> run = {"P:90: ", "P:100:  ", "C:0:", "C:100:", "R:-21:"};
    using Texts = std::vector<std::string>;
    EXPECT_EQ(testbed::ProgressTextsAfter(run, "P:100", 2), (Texts{"C:0", "C:100"}));
    EXPECT_EQ(testbed::ProgressTextsAfter(run, "C:100", 2), (Texts{"R:-21"}));
    EXPECT_EQ(testbed::ProgressTextsAfter(run, "R:-21", 2), Texts{});
    EXPECT_EQ(testbed::ProgressTextsAfter(run, "P:10", 2), std::nullopt);
}

TEST(RunChecks, ProgressRunningBackIsFoundPerLetter)
{
    using Records = std::vector<std::string>;
    // Each letter counts on its own; a value may repeat.
    EXPECT_EQ(testbed::ProgressRunningBack(Records{"A:0:", "A:10:", "P:0:", "P:60:", "P:60:", "P:100:", "C:0:",
                                                   "C:70:", "C:100:", "R:0:", "R:0:"}),
              "");
    EXPECT_EQ(testbed::ProgressRunningBack(Records{"P:0:", "P:70: ", "P:30:  ", "P:80:"}), "P: 70 then 30");
    EXPECT_EQ(testbed::ProgressRunningBack(Records{"P:90:", "C:0:", "P:80:"}), "P: 90 then 80");
    EXPECT_EQ(testbed::ProgressRunningBack(Records{"C:50:", "C:-26:"}), "C: 50 then -26");
}

}  // namespace
