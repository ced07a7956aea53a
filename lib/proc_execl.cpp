// Running a program from an argument vector, without a shell, and waiting
// for its exit status.
#include <cerrno>
#include <cstdarg>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/proc_argv.h"
#include "lib/proc_child.h"

namespace {
int Run(const char *path, int flags, char *const argv[])
{
    const OLIBCChildStatusKept kept;
    int result = -1;
    const pid_t pid = OLIBCProcForkEx(flags);
    if (pid == 0) {
        execv(path, argv);
        _exit(255);
    }
    if (pid > 0) {
        int status = 0;
        int killedBy = 0;
        if (OLIBCWaitChild(pid, &status) < 0) result = errno == ECHILD ? 0 : -1;
        else if (const int code = OLIBCProcWaitStatus(status, &killedBy); killedBy == 0) result = code;
        else result = -1;
    }
    if (result == -1) OLIBC_ERR_SET(OLIBC_ERR_NO_EXIT_STATUS);
    return result;
}
}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's C interface, an argument list ended by a null pointer
int OLIBCProcExecl(const char *path, int flags, const char *arg, ...)
{
    va_list ap;
    va_start(ap, arg);
    ArgvPtr argv = OLIBCBuildArgv(path, arg, ap);
    va_end(ap);
    if (!argv) return -1;
    return Run(path, flags, argv.get());
}

int OLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4)
{
    return OLIBCProcExecl(path, 0xBB, a1, a2, a3, a4, static_cast<const char *>(nullptr));
}
