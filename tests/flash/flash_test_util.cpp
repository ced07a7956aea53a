/*
 * Gives each device access its own freshly opened descriptor, so every helper call shows in the
 * emulator's op log as an open, one operation and a close. Pread and Pwrite return a byte count or
 * -errno, Ioctl returns 0 or a positive errno, and CountLog scans the op log as it stands.
 */
#include "flash_test_util.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace flashtest {

ssize_t FlashTest::Pread(const std::string &dev, std::string *out, size_t len, off_t off)
{
    int fd = open(dev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    out->assign(len, '\0');
    ssize_t n = pread(fd, out->data(), len, off);
    // errno is saved before close, which may overwrite it.
    int err = errno;
    close(fd);
    if (n < 0) return -err;
    // A short read shrinks the string, so 100 bytes asked for 10 before a window's end give a
    // 10-byte string.
    out->resize((size_t)n);
    return n;
}

ssize_t FlashTest::Pwrite(const std::string &dev, const std::string &data, off_t off)
{
    int fd = open(dev.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    ssize_t n = pwrite(fd, data.data(), data.size(), off);
    int err = errno;
    close(fd);
    return n < 0 ? -err : n;
}

int FlashTest::Ioctl(const std::string &dev, unsigned long request, void *arg)
{
    int fd = open(dev.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = ioctl(fd, request, arg);
    int err = errno;
    close(fd);
    return rc == 0 ? 0 : err;
}

int FlashTest::CountLog(const std::string &prefix) const
{
    int n = 0;
    for (const std::string &l : flash_->opLog())
        if (l.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

}  // namespace flashtest
