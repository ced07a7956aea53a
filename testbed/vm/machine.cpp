// The board in a virtual machine (see machine.h).
#include "machine.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "testbed/fixture/run_checks.h"
#include "testbed/fixture/test_data.h"

namespace testbed::vm {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFisRecord = 256;
constexpr const char kUpdateDir[] = "/volume1/upd@te";
constexpr const char kRunStarted[] = "=== orva-vm: run started";
constexpr const char kCutDone[] = "=== orva-vm: power cut";
// The system the machine runs (and has installed on its system volume):
// 5.0 build 100.
constexpr const char kRunningVersion[] =
    "majorversion=\"5\"\nminorversion=\"0\"\nbuildphase=\"0\"\nbuildnumber=\"100\"\n";
// NAND: the NAND simulator's 2 KiB pages and 128 KiB blocks, 64 blocks
// (8 MiB), in the appliance's NAND partitions (sizes in blocks): mtd0
// u-boot, mtd1 u-boot-env, mtd2 UBI, mtd3 zImage, mtd4 rd.gz, mtd5 vendor
// (and the rest, mtd6). Small, so that carrying it across boots is quick.
constexpr const char kNandParams[] =
    "nandsim.first_id_byte=0xec nandsim.second_id_byte=0xf1 nandsim.third_id_byte=0x00 "
    "nandsim.fourth_id_byte=0x15 nandsim.overridesize=6 nandsim.parts=1,1,32,4,4,2";
// A NOR board: the NAND simulator, built in, finds no chip of this ID.
constexpr const char kNoNand[] = "nandsim.id_bytes=0xff,0xff";

std::string ImageDir() { return VM_IMAGE_DIR; }
// ORVA_VM_UPDATER names another build of the board's static program (an
// older one, to show what the suite makes of it).
std::string UpdaterBinary()
{
    const char *other = getenv("ORVA_VM_UPDATER");
    return other && *other ? other : VM_UPDATER;
}

bool WriteText(const std::string &path, const std::string &text, mode_t mode = 0644)
{
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    return f.good() && chmod(path.c_str(), mode) == 0;
}

std::string ReadText(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

void PutWord(std::string *bytes, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

uint32_t GetWord(const std::string &bytes, size_t at)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<uint8_t>(bytes[at + i]);
    return v;
}

// Runs a host program; its output on failure in *error.
bool Host(const std::vector<std::string> &argv, std::string *error)
{
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) return *error = "pipe failed", false;
    const pid_t pid = fork();
    if (pid < 0) return *error = "fork failed", false;
    if (pid == 0) {
        dup2(pipeFds[1], 1);
        dup2(pipeFds[1], 2);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    close(pipeFds[1]);
    std::string out;
    char buf[512];
    for (ssize_t n; (n = read(pipeFds[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(pipeFds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return *error = argv[0] + " failed: " + out, false;
    return true;
}

// An ext2 file system image of the folder's files.
bool MakeExt2(const std::string &image, const std::string &from, unsigned mib, std::string *error)
{
    return Host({"/sbin/mke2fs", "-q", "-F", "-t", "ext2", "-b", "1024", "-d", from, image, std::to_string(mib) + "M"},
                error);
}

// One primary partition of a disk: its slot in the MBR (1..4), where it
// starts and how long it is (512-byte sectors), its type, and the image of
// its content.
struct DiskPartition {
    int slot;
    uint32_t start;
    uint32_t sectors;
    uint8_t type;
    std::string image;
};

// A disk image with an MBR partition table and each partition's image at its
// start (sparse: runs of zeros are not written).
bool MakePartitionedDisk(const std::string &disk, const std::vector<DiskPartition> &parts, std::string *error)
{
    std::string mbr(512, '\0');
    uint64_t end = 0;
    for (const DiskPartition &p : parts) {
        const size_t at = 446 + 16 * static_cast<size_t>(p.slot - 1);
        mbr[at + 4] = static_cast<char>(p.type);
        for (int i = 0; i < 4; ++i) {
            mbr[at + 8 + i] = static_cast<char>(p.start >> (8 * i));
            mbr[at + 12 + i] = static_cast<char>(p.sectors >> (8 * i));
        }
        end = std::max<uint64_t>(end, (static_cast<uint64_t>(p.start) + p.sectors) * 512);
    }
    mbr[510] = '\x55';
    mbr[511] = '\xAA';
    const int fd = open(disk.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return *error = "cannot create " + disk, false;
    bool ok = ftruncate(fd, static_cast<off_t>(end)) == 0 && pwrite(fd, mbr.data(), mbr.size(), 0) == 512;
    for (const DiskPartition &p : parts) {
        std::ifstream in(p.image, std::ios::binary);
        const uint64_t room = static_cast<uint64_t>(p.sectors) * 512;
        uint64_t done = 0;
        std::string chunk(64 << 10, '\0');
        while (ok && in) {
            in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            const auto n = static_cast<size_t>(in.gcount());
            if (n == 0) break;
            ok = done + n <= room;
            const off_t at = static_cast<off_t>(static_cast<uint64_t>(p.start) * 512 + done);
            if (ok && std::string_view(chunk.data(), n).find_first_not_of('\0') != std::string_view::npos)
                ok = pwrite(fd, chunk.data(), n, at) == static_cast<ssize_t>(n);
            done += n;
        }
        ok = ok && in.eof() && done > 0;
    }
    ok = close(fd) == 0 && ok;
    if (!ok) *error = "cannot write the partitions of " + disk;
    return ok;
}

std::string Quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// busybox syslogd's file lines: "Mmm dd hh:mm:ss HOST FACILITY.LEVEL TAG[PID]: MESSAGE".
std::vector<std::string> SyslogMessages(const std::string &text, std::vector<std::string> *raw)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        raw->push_back(line);
        size_t i = line.size() > 16 ? 16 : line.size();
        for (int field = 0; field < 2; ++field) {
            size_t sp = line.find(' ', i);
            i = sp == std::string::npos ? line.size() : sp + 1;
        }
        size_t colon = line.find(": ", i);
        out.push_back(colon == std::string::npos ? line.substr(i) : line.substr(colon + 2));
    }
    return out;
}

// The appliance's NAND tools at the paths the program calls them by: the
// real mtd-utils, behind a check that the command line is one the appliance's
// tools are known to take (an option beyond these may be one its version
// lacks, though Debian's accepts it).
const char *const kNandTools[][2] = {
    {"/usr/orva/bin/flash_erase",
     "#!/bin/sh\n"
     "# flash_erase DEVICE START COUNT\n"
     "[ $# -eq 3 ] && [ \"${1#-}\" = \"$1\" ] || { echo \"flash_erase: unsupported command line: $*\" >&2; exit 1; }\n"
     "exec /usr/sbin/flash_erase \"$@\"\n"},
    {"/usr/orva/bin/nandwrite",
     "#!/bin/sh\n"
     "# nandwrite -p DEVICE FILE\n"
     "[ $# -eq 3 ] && [ \"$1\" = -p ] && [ \"${2#-}\" = \"$2\" ] || { echo \"nandwrite: unsupported command line: $*\" >&2; exit 1; }\n"
     "exec /usr/sbin/nandwrite \"$@\"\n"},
    {"/usr/orva/bin/nanddump",
     "#!/bin/sh\n"
     "# nanddump -l LENGTH -f FILE DEVICE\n"
     "[ $# -eq 5 ] && [ \"$1\" = -l ] && [ \"$3\" = -f ] && [ \"${5#-}\" = \"$5\" ] || { echo \"nanddump: unsupported command line: $*\" >&2; exit 1; }\n"
     "exec /usr/sbin/nanddump \"$@\"\n"},
};

// The appliance's own "/bin/get_key_value FILE KEY", which Debian lacks: the
// value of KEY (quotes taken off) as the first line; 1 when it has none.
constexpr const char kGetKeyValue[] =
    "#!/bin/sh\n"
    "# get_key_value FILE KEY: the value of KEY in FILE (KEY=VALUE or KEY=\"VALUE\")\n"
    "[ $# -eq 2 ] || { echo \"usage: $0 FILE KEY\" >&2; exit 2; }\n"
    "[ -r \"$1\" ] || exit 2\n"
    "v=$(sed -n \"s/^[ \\t]*$2[ \\t]*=[ \\t]*//p\" \"$1\" | head -n 1 | sed -e 's/^\"\\(.*\\)\"[ \\t]*$/\\1/')\n"
    "[ -n \"$v\" ] || exit 1\n"
    "echo \"$v\"\n";

// The appliance's "/usr/bin/cksum": "-o 3" sums with the CRC-32 of ISO/IEC
// 8802-3 (zlib's), which busybox's crc32 prints in hex; without options
// busybox's own POSIX cksum.
constexpr const char kCksum[] =
    "#!/bin/sh\n"
    "# cksum [-o 3] FILE...: \"CRC SIZE NAME\" for each file\n"
    "if [ \"$1\" = -o ] && [ \"$2\" = 3 ]; then\n"
    "  shift 2\n"
    "  st=0\n"
    "  for f; do\n"
    "    if c=$(crc32 \"$f\") && n=$(stat -c %s \"$f\"); then\n"
    "      printf '%u %s %s\\n' \"0x${c%% *}\" \"$n\" \"$f\"\n"
    "    else\n"
    "      st=1\n"
    "    fi\n"
    "  done\n"
    "  exit $st\n"
    "fi\n"
    "exec /bin/busybox cksum \"$@\"\n";

// The appliance's "/sbin/sfdisk -l -uS -N<n> <disk>" (Debian's sfdisk
// prints a heading first): the table row of partition n, "DEVICE START END
// SECTORS ID SYSTEM", from the kernel's view of the disk and the type byte
// of its MBR; nothing and 1 for a partition the disk does not have.
constexpr const char kSfdisk[] =
    "#!/bin/sh\n"
    "# sfdisk -l -uS -N<n> DISK: the table row of partition n\n"
    "n=${3#-N}\n"
    "[ $# -eq 4 ] && [ \"$1\" = -l ] && [ \"$2\" = -uS ] && [ \"-N$n\" = \"$3\" ] && [ -b \"$4\" ] &&\n"
    "  case \"$n\" in ''|0*|*[!0-9]*) false ;; esac ||\n"
    "  { echo \"usage: sfdisk -l -uS -N<n> <disk>\" >&2; exit 2; }\n"
    "dev=$(printf '%d:%d' 0x$(stat -c %t \"$4\") 0x$(stat -c %T \"$4\"))\n"
    "for d in /sys/block/*; do\n"
    "  [ \"$(cat $d/dev)\" = \"$dev\" ] || continue\n"
    "  for p in $d/*/partition; do\n"
    "    [ -f \"$p\" ] && [ \"$(cat $p)\" = \"$n\" ] || continue\n"
    "    p=${p%/partition}\n"
    "    start=$(cat $p/start) size=$(cat $p/size)\n"
    "    id=$(dd if=\"$4\" bs=1 skip=$((446 + 16 * (n - 1) + 4)) count=1 2>/dev/null | od -An -tx1 | tr -d ' ')\n"
    "    case $id in 83) sys=Linux ;; 82) sys='Linux swap' ;; fd) sys='Linux raid autodetect' ;; *) sys=Unknown ;; esac\n"
    "    printf '%-10s %9s %9s %9s  %2s  %s\\n' \"$4$n\" $start $((start + size - 1)) $size ${id#0} \"$sys\"\n"
    "    exit 0\n"
    "  done\n"
    "done\n"
    "echo \"sfdisk: $4$n: no such partition\" >&2\n"
    "exit 1\n";

}  // namespace

std::string Unavailable()
{
    if (geteuid() != 0) return "the virtual machine's images are made as root";
    if (access("/usr/bin/qemu-system-ppc", X_OK) != 0) return "no qemu-system-ppc (tools/install-deps.sh)";
    for (const std::string &f : {ImageDir() + "/vmlinux", ImageDir() + "/initramfs.cpio.gz", UpdaterBinary()})
        if (access(f.c_str(), R_OK) != 0) return f + " not built";
    return "";
}

const char *Name(BootDevice kind)
{
    switch (kind) {
    case BootDevice::kRawFlash: return "raw_flash";
    case BootDevice::kUsbBoot: return "usb_boot";
    case BootDevice::kUbiNand: return "ubi_nand";
    case BootDevice::kEmmc: return "emmc";
    }
    return "?";
}

std::vector<FisPart> RawFlashLayout()
{
    return {
        {"RedBoot", 0xF8000000u, 0x00040000u, 0x30000},
        {"zImage", 0xF8040000u, 0x00200000u, 0x180000},
        {"rd.gz", 0xF8240000u, 0x00A00000u, 0x800000},
        {"vendor", 0xF8C40000u, 0x003A0000u, 0x100000},
        {"RedBoot Config", 0xF8FE0000u, 0x00010000u, 0x1000},
        {"FIS directory", 0xF8FF0000u, 0x00010000u, 0x10000},
    };
}

std::vector<FisPart> ReadFisDirectory(const std::string &image)
{
    const std::string dir = ReadNor(image, kNorBase + kNorSize - kNorBlock, kNorBlock);
    std::vector<FisPart> parts;
    for (size_t at = 0; at + kFisRecord <= dir.size(); at += kFisRecord) {
        if (static_cast<uint8_t>(dir[at]) == 0xFF) break;
        FisPart p;
        p.name = std::string(dir.c_str() + at, strnlen(dir.c_str() + at, 16));
        p.flashBase = GetWord(dir, at + 16);
        p.size = GetWord(dir, at + 24);
        p.dataLength = GetWord(dir, at + 32);
        parts.push_back(p);
    }
    return parts;
}

std::string ReadNor(const std::string &image, uint32_t address, uint32_t length)
{
    std::ifstream f(image, std::ios::binary);
    std::string s(length, '\0');
    f.seekg(address - kNorBase);
    f.read(s.data(), length);
    s.resize(static_cast<size_t>(f.gcount()));
    return s;
}

std::vector<FisPart> ParseProcMtd(const std::string &text)
{
    std::vector<FisPart> parts;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // mtdN: SIZE ERASESIZE "NAME"
        const size_t colon = line.find(": ");
        const size_t open = line.find('"');
        const size_t close = line.rfind('"');
        if (line.rfind("mtd", 0) != 0 || colon == std::string::npos || open == std::string::npos || close <= open)
            continue;
        char *end = nullptr;
        const unsigned long size = std::strtoul(line.c_str() + colon + 2, &end, 16);
        if (end == line.c_str() + colon + 2) continue;
        parts.push_back({line.substr(open + 1, close - open - 1), 0, static_cast<uint32_t>(size), 0});
    }
    return parts;
}

std::string Describe(const Boot &b)
{
    std::string s = testbed::Describe(b.run);
    if (!b.error.empty()) s += "\nboot error: " + b.error;
    if (b.cut) s += "\n(power cut)";
    if (b.timedOut) s += "\n(timed out)";
    s += "\nmessage: " + b.message;
    const size_t tail = b.console.size() > 6000 ? b.console.size() - 6000 : 0;
    s += "\n--- console (tail):\n" + b.console.substr(tail);
    return s;
}

Machine::Machine(BootDevice kind) : kind_(kind)
{
    char tmpl[] = "/tmp/orva-vm-XXXXXX";
    if (mkdtemp(tmpl)) dir_ = tmpl;
    std::error_code ec;
    fs::create_directories(dir_ + "/volume1/upd@te", ec);
    package_ = std::make_unique<PackageBuilder>(dir_ + "/volume1/upd@te");
    oldImages_ = {{"zImage", Pattern(0x30000, 1)},
                  {"rd.gz", Pattern(0x50000, 2)},
                  {"vendor", Pattern(0x8000, 3)},
                  {"checksum.orva", "old checksum lines\n"}};
}

Machine::~Machine()
{
    if (dir_.empty() || getenv("ORVA_VM_KEEP")) return;
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

bool Machine::prepare(std::string *error, std::vector<ChecksumLine> *lines,
                      const std::function<bool(const std::string &)> &edit)
{
    if (dir_.empty()) return *error = "mkdtemp failed", false;
    std::string why;
    if (!package_->build(&why, lines)) return *error = "package: " + why, false;
    if (edit && !edit(package_->dir())) return *error = "the package's edit failed", false;
    // The updater in the package, as the update service finds it.
    std::error_code ec;
    fs::copy_file(UpdaterBinary(), dir_ + "/volume1/upd@te/updater", fs::copy_options::overwrite_existing, ec);
    if (ec || chmod((dir_ + "/volume1/upd@te/updater").c_str(), 0755) != 0)
        return *error = "cannot copy the updater: " + ec.message(), false;
    if (!MakeExt2(volumeImage(), dir_ + "/volume1", 64, error)) return false;

    if (hasNor()) {
        // The raw partitions hold recognisable data, the directory its entries.
        std::string chip(kNorSize, '\xFF');
        std::string fis(kNorBlock, '\xFF');
        uint32_t i = 0;
        for (const FisPart &p : RawFlashLayout()) {
            if (p.name != "FIS directory")
                chip.replace(p.flashBase - kNorBase, p.dataLength, Pattern(p.dataLength, 100 + i));
            std::string rec(kFisRecord, '\0');
            rec.replace(0, p.name.size(), p.name);
            PutWord(&rec, 16, p.flashBase);
            PutWord(&rec, 24, p.size);
            PutWord(&rec, 32, p.dataLength);
            fis.replace(static_cast<size_t>(i) * kFisRecord, kFisRecord, rec);
            ++i;
        }
        chip.replace(kNorSize - kNorBlock, kNorBlock, fis);
        if (!WriteText(norImage(), chip)) return *error = "cannot write " + norImage(), false;
    }
    if (kind_ == BootDevice::kUsbBoot || kind_ == BootDevice::kEmmc) {
        for (const auto &[name, content] : oldImages_)
            if (!WriteText(dir_ + "/boot/" + name, content)) return *error = "cannot write the boot files", false;
    }
    if (kind_ == BootDevice::kUsbBoot && !MakeExt2(bootDiskImage(), dir_ + "/boot", 16, error)) return false;
    if (kind_ == BootDevice::kEmmc) {
        // The eMMC disk as the appliance has it: the installed system's
        // volume in partition 1 (/dev/sda1: its size is what the analysis
        // measures the system volume by, 16 MiB; the staging keeps the
        // update's patch files in its /.orva/patch) and the boot partition
        // in partition 4 (/dev/sda4), both ext2.
        const std::string system = dir_ + "/sda1.img", boot = dir_ + "/sda4.img";
        if (!WriteText(dir_ + "/system/etc.defaults/VERSION", kRunningVersion))
            return *error = "cannot write the system volume's files", false;
        if (!MakeExt2(system, dir_ + "/system", 16, error) || !MakeExt2(boot, dir_ + "/boot", 16, error) ||
            !MakePartitionedDisk(bootDiskImage(),
                                 {{1, 2048, 16u << 11, 0x83, system}, {4, 2048 + (16u << 11), 16u << 11, 0x83, boot}},
                                 error))
            return false;
        fs::remove(system, ec);
        fs::remove(boot, ec);
    }

    // The machine's files: settings, the appliance's tools, the set-up of
    // its devices and volumes at every boot.
    const std::string root = dir_ + "/share/root";
    std::string info = "unique=\"orva_powerpc_testbed\"\nsupportraid=\"no\"\n";
    if (kind_ == BootDevice::kUbiNand) info += "support_ubifs_volume=\"yes\"\n";
    if (kind_ == BootDevice::kEmmc) info += "support_emmc_boot=\"yes\"\n";
    info += orvainfo_;
    // The running system, its settings and the appliance's own tools.
    if (!WriteText(root + "/etc.defaults/VERSION", kRunningVersion) ||
        !WriteText(root + "/etc.defaults/orvainfo.conf", info) ||
        !WriteText(root + "/bin/get_key_value", kGetKeyValue, 0755) ||
        !WriteText(root + "/usr/bin/cksum", kCksum, 0755) || !WriteText(root + "/sbin/sfdisk", kSfdisk, 0755))
        return *error = "cannot write the machine's files", false;
    // The appliance runs from its initial ramdisk (no network install).
    fs::create_directories(root + "/initrd", ec);
    for (const auto &tool : kNandTools)
        if (!WriteText(root + tool[0], tool[1], 0755)) return *error = "cannot write the machine's tools", false;

    std::string setup =
        "# the data volume (checked first, as the appliance's start-up does after a\n"
        "# power cut: ext2 keeps no journal), the boot device of this kind\n"
        "e2fsck -p /dev/vda >/dev/null 2>&1\n"
        "mkdir -p /volume1 && mount -t ext2 /dev/vda /volume1\n"
        "node() { mknod \"$1\" b $(tr : ' ' </sys/block/$2/dev); }\n";
    setup += std::string("echo ") + (kind_ == BootDevice::kUsbBoot ? "1" : "0") +
             " >/proc/sys/kernel/orva_dyn_module\n";
    if (kind_ == BootDevice::kUsbBoot) setup += "node /dev/orvaboot2 vdb\n";
    if (kind_ == BootDevice::kEmmc) setup += "node /dev/sda vdb\nnode /dev/sda1 vdb/vdb1\nnode /dev/sda4 vdb/vdb4\n";
    setup += "cat /proc/mtd >/host/out/proc_mtd\n";
    if (kind_ == BootDevice::kUbiNand) {
        setup +=
            "# NAND: the pages and spare bytes of the last power-off, written back raw\n"
            "if [ -d /host/nand ]; then\n"
            "  for f in /host/nand/mtd*.raw; do\n"
            "    n=$(basename $f .raw)\n"
            "    flash_erase -q /dev/$n 0 0 && nandwrite -q -n -o /dev/$n $f || echo \"NAND $n not restored\"\n"
            "  done\n"
            "  ubiattach -m 2 >/dev/null\n"
            "fi\n";
    }
    std::string shutdown =
        "# a clean power-off: volumes unmounted\n"
        "cd /\n"
        "umount /tmp/bootmnt /tmpRoot 2>/dev/null\n"
        "umount /volume1\n";
    if (kind_ == BootDevice::kUbiNand) {
        shutdown +=
            "for u in /sys/class/ubi/ubi[0-9]; do [ -e $u ] && ubidetach -d ${u#/sys/class/ubi/ubi}; done\n"
            "mkdir -p /host/nand\n"
            "for n in 0 1 2 3 4 5; do nanddump -q -n -o -f /host/nand/mtd$n.raw /dev/mtd$n; done\n";
    }
    if (!WriteText(dir_ + "/share/setup", setup) || !WriteText(dir_ + "/share/shutdown", shutdown))
        return *error = "cannot write the set-up", false;

    if (kind_ == BootDevice::kUbiNand) {
        // The NAND as the factory leaves it: UBI with the boot volume "patch"
        // (the old images; a run with -r mounts no other), the raw copies in mtd3..5.
        std::string first =
            "set -e\n"
            "ubiformat -q -y /dev/mtd2\n"
            "ubiattach -m 2 >/dev/null\n"
            "ubimkvol /dev/ubi0 -N patch -m >/dev/null\n"
            "mkdir -p /tmp/m && mount -t ubifs ubi0:patch /tmp/m\n"
            "cp /host/old/* /tmp/m/\n"
            "umount /tmp/m\n";
        int mtd = 3;
        for (const char *name : {"zImage", "rd.gz", "vendor"}) {
            first += "flash_erase -q /dev/mtd" + std::to_string(mtd) + " 0 0\n";
            first += "nandwrite -q -p /dev/mtd" + std::to_string(mtd) + " /host/old/" + name + "\n";
            ++mtd;
        }
        for (const auto &[name, content] : oldImages_)
            if (!WriteText(dir_ + "/share/old/" + name, content)) return *error = "cannot write the old images", false;
        BootPlan plan;
        plan.args.reset();
        plan.inspect = first;
        Boot b = boot(plan);
        fs::remove_all(dir_ + "/share/old", ec);
        if (!b.booted || b.inspect.find("inspect status 0") == std::string::npos)
            return *error = "the NAND's first boot failed:\n" + Describe(b), false;
    }
    return true;
}

Boot Machine::boot(const BootPlan &plan)
{
    Boot b;
    const std::string share = dir_ + "/share";
    std::error_code ec;
    fs::remove_all(share + "/out", ec);
    fs::create_directories(share + "/out", ec);

    // The run: the updater started as the update service starts it; a watch
    // of its progress record for the cut; the reports copied out.
    std::string run = "cd /\nrm -f /tmp/update.progress /tmp/update.message\n";
    if (plan.args) {
        std::string argv = Quote(std::string(kUpdateDir) + "/updater");
        for (const std::string &a : *plan.args) argv += " " + Quote(a);
        if (!plan.before.empty()) run += plan.before + "\n";
        run += "echo '" + std::string(kRunStarted) + "'\n";
        run += "setsid " + argv + " >/host/out/stdout 2>/host/out/stderr &\n";
        run += "pid=$!\nlast=\ntermed=\n";
        // Whether the updater still runs: an ended one stays a zombie (which
        // kill -0 still finds) until the wait below.
        // A run that has not ended after a while shows where it stands.
        run += "( sleep 30; { echo '=== orva-vm: still running'; ps; tail -n 5 /var/log/messages; } >/dev/console 2>&1 ) "
               ">/dev/null 2>&1 </dev/null &\ndog=$!\n";
        run += "alive() { s=; read -r s </proc/$pid/stat 2>/dev/null; case \"$s\" in ''|*') Z '*) return 1 ;; esac; }\n";
        run +=
            "cut() {\n"
            "  kill -STOP -$pid 2>/dev/null; kill -STOP $pid 2>/dev/null\n"
            "  echo \"$1\" >/host/out/cut\n";
        if (kind_ == BootDevice::kUbiNand)
            run +=
                "  mkdir -p /host/nand\n"
                "  for n in 0 1 2 3 4 5; do nanddump -q -n -o -f /host/nand/mtd$n.raw /dev/mtd$n; done\n";
        run += "  echo '" + std::string(kCutDone) + "'\n  poweroff -f -n\n  sleep 60\n}\n";
        // The watch: every record seen, in order (a record overwritten before
        // the next look, 10 ms later, is not seen). It must not spin: a
        // machine with one processor busy in a loop of the shell's builtins
        // can stall the updater for minutes.
        run +=
            "while alive; do\n"
            "  usleep 10000\n"
            "  r=; [ -f /tmp/update.progress ] && read -r r </tmp/update.progress\n"
            "  if [ -n \"$r\" ] && [ \"$r\" != \"$last\" ]; then echo \"$r\" >>/host/out/progress; last=$r; fi\n";
        if (plan.cutAtProgress || plan.termAtProgress) run += "  v=${r#?:}; v=${v%%:*}\n";
        if (plan.termAtProgress) {
            run += "  case \"$r\" in R:*|'') ;; *) [ -z \"$termed\" ] && [ \"$v\" -ge " +
                   std::to_string(*plan.termAtProgress) +
                   " ] 2>/dev/null && kill -TERM $pid && termed=1 && echo \"$r\" >/host/out/termed ;; esac\n";
        }
        if (plan.cutAtProgress) {
            run += "  case \"$r\" in R:*|'') ;; *) [ \"$v\" -ge " + std::to_string(*plan.cutAtProgress) +
                   " ] 2>/dev/null && cut \"$r\" ;; esac\n";
        }
        run += "done\nwait $pid\nstatus=$?\nkill $dog 2>/dev/null\n";
        run +=
            "r=; [ -f /tmp/update.progress ] && read -r r </tmp/update.progress\n"
            "[ -n \"$r\" ] && [ \"$r\" != \"$last\" ] && echo \"$r\" >>/host/out/progress\n"
            "cp /tmp/update.progress /host/out/final_progress 2>/dev/null\n"
            "cp /tmp/update.message /host/out/message 2>/dev/null\n"
            "cp /var/log/orvaupdate.log /host/out/log 2>/dev/null\n"
            "cp /var/log/messages /host/out/syslog 2>/dev/null\n"
            "echo $status >/host/out/updater_status\n";
    }
    if (!plan.inspect.empty()) {
        if (!WriteText(share + "/inspect", plan.inspect)) return b.error = "cannot write the inspection", b;
        run += "( sh /host/inspect; echo \"inspect status $?\" ) >/host/out/inspect 2>&1\n";
    }
    if (!WriteText(share + "/run", run)) return b.error = "cannot write the run", b;

    std::string cmdline = "console=ttyS0 quiet panic=-1 ";
    cmdline += kind_ == BootDevice::kUbiNand ? kNandParams : kNoNand;
    std::vector<std::string> argv = {"qemu-system-ppc", "-M",   "ppce500",    "-cpu",      "e500mc", "-m",
                                     "256",             "-smp", "1",          "-nographic", "-no-reboot",
                                     "-nic",            "none", "-kernel",    ImageDir() + "/vmlinux",
                                     "-initrd",         ImageDir() + "/initramfs.cpio.gz",
                                     "-append",         cmdline};
    if (hasNor()) {
        argv.insert(argv.end(), {"-drive", "if=pflash,format=raw,file=" + norImage()});
    }
    std::vector<std::string> disks = {volumeImage()};
    if (kind_ == BootDevice::kUsbBoot || kind_ == BootDevice::kEmmc) disks.push_back(bootDiskImage());
    for (size_t i = 0; i < disks.size(); ++i) {
        const std::string id = "disk" + std::to_string(i);
        argv.insert(argv.end(), {"-drive", "if=none,format=raw,id=" + id + ",file=" + disks[i], "-device",
                                 "virtio-blk-pci,drive=" + id});
    }
    argv.insert(argv.end(), {"-fsdev", "local,id=host,path=" + share + ",security_model=none", "-device",
                             "virtio-9p-pci,fsdev=host,mount_tag=host"});

    const std::string consolePath = dir_ + "/console.log";
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid < 0) return b.error = "fork failed", b;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(consolePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        setpgid(0, 0);
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (std::string &a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    std::optional<Clock::time_point> started;
    for (;;) {
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        const auto now = Clock::now();
        if (now - start > std::chrono::seconds(plan.timeoutSeconds)) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            b.timedOut = true;
            break;
        }
        if (plan.cutAfterMs) {
            if (!started && ReadText(consolePath).find(kRunStarted) != std::string::npos) started = now;
            if (started && now - *started >= std::chrono::milliseconds(*plan.cutAfterMs)) {
                // The power fails: qemu ends at once, what it wrote to the
                // images stays, what the machine had not written is gone.
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                b.cut = true;
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    b.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    b.console = ReadText(consolePath);
    const std::string out = share + "/out/";
    b.procMtd = ReadText(out + "proc_mtd");
    b.booted = b.console.find("=== orva-vm: up") != std::string::npos;
    if (fs::exists(out + "cut")) b.cut = true;
    b.termed = fs::exists(out + "termed");
    b.message = ReadText(out + "message");
    b.log = ReadText(out + "log");
    b.inspect = ReadText(out + "inspect");
    std::istringstream progress(ReadText(out + "progress"));
    for (std::string line; std::getline(progress, line);) b.run.progress.push_back(line);
    b.run.finalProgress = ReadText(out + "final_progress");
    b.run.stdoutText = ReadText(out + "stdout");
    b.run.stderrText = ReadText(out + "stderr");
    b.run.syslog = SyslogMessages(ReadText(out + "syslog"), &b.run.syslogRaw);
    const std::string st = ReadText(out + "updater_status");
    b.run.status = st.empty() || b.cut ? -1 : static_cast<int>(std::strtol(st.c_str(), nullptr, 10));
    if (!b.booted) b.error = "the machine did not come up";
    else if (b.timedOut) b.error = "the machine did not power off within " + std::to_string(plan.timeoutSeconds) + " s";
    else if (plan.args && !b.cut && st.empty()) b.error = "the run left no exit status";
    return b;
}

}  // namespace testbed::vm
