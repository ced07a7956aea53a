/*
 * Provides test helpers: a unique temporary directory that is deleted with its contents on
 * destruction, binary whole-file writes and reads, and a way to run a function in a forked child
 * with a private mount namespace. The child's text comes back through a pipe.
 * MountNamespaceUnsupported probes that mechanism by mounting a tmpfs inside it.
 */
#include "lib_test_util.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

TempDir::TempDir()
{
    std::string tmpl = testing::TempDir() + "/olibc.XXXXXX";
    // mkdtemp fills in the XXXXXX in place. On failure path_ stays empty, and the destructor then
    // removes nothing.
    if (mkdtemp(tmpl.data())) path_ = tmpl;
}

TempDir::~TempDir()
{
    if (path_.empty()) return;
    std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
        // Left behind in the test temporary folder.
    }
}

bool WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // False when the file could not be opened or the write failed.
    return static_cast<bool>(out);
}

std::optional<std::string> ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file gives nullopt, unlike an empty file, which gives "".
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::optional<std::string> InMountNamespace(const std::function<std::string()> &fn)
{
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        if (unshare(CLONE_NEWNS) != 0) _exit(2);
        // Making every mount under / private keeps the child's mounts from propagating back to the
        // parent's namespace.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(3);
        const std::string out = fn();
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(4);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    // Closing the parent's write end lets read reach end of file once the child has exited.
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    // Every set-up failure (codes 2 to 4), a signal, or a nonzero status makes the result nullopt.
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string MountNamespaceUnsupported()
{
    if (geteuid() != 0) return "needs root for a private mount namespace";
    TempDir dir;
    const std::string target = dir.path();
    auto r = InMountNamespace([&] {
        // The tmpfs vanishes with the child's namespace; the parent's TempDir then removes an
        // ordinary directory.
        return mount("tmpfs", target.c_str(), "tmpfs", 0, "size=1m") == 0 ? std::string("ok") : std::string("no");
    });
    if (!r || *r != "ok") return "cannot make a private mount namespace with tmpfs mounts";
    return "";
}
