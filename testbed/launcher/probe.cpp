// testbed_probe: a small program the testbed's tests run inside an appliance
// to see what a program there sees. Commands are chained with "+":
//   testbed_probe syslog one two + progress 50 + exit 3
//   progress N [LETTER]  N progress records written as the updater writes them
//   reader               takes and releases a shared lock on the progress file
//   syslog TEXT...       one syslog line per TEXT (ident "probe", with pid)
//   sys405 ARG           calls system call 405, prints "405 <result> <errno>"
//   clock                tries every call that sets a clock, each with the
//                        present time or no change at all, and prints
//                        "clock <call> <result> <errno>" for each (for the
//                        clock guard of runs under emulation)
//   args                 prints the arguments and the working directory
//   sem create|check KEY creates a System V semaphore set with KEY (hex), or
//                        exits 1 when none exists
//   hang                 sleeps until killed
//   exit N               exits with N
#include <fcntl.h>
#include <sys/file.h>
#include <sys/sem.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timex.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

void Report(const char *call, long result) { printf("clock %s %ld %d\n", call, result, result < 0 ? errno : 0); }

// The present time put back, or a query: harmless should a call get through.
void TryClockCalls()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    errno = 0;
    Report("settimeofday", settimeofday(&tv, nullptr));
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    errno = 0;
    Report("clock_settime", clock_settime(CLOCK_REALTIME, &ts));
    struct timex tx;
    memset(&tx, 0, sizeof tx);
    errno = 0;
    Report("adjtimex", adjtimex(&tx));
    memset(&tx, 0, sizeof tx);
    errno = 0;
    Report("clock_adjtime", clock_adjtime(CLOCK_REALTIME, &tx));
    memset(&tx, 0, sizeof tx);
    errno = 0;
    Report("sys405", syscall(405, static_cast<long>(CLOCK_REALTIME), &tx));
}

const char kProgress[] = "/tmp/update.progress";

int WriteProgress(char letter, int value)
{
    FILE *fp = fopen(kProgress, "r+");
    if (!fp) fp = fopen(kProgress, "w");
    if (!fp) return -1;
    if (flock(fileno(fp), LOCK_EX) != 0) {
        fclose(fp);
        return -2;
    }
    fprintf(fp, "%c:%d:      ", letter, value);
    fflush(fp);
    flock(fileno(fp), LOCK_UN);
    fclose(fp);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    int i = 1;
    while (i < argc) {
        const char *cmd = argv[i++];
        int end = i;
        while (end < argc && strcmp(argv[end], "+") != 0) ++end;
        int n = end - i;
        char **a = argv + i;
        if (!strcmp(cmd, "progress") && n >= 1) {
            char letter = n >= 2 ? a[1][0] : 'P';
            for (int v = 0, count = atoi(a[0]); v < count; ++v)
                if (WriteProgress(letter, v) != 0) return 90;
        } else if (!strcmp(cmd, "reader")) {
            int fd = open(kProgress, O_RDONLY);
            if (fd < 0 || flock(fd, LOCK_SH) != 0 || flock(fd, LOCK_UN) != 0) return 91;
            close(fd);
        } else if (!strcmp(cmd, "syslog")) {
            openlog("probe", LOG_PID, LOG_USER);
            for (int k = 0; k < n; ++k) syslog(LOG_ERR, "%s", a[k]);
            closelog();
        } else if (!strcmp(cmd, "sys405") && n == 1) {
            errno = 0;
            long r = syscall(405, atol(a[0]));
            printf("405 %ld %d\n", r, r < 0 ? errno : 0);
        } else if (!strcmp(cmd, "clock")) {
            TryClockCalls();
        } else if (!strcmp(cmd, "args")) {
            for (int k = 0; k < argc; ++k) printf("arg %s\n", argv[k]);
            char cwd[4096];
            printf("cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
        } else if (!strcmp(cmd, "sem") && n == 2) {
            key_t key = static_cast<key_t>(strtoul(a[1], nullptr, 16));
            bool create = !strcmp(a[0], "create");
            if (semget(key, 1, create ? IPC_CREAT | 0666 : 0) < 0) return 1;
        } else if (!strcmp(cmd, "hang")) {
            for (;;) pause();
        } else if (!strcmp(cmd, "exit") && n == 1) {
            fflush(stdout);
            return atoi(a[0]);
        } else {
            fprintf(stderr, "testbed_probe: bad command %s\n", cmd);
            return 99;
        }
        fflush(stdout);
        i = end + 1;
    }
    return 0;
}
