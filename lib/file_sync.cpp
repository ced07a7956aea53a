// Making what was written durable: a file's data, the directory entry that
// names it, and the file system's own allocation records. A file written,
// synced and renamed over its final name is either the old file or the new
// one after a power cut, never a part of either.
//
// A file system without a journal (ext2, FAT: the boot file systems) needs
// more than the file and its directory: fsync() writes a file's data and
// inode and a directory's entries, but not the block and inode bitmaps,
// group descriptors and free counts (the FAT) that say which blocks and
// inodes are taken. Those are written by the kernel whenever it likes, so
// a cut can leave a directory entry naming an inode the bitmaps call free
// (the next allocation hands it out again), or, worse, an entry still
// naming a file whose blocks were already marked free. Every change is
// therefore made in this order, with a sync of the whole file system
// (syncfs) between the steps, so that the disk is consistent at each step:
//
//   1. the new file is written under a temporary name and synced, then the
//      file system: its inode, blocks and entry are all recorded;
//   2. the file it replaces (or that is removed) is held open, so that its
//      blocks and inode stay allocated while it is unnamed;
//   3. the rename (or unlink), its directory synced, then the file system:
//      no entry names the old file any more, and whatever the rename took
//      (a new directory block) is recorded;
//   4. the old file is closed, which frees it, and the file system synced.
//
// A cut between steps leaves at worst the old file's blocks taken by no
// name (room lost until the file system is checked), never an entry naming
// freed blocks. What remains is a cut inside one sync: the kernel writes a
// file system's inodes and directories before the block device's buffers
// (the bitmaps) in the same sync, so a cut in that moment of step 1 can
// leave the temporary file's entry naming an inode not yet marked taken.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

namespace {

// The directory that holds path, into dir. False (errno set) when it does
// not fit.
bool DirOf(const char *path, char *dir, size_t size)
{
    const char *slash = std::strrchr(path, '/');
    const char *text = ".";
    size_t length = 1;
    if (slash == path) {
        text = "/";
    } else if (slash) {
        text = path;
        length = static_cast<size_t>(slash - path);
    }
    if (length >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(dir, text, length);
    dir[length] = '\0';
    return true;
}

// The directory that holds path, opened for syncing; not open (errno set)
// when path is empty or its directory cannot be opened.
UniqueFd OpenDirOf(const char *path)
{
    char dir[4096];
    if (!path || !*path) {
        errno = EINVAL;
        return UniqueFd();
    }
    if (!DirOf(path, dir, sizeof dir)) return UniqueFd();
    return UniqueFd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// syncfs() on the file system of the open descriptor, errno kept on success.
bool SyncFs(int fd)
{
    const int saved = errno;
    if (syncfs(fd) != 0) return false;
    errno = saved;
    return true;
}

// Holds path open (when it is a regular file that can be opened) so that
// its blocks stay allocated after its name is gone, until the holder is
// released.
UniqueFd HoldFile(const char *path)
{
    const int saved = errno;
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    errno = saved;
    return fd;
}

// Steps 3 and 4 after the name was changed in dirFd's directory: the
// directory and the file system synced, then the held file freed and the
// file system synced again.
bool SettleAfterNameChange(int dirFd, UniqueFd held)
{
    if (fsync(dirFd) != 0 || !SyncFs(dirFd)) return false;
    if (!held) return true;
    held.reset();
    return SyncFs(dirFd);
}

}  // namespace

bool OLIBCFileSync(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    // A directory cannot be opened for writing; a file opened for reading
    // is synced just the same.
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    return fsync(fd.get()) == 0;
}

bool OLIBCDirSyncOf(const char *path)
{
    if (!path || !*path) {
        errno = EINVAL;
        return false;
    }
    char dir[4096];
    if (!DirOf(path, dir, sizeof dir)) return false;
    return OLIBCFileSync(dir);
}

bool OLIBCFsSyncOf(const char *path)
{
    UniqueFd fd = OpenDirOf(path);
    return fd && SyncFs(fd.get());
}

bool OLIBCRenameDurably(const char *from, const char *to)
{
    if (!from || !*from) {
        errno = EINVAL;
        return false;
    }
    UniqueFd dirFd = OpenDirOf(to);
    if (!dirFd) return false;
    {
        UniqueFd file(open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (!file || fsync(file.get()) != 0 || !SyncFs(file.get())) return false;
    }
    UniqueFd held = HoldFile(to);
    if (rename(from, to) != 0) return false;
    return SettleAfterNameChange(dirFd.get(), std::move(held));
}

bool OLIBCUnlinkDurably(const char *path)
{
    UniqueFd dirFd = OpenDirOf(path);
    if (!dirFd) return false;
    UniqueFd held = HoldFile(path);
    if (unlink(path) != 0) return false;
    return SettleAfterNameChange(dirFd.get(), std::move(held));
}
