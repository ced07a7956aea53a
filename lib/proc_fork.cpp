// Forking with the child prepared as the flags ask.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/proc_child.h"
#include "lib/unique_fd.h"

namespace {
// Sends descriptors 0, 1 and 2 to /dev/null; leaves them alone when it
// cannot be opened.
void NullStdio()
{
    const int fd = open("/dev/null", O_RDWR);
    if (fd < 0) return;
    dup2(fd, 0);
    dup2(fd, 1);
    dup2(fd, 2);
    if (fd > 2) close(fd);
}

void ClearEnvKeepPath()
{
    const char *path = getenv("PATH");
    std::unique_ptr<char, FreeDeleter> saved(path ? strdup(path) : nullptr);
    clearenv();
    if (saved) setenv("PATH", saved.get(), 1);
}

void CloseFrom3()
{
    struct rlimit lim {};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) lim.rlim_cur = rlim_t{1024} * 1024;
    if (lim.rlim_cur <= 3) return;
    if (close_range(3, static_cast<unsigned>(lim.rlim_cur - 1), 0) == 0) return;
    for (rlim_t fd = 3; fd < lim.rlim_cur; ++fd) close(static_cast<int>(fd));
}

}  // namespace

int OLIBCProcForkEx(int flags)
{
    (void)std::fflush(nullptr);  // best effort: no buffered output is written twice
    const pid_t pid = fork();
    if (pid < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_FORK);
        return -1;
    }
    if (pid > 0) {
        if (!(flags & OLIBC_FORK_DETACH)) return pid;
        int status = 0;
        if (OLIBCWaitChild(pid, &status) < 0) return errno == ECHILD ? 1 : -1;
        return OLIBCProcWaitStatus(status) == 0 ? 1 : -1;
    }

    // The child.
    OLIBCProcRestoreSignals();
    if (flags & OLIBC_FORK_NICE0) setpriority(PRIO_PROCESS, 0, 0);
    if (flags & OLIBC_FORK_CLEAR_ENV) ClearEnvKeepPath();
    // OLIBC_FORK_RELEASE_LOCKS: this program holds no library lock files.
    if (flags & OLIBC_FORK_NULL_STDIO) NullStdio();
    if (flags & OLIBC_FORK_CLOSE_FDS) CloseFrom3();
    if (flags & OLIBC_FORK_DETACH) {
        const pid_t second = fork();
        if (second < 0) {
            OLOG(LOG_ERR, "%s:%d Failed to fork(). errno=[%d/%m]", errno);
            _exit(255);
        }
        if (second > 0) _exit(0);
        usleep(1);
    }
    if (flags & OLIBC_FORK_NEW_SESSION) setsid();
    if (flags & OLIBC_FORK_CHDIR_ROOT) {
        if (chdir("/") != 0) {
            // Nothing more to do: the child keeps its directory.
        }
    }
    return 0;
}
