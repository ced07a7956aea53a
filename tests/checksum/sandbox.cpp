#include "sandbox.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

std::string CksumStandIn() { return std::string(TESTBED_BIN_DIR) + "/cksum/cksum"; }

std::string SandboxUnsupported()
{
    if (geteuid() != 0) return "needs root for a private mount namespace";
    if (access(CksumStandIn().c_str(), X_OK) != 0) return "the checksum tool stand-in is not built: " + CksumStandIn();
    auto r = InSandbox([] { return std::string("ok"); }, {{{"/dev/null", "probe"}}});
    if (!r || *r != "ok") return "cannot make a private mount namespace with tmpfs and bind mounts";
    return "";
}

namespace {

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

bool CreateAndBind(const std::string &source, const std::string &target)
{
    const int fd = open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    close(fd);
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

// The child's set-up; the step that failed, or null.
const char *SetUp(const SandboxOptions &opts)
{
    if (unshare(CLONE_NEWNS) != 0) return "unshare";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "private /";
    // Everything bound later is opened first (in this namespace): the tmpfs
    // mounts hide the host's /tmp and /dev, where the sources may live.
    const int tool = open(CksumStandIn().c_str(), O_PATH | O_CLOEXEC);
    const int null = open("/dev/null", O_PATH | O_CLOEXEC);
    std::vector<int> devices;
    for (const auto &d : opts.devices) devices.push_back(open(d.first.c_str(), O_PATH | O_CLOEXEC));
    if (tool < 0 || null < 0) return "open the tool or /dev/null";
    for (int fd : devices)
        if (fd < 0) return "open a device";
    if (mount("tmpfs", "/tmp", "tmpfs", 0, "size=32m") != 0) return "tmpfs /tmp";
    if (mount(FdPath(tool).c_str(), "/usr/bin/cksum", nullptr, MS_BIND, nullptr) != 0) return "bind the tool";
    if (!opts.devices.empty()) {
        if (mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) return "tmpfs /dev";
        if (!CreateAndBind(FdPath(null), "/dev/null")) return "bind /dev/null";
        for (size_t i = 0; i < devices.size(); ++i)
            if (!CreateAndBind(FdPath(devices[i]), "/dev/" + opts.devices[i].second)) return "bind a device";
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> InSandbox(const std::function<std::string()> &fn, const SandboxOptions &opts)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        if (const char *step = SetUp(opts)) {
            std::fprintf(stderr, "sandbox set-up: %s: %s\n", step, std::strerror(errno));
            _exit(2);
        }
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

bool WriteFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return static_cast<bool>(out);
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool BindOver(const std::string &source, const std::string &target)
{
    return mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

ProgramResult RunProgram(const std::vector<std::string> &argv, const std::string &stdinText)
{
    ProgramResult r;
    char inTmpl[] = "/tmp/checksum-test-in-XXXXXX";
    char outTmpl[] = "/tmp/checksum-test-out-XXXXXX";
    char errTmpl[] = "/tmp/checksum-test-err-XXXXXX";
    const int in = mkstemp(inTmpl), out = mkstemp(outTmpl), err = mkstemp(errTmpl);
    if (in < 0 || out < 0 || err < 0) return r;
    if (write(in, stdinText.data(), stdinText.size()) != static_cast<ssize_t>(stdinText.size())) return r;
    lseek(in, 0, SEEK_SET);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    close(in);
    close(out);
    close(err);
    r.out = ReadFile(outTmpl);
    r.err = ReadFile(errTmpl);
    unlink(inTmpl);
    unlink(outTmpl);
    unlink(errTmpl);
    return r;
}
