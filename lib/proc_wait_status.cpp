// The outcome of a finished child from its wait status (as waitpid or
// system give it).
#include <sys/wait.h>

#include "lib/olibc.h"

int OLIBCProcWaitStatus(int status, int *signo)
{
    const int killedBy = status != -1 && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (signo) *signo = killedBy;
    if (status == -1) return -1;
    if (killedBy != 0) return 128 + killedBy;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}
