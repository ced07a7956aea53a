// The outcome of a finished child from its wait status (as waitpid or
// system give it).
#include <sys/wait.h>

#include "lib/olibc.h"

int OLIBCProcWaitStatus(int status)
{
    if (status == -1) return -1;
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}
