// Chunked copy of an image onto a flash device and comparison of the two.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "flash/patch.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

uint64_t gFlashWorkDone;

namespace {

using Buffer = std::unique_ptr<char, FreeDeleter>;

// Reads up to count bytes, going on after short reads and interruptions
// until the count is reached or the file ends. The bytes read, or -1 with
// errno set.
ssize_t ReadChunk(int fd, char *buffer, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const ssize_t n = read(fd, buffer + got, count - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Writes all count bytes; false (errno set) when the file takes fewer.
bool WriteChunk(int fd, const char *buffer, size_t count)
{
    size_t put = 0;
    while (put < count) {
        const ssize_t n = write(fd, buffer + put, count - put);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        put += static_cast<size_t>(n);
    }
    return true;
}

Buffer Allocate(int64_t chunk, const char *op)
{
    Buffer b;
    if (static_cast<uint64_t>(chunk) <= static_cast<uint64_t>(SSIZE_MAX)) {
        b.reset(static_cast<char *>(std::malloc(static_cast<size_t>(chunk))));
    } else {
        errno = ENOMEM;
    }
    if (!b) {
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", op, static_cast<ssize_t>(chunk), err,
             std::strerror(err));
    }
    return b;
}

UniqueFd Open(const char *path, int flags, const char *op)
{
    UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        OLOG(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", op, path, err, std::strerror(err));
    }
    return fd;
}

void ReportShort(const char *op, const char *path, int64_t handled, int64_t expected)
{
    if (handled == expected) return;
    const int err = errno;
    OLOG(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", op, path,
         static_cast<long long>(handled), static_cast<long long>(expected), err, std::strerror(err));
}

}  // namespace

int UPDTCopyFile(const char *source, const char *destination, int64_t expected, int64_t chunk)
{
    static constexpr const char *kName = "UPDTCopyFile";
    if (!source || !destination || expected == 0 || chunk <= 0) return -1;

    UniqueFd in = Open(source, O_RDONLY, kName);
    if (!in) return -1;
    UniqueFd out = Open(destination, O_WRONLY, kName);
    if (!out) return -1;
    Buffer buffer = Allocate(chunk, kName);
    if (!buffer) return -1;

    int64_t copied = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadChunk(in.get(), buffer.get(), static_cast<size_t>(chunk));
        if (n == 0) {
            ReportShort(kName, source, copied, expected);
            return 0;
        }
        if (n < 0) {
            const int err = errno;
            OLOG(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kName, source, err, std::strerror(err));
            return -1;
        }
        if (!WriteChunk(out.get(), buffer.get(), static_cast<size_t>(n))) {
            const int err = errno;
            OLOG(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", kName, destination, err,
                 std::strerror(err));
            return -1;
        }
        copied += n;
        gFlashWorkDone += static_cast<uint64_t>(n);
    }
}

int UPDTVerifyFile(const char *image, const char *other, int64_t expected, int64_t chunk)
{
    static constexpr const char *kName = "UPDTVerifyFile";
    if (!image || !other || expected == 0 || chunk <= 0) return -1;

    UniqueFd in = Open(image, O_RDONLY, kName);
    if (!in) return -1;
    UniqueFd cmp = Open(other, O_RDONLY, kName);
    if (!cmp) return -1;
    Buffer mine = Allocate(chunk, kName);
    if (!mine) return -1;
    Buffer theirs = Allocate(chunk, kName);
    if (!theirs) return -1;

    int64_t compared = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ReadChunk(in.get(), mine.get(), static_cast<size_t>(chunk));
        if (n == 0) {
            ReportShort(kName, image, compared, expected);
            return 0;
        }
        if (n < 0) {
            const int err = errno;
            OLOG(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kName, image, err, std::strerror(err));
            return -1;
        }
        const ssize_t m = ReadChunk(cmp.get(), theirs.get(), static_cast<size_t>(n));
        if (m != n) {
            const int err = errno;
            OLOG(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kName, other, err, std::strerror(err));
            return -1;
        }
        if (std::memcmp(mine.get(), theirs.get(), static_cast<size_t>(n)) != 0) {
            OLOG(LOG_ERR, "%s:%d(%s) compare [%s] with [%s] error at offset 0x%llx.", kName, image, other,
                 static_cast<unsigned long long>(compared));
            return -1;
        }
        compared += n;
        gFlashWorkDone += static_cast<uint64_t>(n);
    }
}
