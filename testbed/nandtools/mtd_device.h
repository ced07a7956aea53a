// What the NAND tool stand-ins share: the device opened with its geometry
// from MEMGETINFO, the bad-block question, whole reads and writes, and the
// tools' error lines ("PROGRAM: error!: ...", as mtd-utils prints them).
#pragma once
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nandtools {

inline const char *gProgram = "";

inline void Error(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
inline void Error(const char *fmt, ...)
{
    std::fprintf(stderr, "%s: error!: ", gProgram);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// Same, followed by the errno line.
inline void ErrorErrno(int err, const char *what, const char *device)
{
    std::fprintf(stderr, "%s: error!: %s: %s\n            error %d (%s)\n", gProgram, device, what, err,
                 std::strerror(err));
}

// An MTD device open for the whole run.
struct Device {
    int fd = -1;
    mtd_info_user info{};
    bool nand = false;
    uint32_t page = 1;  // smallest writable unit

    ~Device()
    {
        if (fd >= 0) close(fd);
    }
    bool Open(const char *path, int flags)
    {
        fd = open(path, flags | O_CLOEXEC);
        if (fd < 0) {
            ErrorErrno(errno, "open failed", path);
            return false;
        }
        if (ioctl(fd, MEMGETINFO, &info) != 0) {
            ErrorErrno(errno, "MEMGETINFO failed", path);
            return false;
        }
        nand = info.type == MTD_NANDFLASH || info.type == MTD_MLCNANDFLASH;
        page = info.writesize ? info.writesize : 1;
        if (info.erasesize == 0 || info.size == 0) {
            Error("%s: the device reports no erase block size", path);
            return false;
        }
        return true;
    }
    // 1 bad, 0 good, -1 the request failed. NOR flash has no bad blocks.
    int IsBad(uint64_t offset) const
    {
        if (!nand) return 0;
        loff_t at = static_cast<loff_t>(offset);
        const int rc = ioctl(fd, MEMGETBADBLOCK, &at);
        return rc < 0 ? -1 : rc > 0;
    }
};

inline bool ReadAll(int fd, void *buffer, size_t length, uint64_t offset)
{
    auto *p = static_cast<char *>(buffer);
    while (length) {
        const ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

inline bool WriteAll(int fd, const void *buffer, size_t length)
{
    const auto *p = static_cast<const char *>(buffer);
    while (length) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A number as mtd-utils reads it: decimal, 0x hexadecimal or 0 octal, with
// an optional KiB/MiB/GiB suffix.
inline bool ParseNumber(const char *text, uint64_t *out)
{
    if (!text || !*text || *text == '-') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text, &end, 0);
    if (errno || end == text) return false;
    if (!std::strcmp(end, "KiB")) v <<= 10;
    else if (!std::strcmp(end, "MiB")) v <<= 20;
    else if (!std::strcmp(end, "GiB")) v <<= 30;
    else if (*end) return false;
    *out = v;
    return true;
}

}  // namespace nandtools
