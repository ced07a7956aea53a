#include "isolated.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

std::string SfdiskStandIn() { return std::string(TESTBED_BIN_DIR) + "/sfdisk/sfdisk"; }

bool WriteText(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// In the child: the private file system view. Returns false on any failure.
bool SetUpChild(const Isolation &iso)
{
    if (unshare(CLONE_NEWNS) != 0) return false;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=8m") != 0) return false;
    if (mount("tmpfs", "/var/log", "tmpfs", 0, "size=8m") != 0) return false;
    if (iso.sfdisk) {
        // The stand-in is copied while the host's /tmp is hidden but the
        // build tree is still visible.
        if (mount("tmpfs", "/sbin", "tmpfs", 0, "size=16m") != 0) return false;
        std::error_code ec;
        std::filesystem::copy_file(SfdiskStandIn(), "/sbin/sfdisk", ec);
        if (ec || chmod("/sbin/sfdisk", 0755) != 0) return false;
        if (!WriteText("/tmp/sfdisk.table", iso.sfdiskTable)) return false;
        if (setenv("SFDISK_TABLE", "/tmp/sfdisk.table", 1) != 0) return false;
    }
    return true;
}

}  // namespace

std::string IsolationUnsupported(bool needSfdisk)
{
    if (geteuid() != 0) return "needs root for a private mount namespace";
    auto r = RunIsolated({}, [] { return std::string("ok"); });
    if (!r || *r != "ok") return "cannot make a private mount namespace with tmpfs mounts";
    if (needSfdisk && access(SfdiskStandIn().c_str(), X_OK) != 0) return "the sfdisk stand-in is not built";
    return "";
}

std::optional<std::string> RunIsolated(const Isolation &iso, const std::function<std::string()> &fn)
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
        if (!SetUpChild(iso)) _exit(2);
        const std::string out = fn();
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) _exit(3);
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

std::string FileText(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<none>";
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TempDir::TempDir()
{
    char tmpl[] = "/tmp/checks-test.XXXXXX";
    const char *made = mkdtemp(tmpl);
    path_ = made ? made : "";
}

TempDir::~TempDir()
{
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void TempDir::write(const std::string &relative, const std::string &content, unsigned mode) const
{
    const std::filesystem::path target = std::filesystem::path(path_) / relative;
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    WriteText(target.string(), content);
    chmod(target.c_str(), mode);
}
