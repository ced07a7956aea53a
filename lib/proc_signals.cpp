// The signal mask and dispositions every started program gets: those the
// process had when it kept them, whatever it has changed since.
#include <csignal>

#include "lib/olibc.h"

namespace {
bool gfKept = false;
sigset_t gKeptMask;
struct Disposition {
    bool known;   // the number could be asked for (the C library keeps some for itself)
    bool ignore;  // ignored; otherwise the default (a handler ends with exec anyway)
};
Disposition gKept[NSIG];
}  // namespace

void OLIBCProcKeepSignals(void)
{
    if (sigprocmask(SIG_SETMASK, nullptr, &gKeptMask) != 0) return;
    for (int signo = 1; signo < NSIG; ++signo) {
        struct sigaction now {};
        gKept[signo].known = sigaction(signo, nullptr, &now) == 0;
        gKept[signo].ignore = gKept[signo].known && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == SIG_IGN;
    }
    gfKept = true;
}

void OLIBCProcRestoreSignals(void)
{
    if (!gfKept) return;
    for (int signo = 1; signo < NSIG; ++signo) {
        if (!gKept[signo].known || signo == SIGKILL || signo == SIGSTOP) continue;
        struct sigaction kept {};
        kept.sa_handler = gKept[signo].ignore ? SIG_IGN : SIG_DFL;
        sigaction(signo, &kept, nullptr);
    }
    sigprocmask(SIG_SETMASK, &gKeptMask, nullptr);
}
