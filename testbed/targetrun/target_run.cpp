// target_run: runs a program built for the appliance board (32-bit
// big-endian PowerPC) on this machine under qemu-ppc-static, with the clock
// guard, and, for a dynamically linked program, the preloaded library and its
// host helper, which carry the MTD requests and system call 405 that qemu
// cannot (see testbed/preload).
//
//   target_run --run [--preload LIB | --no-preload] [--argv0 NAME] PROGRAM [ARG]...
//       runs PROGRAM (for ctest and by hand); without --preload no helper is
//       started, so MTD requests and system call 405 reach qemu itself
//
// Under any other name it is the stand-in the fixture installs in place of a
// program inside an appliance: it runs "/run/testbed/target/bin/NAME" (NAME:
// the last component of its own path) with its own argv[0] and arguments,
// preloading "/run/testbed/target/lib/libtestbed_preload.so" when the
// program is dynamically linked. binfmt_misc is not needed, and a script
// could not pass a bare argv[0] on.
#include <elf.h>
#include <endian.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clock_guard.h"
#include "lib/unique_fd.h"
#include "mtd_helper.h"
#include "testbed/preload/helper_protocol.h"

namespace {

constexpr const char *kQemu = "/usr/bin/qemu-ppc-static";
constexpr const char *kSysroot = "/usr/powerpc-linux-gnu";
constexpr const char *kKitBin = "/run/testbed/target/bin/";
constexpr const char *kKitPreload = "/run/testbed/target/lib/libtestbed_preload.so";

int Fail(const char *fmt, const std::string &what, int status = 126)
{
    fprintf(stderr, "target_run: ");
    fprintf(stderr, fmt, what.c_str());
    fprintf(stderr, "\n");
    return status;
}

// What the ELF header says: a 32-bit big-endian PowerPC program, and whether
// it asks for a dynamic loader. Empty when it fits; else why not.
std::string Inspect(const std::string &path, bool *dynamic)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::string("cannot open: ") + strerror(errno);
    Elf32_Ehdr eh;
    if (pread(fd.get(), &eh, sizeof eh, 0) != static_cast<ssize_t>(sizeof eh) ||
        memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return "not an ELF file";
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_ident[EI_DATA] != ELFDATA2MSB || be16toh(eh.e_machine) != EM_PPC)
        return "not a 32-bit big-endian PowerPC program";
    *dynamic = false;
    const uint32_t phoff = be32toh(eh.e_phoff);
    const uint16_t phnum = be16toh(eh.e_phnum), phentsize = be16toh(eh.e_phentsize);
    if (phentsize < sizeof(Elf32_Phdr)) return "bad program headers";
    for (uint16_t i = 0; i < phnum; ++i) {
        Elf32_Phdr ph;
        if (pread(fd.get(), &ph, sizeof ph, static_cast<off_t>(phoff) + static_cast<off_t>(i) * phentsize) !=
            static_cast<ssize_t>(sizeof ph))
            return "short program headers";
        if (be32toh(ph.p_type) == PT_INTERP) *dynamic = true;
    }
    return "";
}

}  // namespace

int main(int argc, char **argv)
{
    std::string program, preload, argv0;
    std::vector<std::string> args;
    bool usePreload = true;
    if (argc >= 2 && strcmp(argv[1], "--run") == 0) {
        int i = 2;
        for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
            std::string o = argv[i];
            if (o == "--no-preload") {
                usePreload = false;
            } else if ((o == "--preload" || o == "--argv0") && i + 1 < argc) {
                (o == "--preload" ? preload : argv0) = argv[++i];
            } else if (o == "--") {
                ++i;
                break;
            } else {
                return Fail("unknown option %s", o, 2);
            }
        }
        if (i >= argc) {
            fprintf(stderr, "usage: target_run --run [--preload LIB | --no-preload] [--argv0 NAME] PROGRAM [ARG]...\n");
            return 2;
        }
        program = argv[i++];
        if (argv0.empty()) argv0 = program;
        args.assign(argv + i, argv + argc);
        if (usePreload && preload.empty()) return Fail("%s: give --preload LIB or --no-preload", program, 2);
    } else {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) return Fail("cannot read /proc/self/exe: %s", strerror(errno));
        self[n] = '\0';
        const char *slash = strrchr(self, '/');
        program = std::string(kKitBin) + (slash ? slash + 1 : self);
        preload = kKitPreload;
        argv0 = argc > 0 ? argv[0] : program;
        args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    }

    bool dynamic = false;
    std::string bad = Inspect(program, &dynamic);
    if (!bad.empty()) return Fail("%s", program + ": " + bad);
    // A static program cannot load the library; it then meets qemu alone.
    usePreload = usePreload && dynamic;

    std::string guard = testbed::InstallClockGuard();
    if (!guard.empty()) return Fail("clock guard: %s", guard);

    std::vector<std::string> qemu = {kQemu, "-L", kSysroot};
    UniqueFd ours, theirs;
    if (usePreload) {
        if (access(preload.c_str(), R_OK) != 0) return Fail("%s", preload + ": " + strerror(errno));
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return Fail("socketpair: %s", strerror(errno));
        ours.reset(sv[0]);
        theirs.reset(sv[1]);
        // The helper is a grandchild: the program keeps no child of ours,
        // and the helper ends when the program's end of the socket closes.
        pid_t mid = fork();
        if (mid < 0) return Fail("fork: %s", strerror(errno));
        if (mid == 0) {
            pid_t helper = fork();
            if (helper == 0) {
                theirs.reset();
                int null = open("/dev/null", O_RDWR | O_CLOEXEC);
                if (null >= 0) {
                    dup2(null, 0);
                    dup2(null, 1);
                }
                testbed::ServeTargetRequests(ours.get());
                _exit(0);
            }
            _exit(helper > 0 ? 0 : 1);
        }
        int st = 0;
        while (waitpid(mid, &st, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return Fail("%s", "cannot start the helper");
        ours.reset();
        int flags = fcntl(theirs.get(), F_GETFD);
        if (flags < 0 || fcntl(theirs.get(), F_SETFD, flags & ~FD_CLOEXEC) != 0)
            return Fail("fcntl: %s", strerror(errno));
        qemu.insert(qemu.end(), {"-E", "LD_PRELOAD=" + preload, "-E",
                                 std::string(testbed::helper::kFdVariable) + "=" + std::to_string(theirs.get())});
    }
    qemu.insert(qemu.end(), {"-0", argv0, program});
    qemu.insert(qemu.end(), args.begin(), args.end());
    std::vector<char *> av;
    for (std::string &s : qemu) av.push_back(s.data());
    av.push_back(nullptr);
    execv(kQemu, av.data());
    return Fail("cannot run %s", std::string(kQemu) + ": " + strerror(errno), 127);
}
