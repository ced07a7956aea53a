// Stand-in for "/bin/mount" inside the simulated appliance.
//
//   mount -t ubifs [-o OPTIONS] ubiN:NAME DIR
//
// mounts the UBI volume ubiN:NAME on DIR (OPTIONS go to the loop mount of
// an image and are ignored for a directory) from what stands for it at
// /etc/testbed/ubi/ubiN:NAME: a directory is bound onto DIR (make it a tmpfs
// whose source is "ubiN:NAME", as Appliance::addUbiVolume does, and
// /proc/mounts shows the volume's name as the device, as for a real UBI
// mount); a regular file is taken as a file-system image and loop-mounted.
// Without either the mount fails with status 32, as mount does for a volume
// that does not exist. A block device there is mounted as it is (ext4,
// ext2 or vfat, whichever it holds), under the volume's name too, so that
// /proc/mounts shows "ubiN:NAME" as the device (with options, by the real
// tool, which shows the device's path). When /etc/testbed/ubi/ubiN:NAME.mounts exists it
// holds how many more mounts of the volume succeed; each one lowers it, and
// at 0 the mount fails with 32.
//
// Every other command line goes unchanged to the real tool, which the
// appliance keeps at /usr/lib/testbed/mount. Every call is appended to
// /etc/testbed/mount.log (the arguments joined by spaces) when that folder
// exists.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char kRealMount[] = "/usr/lib/testbed/mount";
constexpr const char kVolumeDir[] = "/etc/testbed/ubi/";
constexpr const char kCallLog[] = "/etc/testbed/mount.log";
constexpr int kUsage = 1;
constexpr int kMountFailure = 32;

void LogCall(int argc, char **argv)
{
    FILE *log = std::fopen(kCallLog, "a");
    if (!log) return;
    for (int i = 1; i < argc; ++i) std::fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
    std::fputc('\n', log);
    std::fclose(log);
}

int RunReal(char **argv)
{
    execv(kRealMount, argv);
    std::fprintf(stderr, "mount: cannot run %s: %s\n", kRealMount, std::strerror(errno));
    return kMountFailure;
}

// Takes one allowed mount from the volume's count file; false when none is
// left. No count file: no limit.
bool TakeMount(const std::string &volume)
{
    const std::string path = kVolumeDir + volume + ".mounts";
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f) return true;
    long left = 0;
    const bool read = std::fscanf(f, "%ld", &left) == 1;
    std::fclose(f);
    if (!read || left <= 0) return false;
    f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f, "%ld\n", left - 1);
    return std::fclose(f) == 0;
}

int MountUbi(const std::string &volume, const std::string &dir, const std::string &options)
{
    const std::string source = kVolumeDir + volume;
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || !(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        std::fprintf(stderr, "mount: %s: special device %s does not exist.\n", dir.c_str(), volume.c_str());
        return kMountFailure;
    }
    if (!TakeMount(volume)) {
        std::fprintf(stderr, "mount: %s: cannot mount %s: no such device (testbed: no mounts left).\n", dir.c_str(),
                     volume.c_str());
        return kMountFailure;
    }
    if (S_ISBLK(st.st_mode) && options.empty()) {
        // The source is named relative to the volumes' folder: the kernel
        // finds the device, and keeps the name as given for /proc/mounts.
        char *target = realpath(dir.c_str(), nullptr);
        if (!target || chdir(kVolumeDir) != 0) {
            std::fprintf(stderr, "mount: %s: cannot mount %s: %s.\n", dir.c_str(), volume.c_str(),
                         std::strerror(errno));
            std::free(target);
            return kMountFailure;
        }
        int err = EINVAL;
        for (const char *fs : {"ext4", "ext2", "vfat"}) {
            if (mount(volume.c_str(), target, fs, 0, nullptr) == 0) {
                std::free(target);
                return 0;
            }
            if (errno != EINVAL) err = errno;
        }
        std::free(target);
        std::fprintf(stderr, "mount: %s: cannot mount %s: %s.\n", dir.c_str(), volume.c_str(), std::strerror(err));
        return kMountFailure;
    }
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) {
        std::string opts = S_ISBLK(st.st_mode) ? options : options.empty() ? "loop" : "loop," + options;
        std::vector<std::string> args = {"mount", source, dir};
        if (!opts.empty()) args.insert(args.begin() + 1, {"-o", opts});
        std::vector<char *> argv;
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return RunReal(argv.data());
    }
    if (mount(source.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "mount: %s: cannot mount %s: %s.\n", dir.c_str(), volume.c_str(), std::strerror(errno));
        return kMountFailure;
    }
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    LogCall(argc, argv);
    std::string type, options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-t" && i + 1 < argc) type = argv[++i];
        else if (a == "-o" && i + 1 < argc) options = argv[++i];
        else if (a.size() > 1 && a[0] == '-') return RunReal(argv);
        else positional.push_back(a);
    }
    if (type != "ubifs") return RunReal(argv);
    if (positional.size() != 2 || positional[0].rfind("ubi", 0) != 0 || positional[0].find(':') == std::string::npos ||
        positional[0].find('/') != std::string::npos) {
        std::fprintf(stderr, "mount: bad usage: -t ubifs ubiN:NAME DIR\n");
        return kUsage;
    }
    return MountUbi(positional[0], positional[1], options);
}
