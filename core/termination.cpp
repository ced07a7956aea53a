// Termination requests during a run: held, and taken at the run's safe
// points.
#include "core/termination.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <initializer_list>

#include "core/report.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"

namespace {

// gSignal keeps the first signal taken and is never cleared. gfHolding is set only when the mask
// was applied, and gfLogged makes the stop line appear once.
sigset_t gHeld;
bool gfHolding = false;
bool gfChanged = false;
bool gfLogged = false;
int gSignal = 0;

// The termination signals the run was not started ignoring (a caller that
// ignores SIGHUP, as nohup does, has not asked for it to stop the run).
sigset_t Held()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signo : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction now {};
        // With SA_SIGINFO the handler is in sa_sigaction, so sa_handler is compared only without
        // it. A signal ignored at the start is left out and never blocked.
        if (sigaction(signo, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN) continue;
        sigaddset(&set, signo);
    }
    return set;
}

int Take(const struct timespec *timeout)
{
    // Without holding, the signals are not blocked and sigtimedwait could not take them, so only a
    // signal already seen is returned.
    if (gSignal != 0 || !gfHolding) return gSignal;
    for (;;) {
        const int signo = sigtimedwait(&gHeld, nullptr, timeout);
        if (signo > 0) {
            gSignal = signo;
            return gSignal;
        }
        // After EINTR the wait starts again with the whole timeout.
        if (errno != EINTR) return 0;  // EAGAIN: none within the timeout
    }
}

struct timespec Span(int milliseconds)
{
    // 1500 ms gives {1 s, 500000000 ns}.
    return {milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
}

}  // namespace

void UPDTHoldTermination(void)
{
    OLIBCProcKeepSignals();
    gHeld = Held();
    if (sigprocmask(SIG_BLOCK, &gHeld, nullptr) == 0) gfHolding = true;
}

int UPDTTerminationSignal(void)
{
    // A zero timeout only polls for a pending signal.
    const struct timespec now = {0, 0};
    return Take(&now);
}

int UPDTWaitTermination(int milliseconds)
{
    struct timespec span = Span(milliseconds);
    if (!gfHolding) {
        // nanosleep writes the remaining time into span, so a sleep that was interrupted goes on
        // for only what was left.
        while (nanosleep(&span, &span) != 0 && errno == EINTR) {
        }
        return gSignal;
    }
    return Take(&span);
}

void UPDTTerminationDeviceChanged(void) { gfChanged = true; }

int UPDTTerminationAnyDeviceChanged(void) { return gfChanged ? 1 : 0; }

int UPDTTerminationEndsWait(void) { return gfChanged ? 0 : UPDTTerminationSignal(); }

int UPDTTerminationTake(void)
{
    const int signo = UPDTTerminationSignal();
    if (signo != 0 && !gfLogged) {
        OLOG(LOG_ERR, "%s:%d terminated by signal %d: the update is stopped", signo);
        gfLogged = true;
    }
    return signo;
}

void UPDTTerminationReportNothingChanged(void)
{
    static constexpr const char kMessage[] = "The update was stopped before any change: nothing was changed.";
    OLOG(LOG_ERR, "%s:%d %s", kMessage);
    UPDTLogAppend(kMessage);
}

void UPDTTerminationEndBySignal(void)
{
    const int signo = UPDTTerminationSignal();
    if (signo == 0) return;
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // The default disposition is set first, so the delivered signal ends the process. raise leaves
    // it pending while it is blocked, and unblocking just this signal delivers it.
    sigaction(signo, &dfl, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signo);
    (void)raise(signo);  // held until the mask lets it through
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
}
