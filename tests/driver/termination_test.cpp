// Termination requests held for the run: what counts as one.
#include <gtest/gtest.h>

#include <csignal>

#include "core/termination.h"

namespace {

// A signal the run was started ignoring (SIGHUP under nohup) stays ignored
// and is no request; the others are held and reported, the first one for
// good.
TEST(Termination, OnlySignalsNotIgnoredAtTheStartAreRequests)
{
    sigset_t savedMask;
    ASSERT_EQ(sigprocmask(SIG_SETMASK, nullptr, &savedMask), 0);
    struct sigaction ignore {
    }, savedHup{};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &savedHup), 0);

    UPDTHoldTermination();
    EXPECT_EQ(UPDTTerminationSignal(), 0);
    ASSERT_EQ(raise(SIGHUP), 0);
    EXPECT_EQ(UPDTTerminationSignal(), 0);
    ASSERT_EQ(raise(SIGTERM), 0);  // held, not delivered
    EXPECT_EQ(UPDTTerminationSignal(), SIGTERM);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(UPDTWaitTermination(10), SIGTERM);
    // Nothing changed yet: a blocking wait must end.
    EXPECT_EQ(UPDTTerminationEndsWait(), SIGTERM);
    UPDTTerminationDeviceChanged();
    EXPECT_EQ(UPDTTerminationEndsWait(), 0);

    // Whatever is still pending goes before the mask is put back.
    struct sigaction savedInt {};
    ASSERT_EQ(sigaction(SIGINT, &ignore, &savedInt), 0);
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &savedMask, nullptr), 0);
    sigaction(SIGINT, &savedInt, nullptr);
    sigaction(SIGHUP, &savedHup, nullptr);
}

}  // namespace
