// libtestbed_preload: preloaded into a target-built program that runs under
// qemu's user-mode emulation. qemu knows none of the MTD requests and takes
// the appliance kernel's system call 405 for a clock call, so this library
// takes both at the program's import of ioctl() and syscall() and hands them
// to the host helper (testbed/targetrun): the request number, the argument
// bytes unchanged and, for a request, the descriptor itself. Every other
// request and system call goes on to the C library.
//
// At load it takes the helper's descriptor from TESTBED_HELPER_FD, marks it
// close-on-exec and removes that variable and LD_PRELOAD from the
// environment, so the programs the emulated program starts (host tools) see
// neither. It also gives the process the name the board's kernel would (its
// program file's name, where qemu leaves its own), so it shows in /proc as
// the program it is.
#include <dlfcn.h>
#include <endian.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fd_passing.h"
#include "helper_protocol.h"

namespace h = testbed::helper;

namespace {

constexpr long kSyscallMtdBuffer = 405;

int gHelper = -1;
pthread_mutex_t gLock = PTHREAD_MUTEX_INITIALIZER;

__attribute__((constructor)) void TakeHelper()
{
    const char *v = getenv(h::kFdVariable);
    if (v && *v) {
        char *end = nullptr;
        long fd = strtol(v, &end, 10);
        if (end && *end == '\0' && fd >= 0 && fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) == 0)
            gHelper = static_cast<int>(fd);
    }
    unsetenv(h::kFdVariable);
    unsetenv("LD_PRELOAD");
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);  // qemu answers with the program's path
    if (n > 0) {
        exe[n] = '\0';
        const char *slash = strrchr(exe, '/');
        prctl(PR_SET_NAME, slash ? slash + 1 : exe, 0, 0, 0);  // the kernel keeps 15 characters
    }
}

// One exchange with the helper. The reply's bytes go to out (at most outSize);
// returns the helper's result with errno set, or -1 with EIO when the helper
// cannot be reached.
long Exchange(uint32_t kind, uint32_t number, const void *arg, uint32_t size, int fd, void *out, uint32_t outSize)
{
    static unsigned char buf[sizeof(h::RequestHeader) + h::kMaxArgument];
    pthread_mutex_lock(&gLock);
    h::RequestHeader rq = {htobe32(h::kMagic), htobe32(kind), htobe32(number), htobe32(size)};
    memcpy(buf, &rq, sizeof rq);
    if (size) memcpy(buf + sizeof rq, arg, size);
    ssize_t n = testbed::SendWithFd(gHelper, buf, sizeof rq + size, fd);
    if (n == static_cast<ssize_t>(sizeof rq + size)) {
        do {
            n = recv(gHelper, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
    } else {
        n = -1;
    }
    h::ReplyHeader rp;
    if (n < static_cast<ssize_t>(sizeof rp)) {
        pthread_mutex_unlock(&gLock);
        dprintf(2, "testbed preload: the host helper does not answer\n");
        errno = EIO;
        return -1;
    }
    memcpy(&rp, buf, sizeof rp);
    uint32_t got = be32toh(rp.size);
    if (got > static_cast<size_t>(n) - sizeof rp) got = static_cast<uint32_t>(n - sizeof rp);
    if (out && got) memcpy(out, buf + sizeof rp, got < outSize ? got : outSize);
    long result = static_cast<int32_t>(be32toh(static_cast<uint32_t>(rp.result)));
    int err = static_cast<int32_t>(be32toh(static_cast<uint32_t>(rp.error)));
    pthread_mutex_unlock(&gLock);
    if (result < 0) errno = err;
    return result;
}

template <typename F>
F Next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (gHelper < 0 || _IOC_TYPE(request) != 'M') {
        static const auto next = Next<int (*)(int, unsigned long, ...)>("ioctl");
        return next(fd, request, arg);
    }
    const uint32_t dir = _IOC_DIR(request), size = _IOC_SIZE(request);
    if (size && !arg) {
        errno = EFAULT;
        return -1;
    }
    // What the kernel would copy in and out of the argument.
    return static_cast<int>(Exchange(h::kKindIoctl, static_cast<uint32_t>(request), arg, (dir & _IOC_WRITE) ? size : 0,
                                     fd, (dir & _IOC_READ) ? arg : nullptr, (dir & _IOC_READ) ? size : 0));
}

extern "C" long syscall(long number, ...) noexcept
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a) x = va_arg(ap, long);
    va_end(ap);
    if (gHelper < 0 || number != kSyscallMtdBuffer) {
        static const auto next = Next<long (*)(long, ...)>("syscall");
        return next(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    }
    uint32_t word = htobe32(static_cast<uint32_t>(a[0]));
    return Exchange(h::kKindSyscall, static_cast<uint32_t>(number), &word, sizeof word, -1, nullptr, 0);
}
