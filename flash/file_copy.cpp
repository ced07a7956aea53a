// Chunked copy of an image onto a flash device and comparison of the two.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "flash/file_copy.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

uint64_t gFlashWorkDone;

namespace {

using Buffer = std::unique_ptr<char, FreeDeleter>;

Buffer Allocate(int64_t chunk, const char *op)
{
    Buffer b;
    if (static_cast<uint64_t>(chunk) <= static_cast<uint64_t>(SSIZE_MAX)) {
        b.reset(static_cast<char *>(std::malloc(static_cast<size_t>(chunk))));
    } else {
        errno = ENOMEM;
    }
    if (!b) {
        OLOG_ERRNO(LOG_ERR, "%s:%d(%s) malloc [%zd] fail: (%d) %s.", op, static_cast<ssize_t>(chunk));
    }
    return b;
}

UniqueFd Open(const char *path, int flags, const char *op)
{
    UniqueFd fd(open(path, flags | O_CLOEXEC));
    if (!fd) {
        OLOG_ERRNO(LOG_ERR, "%s:%d(%s) open [%s] error: (%d) %s.", op, path);
    }
    return fd;
}

void ReportShort(const char *op, const char *path, int64_t handled, int64_t expected)
{
    if (handled == expected) return;
    OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] only %lld bytes, %lld bytes needed: (%d) %s.", op, path,
               static_cast<long long>(handled), static_cast<long long>(expected));
}

// Page geometry of a destination that is a NAND-type MTD device: the write
// size (bytes per page) and the device size; both 0 for NOR flash (write
// size 1), plain files and anything else that does not answer MEMGETINFO.
struct PageGeometry {
    uint32_t page = 0;
    uint32_t size = 0;
};

PageGeometry PagesOf(int fd)
{
    mtd_info_user info;
    std::memset(&info, 0, sizeof info);
    const int saved = errno;
    PageGeometry g;
    if (ioctl(fd, MEMGETINFO, &info) == 0 && info.writesize > 1) {
        g.page = info.writesize;
        g.size = info.size;
    }
    errno = saved;
    return g;
}

// Length of the write that ends an image of `n` more bytes at offset `at`:
// on a device that programs whole pages only, the image's last page is
// filled up with the erased value 0xFF, unless that would run past the end
// of the device (then the bytes as they are, and the device answers).
int64_t PaddedLength(const PageGeometry &g, int64_t at, int64_t n)
{
    if (g.page == 0) return n;
    const int64_t end = at + n;
    const int64_t tail = end % g.page;
    if (tail == 0) return n;
    const int64_t padded = n + (g.page - tail);
    if (at + padded > static_cast<int64_t>(g.size)) return n;
    return padded;
}

// What a copy or a comparison works with: the image open for reading, the
// other file open with otherFlags, a buffer of one chunk, and how far the
// image has been handled.
struct Transfer {
    const char *op;
    const char *path;  // the image's
    int64_t expected, chunk;
    UniqueFd image, other;
    Buffer buffer;
    int64_t done = 0;

    // Reads the image's next chunk into the buffer: its length; 0 at the
    // image's end (logged when that is not at the expected length); -1
    // (logged) on a read error.
    ssize_t Next()
    {
        errno = 0;
        const ssize_t n = OLIBCFdReadFull(image.get(), buffer.get(), static_cast<size_t>(chunk));
        if (n == 0) ReportShort(op, path, done, expected);
        if (n < 0) return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", op, path);
        return n;
    }
};

// Opens both files and allocates the buffer, in that order. False at once
// for a missing path or an expected length or chunk of 0, and (logged)
// when a file cannot be opened or the buffer allocated.
bool Begin(const char *op, const char *image, const char *other, int otherFlags, int64_t expected, int64_t chunk,
           Transfer *t)
{
    if (!image || !other || expected == 0 || chunk <= 0) return false;
    t->op = op;
    t->path = image;
    t->expected = expected;
    t->chunk = chunk;
    t->image = Open(image, O_RDONLY, op);
    if (!t->image) return false;
    t->other = Open(other, otherFlags, op);
    if (!t->other) return false;
    t->buffer = Allocate(chunk, op);
    return static_cast<bool>(t->buffer);
}

}  // namespace

int UPDTCopyFile(const char *source, const char *destination, int64_t expected, int64_t chunk, uint64_t *work)
{
    static constexpr const char *kName = "UPDTCopyFile";
    Transfer t;
    if (!Begin(kName, source, destination, O_WRONLY, expected, chunk, &t)) return -1;
    const PageGeometry pages = PagesOf(t.other.get());

    for (;;) {
        const ssize_t n = t.Next();
        if (n <= 0) return n == 0 ? 0 : -1;
        // A short read is the image's last chunk; on NAND it is written
        // as whole pages.
        const int64_t length = n < chunk ? PaddedLength(pages, t.done, n) : n;
        char *data = t.buffer.get();
        Buffer padded;
        if (length > n) {
            if (length > chunk) {
                padded = Allocate(length, kName);
                if (!padded) return -1;
                std::memcpy(padded.get(), t.buffer.get(), static_cast<size_t>(n));
                data = padded.get();
            }
            std::memset(data + n, 0xFF, static_cast<size_t>(length - n));
        }
        if (!OLIBCFdWriteAll(t.other.get(), data, static_cast<size_t>(length))) {
            return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) write file [%s] error: (%d) %s.", kName, destination);
        }
        t.done += n;
        if (work) *work += static_cast<uint64_t>(n);
    }
}

int UPDTVerifyFile(const char *image, const char *other, int64_t expected, int64_t chunk, uint64_t *work)
{
    static constexpr const char *kName = "UPDTVerifyFile";
    Transfer t;
    if (!Begin(kName, image, other, O_RDONLY, expected, chunk, &t)) return -1;
    Buffer theirs = Allocate(chunk, kName);
    if (!theirs) return -1;

    for (;;) {
        const ssize_t n = t.Next();
        if (n <= 0) return n == 0 ? 0 : -1;
        const ssize_t m = OLIBCFdReadFull(t.other.get(), theirs.get(), static_cast<size_t>(n));
        if (m != n) {
            return OLOG_ERRNO(LOG_ERR, "%s:%d(%s) read file [%s] error: (%d) %s.", kName, other);
        }
        if (std::memcmp(t.buffer.get(), theirs.get(), static_cast<size_t>(n)) != 0) {
            OLOG(LOG_ERR, "%s:%d(%s) compare [%s] with [%s] error at offset 0x%llx.", kName, image, other,
                 static_cast<unsigned long long>(t.done));
            return -1;
        }
        t.done += n;
        if (work) *work += static_cast<uint64_t>(n);
    }
}
