/*
 * Builds the private mount namespace the fuzz targets run in and supplies their file helpers and
 * input splitting. PrivateSystem has to run before any target touches a fixed path: it unshares
 * the mount namespace, stops mounts from propagating, covers /tmp and /var/log with empty tmpfs,
 * and then binds back the old /tmp entries the process itself uses, as found by OwnEntriesOfTmp.
 * Set-up failures end the process with status 2 through SetupFailed, while Fail aborts so that
 * libFuzzer records a crash.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <vector>

namespace fuzz {

namespace {

[[noreturn]] void SetupFailed(const char *what, const std::string &path)
{
    std::fprintf(stderr, "fuzz set-up: %s %s: %s (the fuzz targets run as root)\n", what, path.c_str(),
                 std::strerror(errno));
    // std::_Exit ends the process at once without exit handlers and without the abort that Fail
    // uses.
    std::_Exit(2);
}

// The entries of /tmp that this process itself lives in: those holding its
// program, its working directory or a path on its command line (the
// corpus, "-flag=/tmp/..."). A checkout under /tmp stays reachable below
// the private /tmp.
std::set<std::string> OwnEntriesOfTmp()
{
    std::vector<std::string> paths;
    std::error_code ec;
    paths.push_back(std::filesystem::read_symlink("/proc/self/exe", ec).string());
    paths.push_back(std::filesystem::current_path(ec).string());
    const std::string cmdline = ReadFile("/proc/self/cmdline");
    for (size_t at = 0; at < cmdline.size();) {
        const size_t end = cmdline.find('\0', at);
        std::string arg = cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // A flag argument keeps only its path, so "-dict=/tmp/d" becomes "/tmp/d".
        if (const size_t eq = arg.find("=/"); arg[0] == '-' && eq != std::string::npos) arg.erase(0, eq + 1);
        paths.push_back(std::filesystem::absolute(arg, ec).lexically_normal().string());
        if (end == std::string::npos) break;
        at = end + 1;
    }
    std::set<std::string> entries;
    for (const std::string &path : paths) {
        if (path.rfind("/tmp/", 0) != 0) continue;
        // "/tmp/corpus/x" gives "corpus"; for "/tmp/file", find returns npos, and substr then
        // takes the rest, "file".
        const std::string name = path.substr(5, path.find('/', 5) - 5);  // to the next '/' or the end
        if (!name.empty() && name != "." && name != "..") entries.insert(name);
    }
    return entries;
}

}  // namespace

void PrivateSystem()
{
    if (unshare(CLONE_NEWNS) != 0) SetupFailed("unshare", "mount namespace");
    // If / were a shared mount, the tmpfs mounts below could propagate back to the host's
    // namespace.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed("mount", "/ private");
    const std::set<std::string> own = OwnEntriesOfTmp();
    // The old /tmp is opened before tmpfs covers it, so its entries stay reachable through
    // /proc/self/fd afterwards.
    const int oldTmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (oldTmp < 0) SetupFailed("open", "/tmp");
    for (const char *dir : {"/tmp", "/var/log"}) {
        if (mount("fuzz", dir, "tmpfs", 0, "size=64m") != 0) SetupFailed("mount tmpfs", dir);
    }
    for (const std::string &name : own) {
        const std::string from = "/proc/self/fd/" + std::to_string(oldTmp) + "/" + name;
        const std::string to = "/tmp/" + name;
        struct stat st;
        if (stat(from.c_str(), &st) != 0) continue;
        // A bind mount needs a target of the same kind, a directory for a directory and a file for
        // a file.
        if (S_ISDIR(st.st_mode)) MakeDirs(to);
        else if (!WriteFile(to, "")) SetupFailed("create", to);
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) SetupFailed("bind", to);
    }
    close(oldTmp);
}

void BindFile(const std::string &source, const std::string &target)
{
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        SetupFailed("bind", source + " over " + target);
}

void MakeDirs(const std::string &path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) SetupFailed("mkdir", path);
}

bool WriteFile(const std::string &path, std::string_view content)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        // Interrupted writes are retried; an error or a zero-byte write leaves done short, so the
        // result is false.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = close(fd) == 0 && done == content.size();
    return ok;
}

std::string ReadFile(const std::string &path)
{
    std::string out;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return out;
}

void RemoveAll(const std::string &path)
{
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

std::vector<std::string_view> Sections(const uint8_t *data, size_t size, size_t count)
{
    std::vector<std::string_view> out;
    std::string_view rest(reinterpret_cast<const char *>(data), size);
    // There are at most count-1 cuts. For "a\0b\0c" with count 2, the pieces are "a" and "b\0c";
    // count 0 gives no pieces.
    for (size_t i = 0; i + 1 < count; ++i) {
        const size_t nul = rest.find('\0');
        if (nul == std::string_view::npos) break;
        out.push_back(rest.substr(0, nul));
        rest.remove_prefix(nul + 1);
    }
    if (count > 0) out.push_back(rest);
    return out;
}

void Fail(const char *what, const std::string &detail)
{
    std::fprintf(stderr, "==fuzz== check failed: %s\n%s\n", what, detail.c_str());
    // The report is flushed before abort raises SIGABRT, so it appears ahead of libFuzzer's crash
    // output.
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
