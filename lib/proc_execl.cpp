// Running a program from an argument vector, without a shell, and waiting
// for its exit status.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/proc_argv.h"

namespace {
int Run(const char *path, int flags, char *const argv[])
{
    // A SIGCHLD set up so that children are reaped automatically would lose
    // the status we wait for: lift that for the duration of the call.
    struct sigaction old {};
    bool restore = false;
    if (sigaction(SIGCHLD, nullptr, &old) == 0 && ((old.sa_flags & SA_NOCLDWAIT) || old.sa_handler == SIG_IGN)) {
        struct sigaction now = old;
        now.sa_flags &= ~SA_NOCLDWAIT;
        if (now.sa_handler == SIG_IGN) now.sa_handler = SIG_DFL;
        restore = sigaction(SIGCHLD, &now, nullptr) == 0;
    }

    int result = -1;
    const pid_t pid = OLIBCProcForkEx(flags);
    if (pid == 0) {
        execv(path, argv);
        _exit(255);
    }
    if (pid > 0) {
        int status = 0;
        pid_t rc;
        do {
            rc = waitpid(pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        int killedBy = 0;
        if (rc < 0) result = errno == ECHILD ? 0 : -1;
        else if (const int code = OLIBCProcWaitStatus(status, &killedBy); killedBy == 0) result = code;
        else result = -1;
    }

    if (restore) sigaction(SIGCHLD, &old, nullptr);
    if (result == -1) OLIBC_ERR_SET(OLIBC_ERR_NO_EXIT_STATUS);
    return result;
}
}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's C interface, an argument list ended by a null pointer
int OLIBCProcExecl(const char *path, int flags, const char *arg, ...)
{
    if (!path) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    va_list ap;
    va_start(ap, arg);
    ArgvPtr argv = OLIBCBuildArgv(path, arg, ap);
    va_end(ap);
    if (!argv) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    return Run(path, flags, argv.get());
}

int OLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    return OLIBCProcExecl(path, 0xBB, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
