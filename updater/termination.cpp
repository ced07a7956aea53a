// Termination requests during a run: held, and taken at the run's safe
// points.
#include "updater/termination.h"

#include <cerrno>
#include <ctime>

namespace {

sigset_t gHeld;
sigset_t gSavedMask;
bool gfHolding = false;
// First signal taken; once non-zero, Take returns it at once without waiting again, so every later
// query reports the same signal.
int gSignal = 0;

sigset_t Held()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

int Take(const struct timespec *timeout)
{
    // Unless the signals are blocked, sigtimedwait would not collect them, so a run that is not
    // holding only reports what was already taken.
    if (gSignal != 0 || !gfHolding) return gSignal;
    for (;;) {
        const int signo = sigtimedwait(&gHeld, nullptr, timeout);
        if (signo > 0) {
            gSignal = signo;
            return gSignal;
        }
        // An interrupted wait starts over with the whole timeout again.
        if (errno != EINTR) return 0;  // EAGAIN: none within the timeout
    }
}

}  // namespace

void UPDTHoldTermination(void)
{
    gHeld = Held();
    if (sigprocmask(SIG_BLOCK, &gHeld, &gSavedMask) == 0) gfHolding = true;
}

int UPDTTerminationSignal(void)
{
    // A zero timeout polls the held signals without blocking.
    const struct timespec now = {0, 0};
    return Take(&now);
}

int UPDTWaitTermination(int milliseconds)
{
    if (!gfHolding) {
        // The milliseconds split into seconds and nanoseconds, e.g. 1500 gives {1, 500000000}.
        const struct timespec pause = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
        nanosleep(&pause, nullptr);
        return gSignal;
    }
    const struct timespec timeout = {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    return Take(&timeout);
}

void UPDTReleaseTerminationInChild(void)
{
    // gSavedMask is only filled when blocking succeeded, hence the gfHolding check.
    if (gfHolding) sigprocmask(SIG_SETMASK, &gSavedMask, nullptr);
}
