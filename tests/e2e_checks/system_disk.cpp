/*
 * Builds an ext2 image from a map of files and attaches it to a free loop device, recording the
 * first failing step in error_. The constructor writes the files under a "tree" folder, sizes
 * disk.img, fills it with mkfs.ext2 and keeps the device name losetup prints. Unsupported checks
 * the same preconditions beforehand.
 */
#include "system_disk.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

bool Have(const char *tool)
{
    // Only these four folders are searched, not PATH.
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
    // Every early return leaves device_ empty, so the destructor runs no detach.
    if (dir_.path().empty()) {
        error_ = "mkdtemp failed";
        return;
    }
    const std::string tree = dir_ / "tree";
    const std::string image = dir_ / "disk.img";
    if (mkdir(tree.c_str(), 0755) != 0) {
        error_ = "cannot make the source tree";
        return;
    }
    for (const auto &[path, content] : files) {
        if (!dir_.write("tree/" + path, content)) {
            error_ = "cannot write " + path;
            return;
        }
    }
    // truncate grows the empty file to the requested size, e.g. the default 8ull << 20 gives
    // 8388608 bytes.
    if (!testbed::WriteFile(image, "") || truncate(image.c_str(), static_cast<off_t>(bytes)) != 0) {
        error_ = "cannot size the image";
        return;
    }
    // With -b 1024 the default image holds 8192 blocks; -d copies the tree into it.
    const testbed::ProgramResult mkfs = testbed::RunProgram({"mkfs.ext2", "-q", "-F", "-b", "1024", "-d", tree, image});
    if (mkfs.status != 0) {
        error_ = "mkfs.ext2 failed: " + mkfs.err;
        return;
    }
    const testbed::ProgramResult attach = testbed::RunProgram({"losetup", "-f", "--show", image});
    if (attach.status != 0) {
        error_ = "losetup failed: " + attach.err;
        return;
    }
    std::string out = attach.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    device_ = out;
    if (device_.empty()) error_ = "losetup named no device";
}

SystemDisk::~SystemDisk()
{
    // The work folder goes with dir_, after the loop device lets go of it.
    if (!device_.empty()) testbed::RunProgram({"losetup", "-d", device_});
}
