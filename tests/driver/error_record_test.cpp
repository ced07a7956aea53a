#include <gtest/gtest.h>
#include <unistd.h>

#include "lib/olibc.h"

// The record is process-wide, so the order of these checks matters: the
// first one must see the record before anything failed.
TEST(ErrorRecord, StartsEmptyAndKeepsTheLastFailure)
{
    EXPECT_EQ(OLIBCErrGet(), 0u);
    EXPECT_EQ(OLIBCErrGetFile(), nullptr);
    EXPECT_EQ(OLIBCErrGetLine(), 0);

    OLIBCErrSet(OLIBC_ERR_OPEN, "a.cpp", 10);
    EXPECT_EQ(OLIBCErrGet(), 0x0900u);
    EXPECT_STREQ(OLIBCErrGetFile(), "a.cpp");
    EXPECT_EQ(OLIBCErrGetLine(), 10);

    // A successful call does not touch the record.
    EXPECT_EQ(error_log_set(testing::TempDir().append("/errrec.log").c_str(), "line"), 0);
    EXPECT_EQ(OLIBCErrGet(), 0x0900u);

    // A second failure overwrites all three fields.
    EXPECT_EQ(error_log_set(nullptr, "x"), -1);
    EXPECT_EQ(OLIBCErrGet(), 0x0D00u);
    EXPECT_STREQ(OLIBCErrGetFile(), "error_log_set.cpp");
    EXPECT_GT(OLIBCErrGetLine(), 0);
}

// A line the file system cannot take is lost: the append fails rather than
// reporting a line that is not there.
TEST(ErrorRecord, AnAppendThatCannotBeFlushedFails)
{
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    EXPECT_EQ(error_log_set("/dev/full", "line"), -1);
    EXPECT_EQ(OLIBCErrGet(), static_cast<unsigned>(OLIBC_ERR_IO));
    EXPECT_STREQ(OLIBCErrGetFile(), "error_log_set.cpp");
}
