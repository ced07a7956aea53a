// What the testbed's FUSE emulators share (testbed/flashemu, testbed/diskemu):
// the settings that make every request reach the emulator, the stat of their
// fixed files, their text files (state to read, commands to write) and the
// serving of one file system at a mount point until a signal ends it.
#pragma once
#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>

namespace fuseserve {

// Fills st for one of the emulator's entries: owned by this process's user,
// one link, mode as given (S_IFREG or S_IFDIR with permissions), size bytes.
// The root directory ("/") gets S_IFDIR | 0755 and two links whatever mode
// says; returns whether path was the root.
bool Stat(const char *path, struct stat *st, mode_t mode, off_t size = 0);

// A read of off..off+size of a text file: the bytes copied into buf, their
// count returned (0 at or past the end, and for a negative offset).
int ReadText(const std::string &text, char *buf, size_t size, off_t off);

// A write of commands to a control file, one a line: each line goes to
// command; returns size when every line was taken, -EINVAL at the first line
// command refused (the lines before it stay done).
int WriteCommands(const char *buf, size_t size, const std::function<bool(const std::string &)> &command);

// The requests an emulator answers itself, with libfuse's callbacks (in the
// order of fuse_operations); Serve fills in the rest.
struct Callbacks {
    decltype(fuse_operations::getattr) getattr = nullptr;
    decltype(fuse_operations::truncate) truncate = nullptr;
    decltype(fuse_operations::open) open = nullptr;
    decltype(fuse_operations::read) read = nullptr;
    decltype(fuse_operations::write) write = nullptr;
    decltype(fuse_operations::release) release = nullptr;
    decltype(fuse_operations::fsync) fsync = nullptr;
    decltype(fuse_operations::readdir) readdir = nullptr;
    decltype(fuse_operations::ioctl) ioctl = nullptr;
};

// Serves callbacks at mountpoint as the file system name (fsname and subtype;
// other users of the machine may use it when this process runs as root)
// with threads worker threads (1: the single-threaded loop). Besides
// callbacks: init caches nothing in the kernel (data, attributes,
// names, missing names), so that every read, write and look-up reaches the
// emulator, and takes writes of up to 1 MiB a request (hardRemove: an
// unlinked open file is gone at once, no hidden renames); flush, chmod,
// chown and time stamps are accepted and ignored. Once mounted, one byte
// goes to readyFd (if >= 0), which is closed. Runs until SIGTERM, SIGINT or
// SIGHUP, then unmounts. Returns 0 when the loop ended normally or by one of
// those signals, 1 otherwise (errors on standard error, with name in front).
int Serve(const char *name, const Callbacks &callbacks, const std::string &mountpoint, int readyFd,
          unsigned threads = 1, bool hardRemove = false);

}  // namespace fuseserve
