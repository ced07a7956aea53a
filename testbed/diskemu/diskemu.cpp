// diskemu: a FUSE file system serving one disk image as the file "disk", the
// backing file of a loop device, so that the image holds exactly what the
// kernel wrote to the device: what a file system on it still keeps in the
// page cache has not reached the disk. The power can be cut: from then on the
// disk takes writes without keeping them (the machine goes on for a moment,
// but nothing more reaches the disk), and the image stays as the disk held it.
//
//   diskemu [--ready-fd FD] IMAGE MOUNTPOINT
//
// Runs in the foreground until SIGTERM/SIGINT, then unmounts. The image's size
// is the disk's; it is never changed.
//
// Files of the mount:
//   disk      the image: reads and writes (each write request is one write to
//             the disk, counted), flushes
//   control   write commands (one a line); read the state:
//               "power on|off\nwrites N\ndropped N\nflushes N\n"
//             (writes kept, writes dropped after the cut, flush requests)
//
// Control commands:
//   cut       the power fails now
//   cut N     the power fails after N more writes (each kept whole); N = 0 is
//             "cut"
//   count clear   the counters start again from 0
//   follow FILE   the disk shares its power with another device: before each
//             write it reads FILE (the flash emulator's control file) and the
//             power fails as soon as that reads "power off"; "follow" alone
//             ends it (the state read also looks at FILE)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>

#include "fuse_serve.h"

namespace {

int imageFd = -1;
uint64_t imageSize = 0;
bool powered = true;
int64_t writesLeft = -1;  // writes kept until the cut; -1: no cut planned
uint64_t writes = 0, dropped = 0, flushes = 0;
std::string powerLine;  // the control file of a device whose power this disk shares

enum Kind : uint64_t { kDisk = 1, kControl = 2 };

bool PowerLineOff();

std::string ControlText()
{
    if (powered && !powerLine.empty() && PowerLineOff()) powered = false;
    return std::string("power ") + (powered ? "on" : "off") + "\nwrites " + std::to_string(writes) + "\ndropped " +
           std::to_string(dropped) + "\nflushes " + std::to_string(flushes) + "\n";
}

bool Command(const std::string &line)
{
    std::istringstream in(line);
    std::string word, arg, rest;
    in >> word >> arg >> rest;
    if (word.empty()) return true;
    if (!rest.empty()) return false;
    if (word == "cut") {
        if (arg.empty()) {
            powered = false;
            return true;
        }
        char *end = nullptr;
        const long long n = strtoll(arg.c_str(), &end, 10);
        if (*end || n < 0) return false;
        if (n == 0) powered = false;
        else writesLeft = n;
        return true;
    }
    if (word == "follow") {
        powerLine = arg;
        return true;
    }
    if (word == "count" && arg == "clear") {
        writes = dropped = flushes = 0;
        return true;
    }
    return false;
}

// Whether the device followed reports its power gone. A file that cannot be
// read (the other device restarting) says nothing.
bool PowerLineOff()
{
    const int fd = open(powerLine.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[16] = {};
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    return n >= 9 && strncmp(text, "power off", 9) == 0;
}

int DeGetattr(const char *path, struct stat *st, fuse_file_info *)
{
    if (fuseserve::Stat(path, st, S_IFREG | 0600)) return 0;
    if (strcmp(path, "/disk") == 0) {
        st->st_size = (off_t)imageSize;
        st->st_blksize = 4096;
        st->st_blocks = (blkcnt_t)(imageSize / 512);
    } else if (strcmp(path, "/control") != 0) {
        return -ENOENT;
    }
    return 0;
}

int DeReaddir(const char *path, void *buf, fuse_fill_dir_t fill, off_t, fuse_file_info *, fuse_readdir_flags)
{
    if (strcmp(path, "/") != 0) return -ENOTDIR;
    for (const char *name : {".", "..", "disk", "control"}) fill(buf, name, nullptr, 0, (fuse_fill_dir_flags)0);
    return 0;
}

int DeOpen(const char *path, fuse_file_info *fi)
{
    if (strcmp(path, "/disk") == 0) fi->fh = kDisk;
    else if (strcmp(path, "/control") == 0) fi->fh = kControl;
    else return -ENOENT;
    fi->direct_io = 1;
    return 0;
}

int DeRead(const char *, char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    if (fi->fh == kControl) return fuseserve::ReadText(ControlText(), buf, size, off);
    if (off < 0) return -EINVAL;
    if ((uint64_t)off >= imageSize) return 0;
    const size_t n = (size_t)std::min<uint64_t>(size, imageSize - (uint64_t)off);
    size_t done = 0;
    while (done < n) {
        const ssize_t got = pread(imageFd, buf + done, n - done, off + (off_t)done);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return got < 0 ? -errno : -EIO;
        done += (size_t)got;
    }
    return (int)n;
}

int DeWrite(const char *, const char *buf, size_t size, off_t off, fuse_file_info *fi)
{
    if (fi->fh == kControl) return fuseserve::WriteCommands(buf, size, Command);
    if (off < 0) return -EINVAL;
    if ((uint64_t)off >= imageSize) return -ENOSPC;
    const size_t n = (size_t)std::min<uint64_t>(size, imageSize - (uint64_t)off);
    if (powered && !powerLine.empty() && PowerLineOff()) powered = false;
    if (!powered) {
        // The machine still runs for a moment; the disk keeps nothing.
        ++dropped;
        return (int)n;
    }
    size_t done = 0;
    while (done < n) {
        const ssize_t put = pwrite(imageFd, buf + done, n - done, off + (off_t)done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return put < 0 ? -errno : -EIO;
        done += (size_t)put;
    }
    ++writes;
    if (writesLeft > 0 && --writesLeft == 0) {
        writesLeft = -1;
        powered = false;
    }
    return (int)n;
}

int DeFsync(const char *, int, fuse_file_info *fi)
{
    if (fi && fi->fh == kDisk) ++flushes;
    return 0;
}

int DeTruncate(const char *, off_t, fuse_file_info *) { return 0; }

int Usage()
{
    fprintf(stderr, "usage: diskemu [--ready-fd FD] IMAGE MOUNTPOINT\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    std::string image, mountpoint;
    int readyFd = -1;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--ready-fd" && i + 1 < argc) readyFd = atoi(argv[++i]);
        else if (image.empty()) image = a;
        else if (mountpoint.empty()) mountpoint = a;
        else return Usage();
    }
    if (image.empty() || mountpoint.empty()) return Usage();

    imageFd = open(image.c_str(), O_RDWR | O_CLOEXEC);
    struct stat st;
    if (imageFd < 0 || fstat(imageFd, &st) != 0) {
        fprintf(stderr, "diskemu: cannot open %s: %s\n", image.c_str(), strerror(errno));
        return 1;
    }
    imageSize = (uint64_t)st.st_size;

    const fuseserve::Callbacks ops = {.getattr = DeGetattr,
                                      .truncate = DeTruncate,
                                      .open = DeOpen,
                                      .read = DeRead,
                                      .write = DeWrite,
                                      .fsync = DeFsync,
                                      .readdir = DeReaddir};
    const int rc = fuseserve::Serve("diskemu", ops, mountpoint, readyFd);
    close(imageFd);
    return rc;
}
