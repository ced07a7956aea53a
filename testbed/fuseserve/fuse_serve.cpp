/*
 * Holds the FUSE helpers the emulators share: filling a stat, serving a read from an in-memory
 * text, handing written lines to a command callback, and Serve, which mounts and runs one file
 * system. Serve builds a fuse_operations table from the emulator's Callbacks plus this file's
 * fixed handlers, then goes through fuse_new, fuse_mount, the signal handlers, the ready byte and
 * the loop, and undoes those steps in reverse order when the loop ends. gHardRemove is the one
 * piece of shared state: Serve sets it before fuse_new, and Init reads it when libfuse starts the
 * connection.
 */
#include "fuse_serve.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace fuseserve {

bool Stat(const char *path, struct stat *st, mode_t mode, off_t size)
{
    memset(st, 0, sizeof *st);
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_nlink = 1;
    // The root test comes after the common fields, so the root also gets this user's ownership,
    // while the caller's mode and size are dropped for it.
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return true;
    }
    st->st_mode = mode;
    st->st_size = size;
    return false;
}

int ReadText(const std::string &text, char *buf, size_t size, off_t off)
{
    // The sign test comes first so the unsigned cast is only done on a non-negative offset; an
    // offset equal to the length also yields 0, e.g. off 10 on a 10-byte text.
    if (off < 0 || (uint64_t)off >= text.size()) return 0;
    // Example: a 10-byte text read with off 6 and size 100 copies n = min(100, 4) = 4 bytes.
    const size_t n = std::min(size, text.size() - (size_t)off);
    memcpy(buf, text.data() + off, n);
    return (int)n;
}

int WriteCommands(const char *buf, size_t size, const std::function<bool(const std::string &)> &command)
{
    std::istringstream in(std::string(buf, size));
    // getline drops each newline, a last line without one still becomes a command, an empty line
    // between two newlines is passed on as "", and an empty buffer runs nothing and returns 0.
    for (std::string line; std::getline(in, line);)
        if (!command(line)) return -EINVAL;
    return (int)size;
}

namespace {

// Process-wide, because Init only receives conn and cfg and so cannot see Serve's arguments.
bool gHardRemove = false;

void *Init(fuse_conn_info *conn, fuse_config *cfg)
{
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    if (gHardRemove) cfg->hard_remove = 1;
    // 1 << 20 is 1048576 bytes.
    conn->max_write = 1 << 20;
    return nullptr;
}

int Flush(const char *, fuse_file_info *) { return 0; }
int Chmod(const char *, mode_t, fuse_file_info *) { return 0; }
int Chown(const char *, uid_t, gid_t, fuse_file_info *) { return 0; }
int Utimens(const char *, const struct timespec[2], fuse_file_info *) { return 0; }

}  // namespace

int Serve(const char *name, const Callbacks &callbacks, const std::string &mountpoint, int readyFd, unsigned threads,
          bool hardRemove)
{
    gHardRemove = hardRemove;
    // Value-initialised, so every operation that is not assigned below stays null.
    fuse_operations ops = {};
    ops.getattr = callbacks.getattr;
    ops.truncate = callbacks.truncate;
    ops.open = callbacks.open;
    ops.read = callbacks.read;
    ops.write = callbacks.write;
    ops.release = callbacks.release;
    ops.fsync = callbacks.fsync;
    ops.readdir = callbacks.readdir;
    ops.ioctl = callbacks.ioctl;
    ops.init = Init;
    ops.flush = Flush;
    ops.chmod = Chmod;
    ops.chown = Chown;
    ops.utimens = Utimens;
    std::string opts = std::string("fsname=") + name + ",subtype=" + name;
    // allow_other is added only when running as root.
    if (getuid() == 0) opts = "allow_other," + opts;
    std::string arg0 = name;
    char argo[] = "-o";
    // An argv-like array of program name, "-o" and the option string; it points into arg0, argo
    // and opts, which must stay alive while fuse_new parses it.
    char *fargv[] = {arg0.data(), argo, opts.data()};
    fuse_args args = FUSE_ARGS_INIT(3, fargv);
    fuse *f = fuse_new(&args, &ops, sizeof ops, nullptr);
    // The arguments are freed straight after fuse_new, before its result is checked, so both the
    // failure path and the success path release them.
    fuse_opt_free_args(&args);
    if (!f) {
        fprintf(stderr, "%s: fuse_new failed\n", name);
        return 1;
    }
    if (fuse_mount(f, mountpoint.c_str()) != 0) {
        fprintf(stderr, "%s: cannot mount on %s\n", name, mountpoint.c_str());
        fuse_destroy(f);
        return 1;
    }
    fuse_session *se = fuse_get_session(f);
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_unmount(f);
        fuse_destroy(f);
        return 1;
    }
    // The ready byte goes out only after the mount and the signal handlers are in place, so
    // whoever waits on readyFd can use the mount at once; the write's result is ignored.
    if (readyFd >= 0) {
        (void)!write(readyFd, "1", 1);
        close(readyFd);
    }
    int rc;
    if (threads > 1) {
        fuse_loop_config *cfg = fuse_loop_cfg_create();
        // clone_fd 0 makes all workers read from the session's one descriptor; idle threads equal
        // to the maximum keep the workers from being dropped when they go idle.
        fuse_loop_cfg_set_clone_fd(cfg, 0);
        fuse_loop_cfg_set_max_threads(cfg, threads);
        fuse_loop_cfg_set_idle_threads(cfg, threads);
        rc = fuse_loop_mt(f, cfg);
        fuse_loop_cfg_destroy(cfg);
    } else {
        rc = fuse_loop(f);
    }
    fuse_remove_signal_handlers(se);
    fuse_unmount(f);
    fuse_destroy(f);
    // A loop ended by a signal returns the signal's number.
    return rc == 0 || rc == SIGTERM || rc == SIGINT || rc == SIGHUP ? 0 : 1;
}

}  // namespace fuseserve
