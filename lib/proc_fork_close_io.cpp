// Forking with the child's standard streams on /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

// Forks and returns the child's pid to the parent, 0 to the child, or -1 after logging; the child
// restores the kept signal settings and, when /dev/null opens, puts descriptors 0–2 on it.
int OLIBCProcFork(void)
{
    const pid_t pid = fork();
    if (pid < 0) {
        OLOG(LOG_ERR, "%s:%d fork error, errno=%m");
        return -1;
    }
    if (pid == 0) {
        OLIBCProcRestoreSignals();
        const int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            if (fd > 2) close(fd);
        }
    }
    return pid;
}
