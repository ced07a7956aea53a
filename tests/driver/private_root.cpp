/*
 * Runs a function in a forked child with its own mount namespace and fresh tmpfs mounts on /tmp
 * and /var/log, then passes the function's string back through a pipe. PrivateRootUnsupported
 * probes this by running a trivial function.
 */
#include "private_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

std::string PrivateRootUnsupported()
{
    if (geteuid() != 0) return "needs root for a private mount namespace";
    auto r = InPrivateRoot([] { return std::string("ok"); });
    if (!r || *r != "ok") return "cannot make a private mount namespace with tmpfs mounts";
    return "";
}

std::optional<std::string> InPrivateRoot(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNS) != 0) _exit(2);
        // Making every mount private keeps the tmpfs mounts below from reaching the host's
        // namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
        if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=8m") != 0) _exit(4);
        if (mount("tmpfs", "/var/log", "tmpfs", 0, "size=8m") != 0) _exit(5);
        std::string out = fn();
        size_t done = 0;
        while (done < out.size()) {
            ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(6);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // The parent must close its write end, or the read loop never sees end of file.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Any nonzero exit (2 to 6 for a failed step) or death by signal gives nullopt, even when
    // output arrived.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string ReadWholeFile(const std::string &path)
{
    // A missing file gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
