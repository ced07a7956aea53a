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

namespace fuzz {

namespace {

[[noreturn]] void SetupFailed(const char *what, const std::string &path)
{
    std::fprintf(stderr, "fuzz set-up: %s %s: %s (the fuzz targets run as root)\n", what, path.c_str(),
                 std::strerror(errno));
    std::_Exit(2);
}

}  // namespace

void PrivateSystem()
{
    if (unshare(CLONE_NEWNS) != 0) SetupFailed("unshare", "mount namespace");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) SetupFailed("mount", "/ private");
    for (const char *dir : {"/tmp", "/var/log"}) {
        if (mount("fuzz", dir, "tmpfs", 0, "size=64m") != 0) SetupFailed("mount tmpfs", dir);
    }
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
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
