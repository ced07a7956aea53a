// boot_probe COMMAND [ARGS] [+ COMMAND [ARGS]]...: runs boot-partition
// operations in order and prints one line per command.
//
//   unlock | lock                 ORVABootPartitionUnlock / Lock: "rc N"
//   access DEV MODE               ORVABootPartitionSetAccess: "rc N"
//   semget | sempost | release    ORVABootSemGet / SemPost / Release: "rc N"
//   semval                        the semaphore's value: "semval N" ("semval none" without a set)
//   mounted                       the type mounted at /tmp/bootmnt: "mounted TYPE" ("mounted none")
//   vol PATH                      gszVolumePath = PATH (default "/volume1")
//   table [NAME FILE REQUIRED]... the image list (default: the boot template)
//   init                          ORVABootInitPatch: "rc N", then "NAME FILE need DATALEN" per record
//   backup MOUNT NAME             ORVABootBackupImages: "rc N"
//   install MOUNT NOCHECKSUM      ORVABootInstallImages: "rc N"
//   restore MOUNT NAME            ORVABootRestoreImages: "rc N"
//   verify DIR                    ORVABootVerifyPatch: "verify 0xNNNN"
//   need NAME 0|1                 sets fneedupdate of a record (as the init would)
//   hold SECONDS REPORT           takes the semaphore, writes "held\n" to REPORT, keeps it SECONDS,
//                                 appends "free\n" or "mounted\n" (whether /tmp/bootmnt was
//                                 mounted meanwhile) and ends, which gives the semaphore back
//
// The update directory is the working directory.
#include <sys/sem.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "boot/boot_image.h"
#include "boot/boot_lock.h"
#include "checksum/checksum.h"
#include "flash/patch_info.h"
#include "core/run.h"

namespace {

std::vector<PatchInfo> gTable(gBootImagePatchTemplate, gBootImagePatchTemplate + UPDT_BOOT_TEMPLATE_COUNT);
std::vector<std::string> gNames;  // keeps the texts of a table given on the command line

// The file system type mounted at dir ("" when none).
std::string MountedType(const char *dir)
{
    std::ifstream in("/proc/mounts");
    std::string device, point, type, rest;
    while (in >> device >> point >> type && std::getline(in, rest))
        if (point == dir) return type;
    return "";
}

bool Mounted(const char *dir) { return !MountedType(dir).empty(); }

int Hold(int seconds, const char *report)
{
    int semId = -1;
    if (!ORVABootSemGet(&semId)) return 3;
    struct sembuf op {
        0, -1, SEM_UNDO
    };
    if (semop(semId, &op, 1) != 0) return 4;
    {
        std::ofstream out(report);
        out << "held\n";
    }
    bool mounted = false;
    for (int i = 0; i < seconds * 10; ++i) {
        mounted = mounted || Mounted(ORVA_BOOT_MOUNT_POINT);
        usleep(100000);
    }
    std::ofstream out(report, std::ios::app);
    out << (mounted ? "mounted\n" : "free\n");
    return 0;  // the kernel undoes the wait at exit
}

}  // namespace

int main(int argc, char **argv)
{
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", "/volume1");
    if (!getcwd(gszUpdateDir, sizeof gszUpdateDir)) gszUpdateDir[0] = '\0';
    gNames.reserve(static_cast<size_t>(argc));
    int i = 1;
    while (i < argc) {
        const char *cmd = argv[i++];
        int end = i;
        while (end < argc && std::strcmp(argv[end], "+") != 0) ++end;
        const int n = end - i;
        char **a = argv + i;
        const int count = static_cast<int>(gTable.size());
        if (!std::strcmp(cmd, "unlock")) {
            std::printf("rc %d\n", ORVABootPartitionUnlock());
        } else if (!std::strcmp(cmd, "lock")) {
            std::printf("rc %d\n", ORVABootPartitionLock());
        } else if (!std::strcmp(cmd, "access") && n == 2) {
            std::printf("rc %d\n", ORVABootPartitionSetAccess(a[0], std::atoi(a[1])));
        } else if (!std::strcmp(cmd, "semget")) {
            int id = -1;
            std::printf("rc %d\n", ORVABootSemGet(&id));
        } else if (!std::strcmp(cmd, "sempost")) {
            std::printf("rc %d\n", ORVABootSemPost());
        } else if (!std::strcmp(cmd, "release")) {
            std::printf("rc %d\n", ORVABootRelease());
        } else if (!std::strcmp(cmd, "semval")) {
            const int id = semget(ORVA_BOOT_SEM_KEY, 1, 0);
            if (id < 0) std::printf("semval none\n");
            else std::printf("semval %d\n", semctl(id, 0, GETVAL));
        } else if (!std::strcmp(cmd, "mounted")) {
            const std::string type = MountedType(ORVA_BOOT_MOUNT_POINT);
            std::printf("mounted %s\n", type.empty() ? "none" : type.c_str());
        } else if (!std::strcmp(cmd, "vol") && n == 1) {
            std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", a[0]);
        } else if (!std::strcmp(cmd, "table") && n % 3 == 0) {
            gTable.clear();
            for (int k = 0; k < n; k += 3) {
                PatchInfo r{};
                gNames.emplace_back(a[k]);
                r.part = gNames.back().c_str();
                gNames.emplace_back(a[k + 1]);
                r.file = gNames.back().c_str();
                r.frequired = std::atoi(a[k + 2]);
                gTable.push_back(r);
            }
        } else if (!std::strcmp(cmd, "init")) {
            std::printf("rc %d\n", ORVABootInitPatch(gTable.data(), count));
            for (const PatchInfo &r : gTable)
                std::printf("%s %s %d %d\n", r.part, r.file, static_cast<int>(r.fneedupdate),
                            static_cast<int>(r.datalen));
        } else if (!std::strcmp(cmd, "backup") && n == 2) {
            std::printf("rc %d\n", ORVABootBackupImages(gTable.data(), count, a[0], a[1]));
        } else if (!std::strcmp(cmd, "install") && n == 2) {
            std::printf("rc %d\n", ORVABootInstallImages(gTable.data(), count, a[0], std::atoi(a[1])));
        } else if (!std::strcmp(cmd, "restore") && n == 2) {
            std::printf("rc %d\n", ORVABootRestoreImages(gTable.data(), count, a[0], a[1]));
        } else if (!std::strcmp(cmd, "verify") && n == 1) {
            std::printf("verify 0x%04X\n", static_cast<unsigned>(ORVABootVerifyPatch(a[0])));
        } else if (!std::strcmp(cmd, "need") && n == 2) {
            for (PatchInfo &r : gTable)
                if (!std::strcmp(r.part, a[0])) r.fneedupdate = std::atoi(a[1]);
        } else if (!std::strcmp(cmd, "hold") && n == 2) {
            std::fflush(stdout);
            return Hold(std::atoi(a[0]), a[1]);
        } else {
            std::fprintf(stderr, "boot_probe: bad command %s\n", cmd);
            return 99;
        }
        std::fflush(stdout);
        i = end + 1;
    }
    return 0;
}
