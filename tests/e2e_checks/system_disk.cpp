#include "system_disk.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Runs a program (no shell) and returns its exit status and standard output.
int Run(const std::vector<std::string> &argv, std::string *out)
{
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(fds[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    if (out) *out = text;
    return WEXITSTATUS(status);
}

bool Have(const char *tool)
{
    for (const char *dir : {"/sbin/", "/usr/sbin/", "/bin/", "/usr/bin/"}) {
        if (access((std::string(dir) + tool).c_str(), X_OK) == 0) return true;
    }
    return false;
}

}  // namespace

std::string SystemDisk::Unsupported()
{
    if (geteuid() != 0) return "needs root to attach loop devices";
    if (!Have("mkfs.ext2")) return "mkfs.ext2 is missing (e2fsprogs)";
    if (!Have("losetup")) return "losetup is missing (util-linux)";
    if (access("/dev/loop-control", R_OK | W_OK) != 0) return "no /dev/loop-control";
    return "";
}

SystemDisk::SystemDisk(const std::map<std::string, std::string> &files, uint64_t bytes) : bytes_(bytes)
{
    char tmpl[] = "/tmp/system-disk.XXXXXX";
    if (!mkdtemp(tmpl)) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    const std::filesystem::path tree = std::filesystem::path(dir_) / "tree";
    const std::string image = dir_ + "/disk.img";
    std::error_code ec;
    std::filesystem::create_directories(tree, ec);
    for (const auto &[path, content] : files) {
        const std::filesystem::path target = tree / path;
        std::filesystem::create_directories(target.parent_path(), ec);
        std::ofstream(target, std::ios::binary) << content;
    }
    std::ofstream(image, std::ios::binary).close();
    if (truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) {
        error_ = "cannot size the image";
        return;
    }
    std::string out;
    if (Run({"mkfs.ext2", "-q", "-F", "-b", "1024", "-d", tree.string(), image}, &out) != 0) {
        error_ = "mkfs.ext2 failed";
        return;
    }
    if (Run({"losetup", "-f", "--show", image}, &out) != 0) {
        error_ = "losetup failed";
        return;
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    device_ = out;
    if (device_.empty()) error_ = "losetup named no device";
}

SystemDisk::~SystemDisk()
{
    if (!device_.empty()) Run({"losetup", "-d", device_}, nullptr);
    if (!dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
}
