// Starting a program with a pipe to its standard output or input, without a
// shell, and closing it again.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include "lib/olibc.h"
#include "lib/proc_argv.h"
#include "lib/proc_child.h"

namespace {
// One stream handed out and not yet closed.
struct PopenEntry {
    FILE *stream;
    pid_t pid;
    PopenEntry *next;
};

PopenEntry *gRegistry = nullptr;  // newest first
std::atomic<int> gRegistryLock{0};

class RegistryLock {
public:
    RegistryLock()
    {
        unsigned spins = 0;
        while (gRegistryLock.exchange(1, std::memory_order_acquire) != 0) {
            if (++spins >= 65536) {
                sched_yield();
                spins = 0;
            }
        }
    }
    ~RegistryLock()
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        gRegistryLock.store(0, std::memory_order_release);
    }
    RegistryLock(const RegistryLock &) = delete;
    RegistryLock &operator=(const RegistryLock &) = delete;
};

struct Mode {
    bool read = false;
    bool keepCloexec = false;  // "e"
    bool toStdout = true;
    bool toStderr = false;
};

bool ParseMode(const char *text, Mode *mode)
{
    bool r = false, w = false, both = false, errOnly = false;
    for (const char *p = text; *p; ++p) {
        switch (*p) {
        case 'r': r = true; break;
        case 'w': w = true; break;
        case 'e': mode->keepCloexec = true; break;
        case 'B': both = true; break;
        case 'E': errOnly = true; break;
        default: return false;
        }
    }
    if (r == w) return false;
    mode->read = r;
    mode->toStdout = !errOnly || both;
    mode->toStderr = both || errOnly;
    return true;
}

// Puts fd on target in the child; clears close-on-exec where it already is.
void MoveTo(int fd, int target)
{
    if (fd == target) fcntl(fd, F_SETFD, 0);
    else dup2(fd, target);
}

[[noreturn]] void Child(const Mode &mode, int childEnd, const char *path, char *const argv[])
{
    OLIBCProcRestoreSignals();
    bool onStdout = false, onStderr = false;
    if (mode.read) {
        if (mode.toStdout) MoveTo(childEnd, 1), onStdout = true;
        if (mode.toStderr) MoveTo(childEnd, 2), onStderr = true;
    } else {
        MoveTo(childEnd, 0);
    }
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        if (mode.read) {
            dup2(null, 0);
            if (!onStdout) dup2(null, 1);
            if (!onStderr) dup2(null, 2);
        } else {
            dup2(null, 1);
            dup2(null, 2);
        }
        if (null > 2) close(null);
    }
    // Pipes of other streams must not stay open in this child, or their
    // readers and writers would never see the end. The standard descriptors
    // were set up above and are not theirs any more.
    for (PopenEntry *e = gRegistry; e; e = e->next) {
        const int fd = fileno(e->stream);
        if (fd > 2) close(fd);
    }
    execv(path, argv);
    _exit(127);
}
}  // namespace

// NOLINTNEXTLINE(cert-dcl50-cpp): the library's C interface, an argument list ended by a null pointer
FILE *OLIBCProcPopen(const char *path, const char *mode, const char *arg, ...)
{
    if (!mode) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    va_list ap;
    va_start(ap, arg);
    ArgvPtr argv = OLIBCBuildArgv(path, arg, ap);
    va_end(ap);
    if (!argv) return nullptr;
    Mode parsed;
    if (!ParseMode(mode, &parsed)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }

    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        OLIBC_ERR_SET(OLIBC_ERR_PIPE);
        return nullptr;
    }
    UniqueFd readEnd(ends[0]), writeEnd(ends[1]);
    UniqueFd &mine = parsed.read ? readEnd : writeEnd;
    UniqueFd &theirs = parsed.read ? writeEnd : readEnd;

    std::unique_ptr<PopenEntry, FreeDeleter> entry(static_cast<PopenEntry *>(std::calloc(1, sizeof(PopenEntry))));
    if (!entry) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    const pid_t pid = fork();
    if (pid == 0) Child(parsed, theirs.get(), path, argv.get());
    theirs.reset();
    if (pid < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_FORK);
        return nullptr;
    }
    entry->pid = pid;

    if (!parsed.keepCloexec) fcntl(mine.get(), F_SETFD, 0);
    FILE *stream = fdopen(mine.get(), parsed.read ? "r" : "w");
    if (!stream) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        // The child is collected so that it does not linger as a zombie.
        mine.reset();
        int status;
        (void)OLIBCWaitChild(pid, &status);
        return nullptr;
    }
    mine.release();
    entry->stream = stream;
    {
        RegistryLock lock;
        entry->next = gRegistry;
        gRegistry = entry.release();
    }
    return stream;
}

int OLIBCProcPclose(FILE *stream)
{
    if (!stream) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    {
        RegistryLock lock;
        for (PopenEntry **link = &gRegistry; *link; link = &(*link)->next) {
            PopenEntry *e = *link;
            if (e->stream != stream) continue;
            (void)std::fclose(stream);  // the child's status is the result
            pid = e->pid;
            *link = e->next;
            std::free(e);
            break;
        }
    }
    if (pid < 0) {
        OLIBC_ERR_SET(OLIBC_ERR_NOT_POPEN);
        return -1;
    }
    int status = 0;
    if (OLIBCWaitChild(pid, &status) < 0) {
        if (errno == ECHILD) return 0;
        OLIBC_ERR_SET(OLIBC_ERR_NOT_POPEN);
        return -1;
    }
    return status;
}
