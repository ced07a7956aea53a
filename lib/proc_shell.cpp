// Running a command line through the shell and waiting for it: the one
// way the program runs a shell line.
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/proc_child.h"

int OLIBCProcShell(const char *command)
{
    if (!command) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const OLIBCChildStatusKept kept;
    const pid_t pid = OLIBCProcForkEx(0);
    if (pid < 0) return -1;  // recorded by the fork
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", command, static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (OLIBCWaitChild(pid, &status) < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_NO_EXIT_STATUS);
        return -1;
    }
    return status;
}
