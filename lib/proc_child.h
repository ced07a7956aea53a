// What the library's ways of starting a program share: collecting the
// child's status however SIGCHLD is set up, and waiting through
// interruptions.
#pragma once
#include <cerrno>
#include <csignal>
#include <sys/types.h>
#include <sys/wait.h>

// For its lifetime, lifts an automatic reaping of children (SIGCHLD ignored,
// or SA_NOCLDWAIT), which would lose the status waited for; puts the
// caller's setting back when it ends. Changes nothing when there is none.
class OLIBCChildStatusKept {
public:
    OLIBCChildStatusKept()
    {
        if (sigaction(SIGCHLD, nullptr, &old_) != 0) return;
        if (!(old_.sa_flags & SA_NOCLDWAIT) && old_.sa_handler != SIG_IGN) return;
        struct sigaction now = old_;
        now.sa_flags &= ~SA_NOCLDWAIT;
        if (now.sa_handler == SIG_IGN) now.sa_handler = SIG_DFL;
        restore_ = sigaction(SIGCHLD, &now, nullptr) == 0;
    }
    ~OLIBCChildStatusKept()
    {
        if (restore_) sigaction(SIGCHLD, &old_, nullptr);
    }
    OLIBCChildStatusKept(const OLIBCChildStatusKept &) = delete;
    OLIBCChildStatusKept &operator=(const OLIBCChildStatusKept &) = delete;

private:
    struct sigaction old_ {};
    bool restore_ = false;
};

// waitpid(pid, status, 0), again while it is interrupted by a signal.
// Returns waitpid's result (errno set when it is -1).
inline pid_t OLIBCWaitChild(pid_t pid, int *status)
{
    pid_t rc;
    do {
        rc = waitpid(pid, status, 0);
    } while (rc < 0 && errno == EINTR);
    return rc;
}
