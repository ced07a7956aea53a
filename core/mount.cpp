// Mounting the installed system's root partition and UBI or eMMC volumes,
// unless the device is already mounted on the directory.
#include <cstdio>
#include <cstring>
#include <memory>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "core/command.h"
#include "core/command_line.h"

namespace {
struct FsInfoDeleter {
    void operator()(FS_INFO *info) const { FSInfoFree(info); }
};

// The mount operations fail with a positive number: the exit status of
// their shell line, or 255 when no shell could be run.
int Positive(int status) { return status == -1 ? 255 : status; }

// A command from a fixed head, shell words and a fixed tail, in a 1024-byte
// buffer; false when the line would not fit.
using MountCommand = UPDTCommandLine<1024>;

bool BuildCommand(MountCommand &command, const char *head, std::initializer_list<const char *> words, const char *tail)
{
    command = MountCommand(head);
    return command.words(words).text(tail).fits();
}

bool AlreadyMounted(const char *device, const char *directory)
{
    FS_INFO *raw = nullptr;
    FSInfoGet(directory, &raw);
    std::unique_ptr<FS_INFO, FsInfoDeleter> info(raw);
    return info && std::strcmp(info->szDevice, device) == 0;
}
}  // namespace

int UPDTMountRootPartition(const char *device, const char *directory)
{
    MountCommand command;
    if (!device || !directory || !BuildCommand(command, "/bin/mkdir -p", {directory}, " > /dev/null 2>&1")) {
        OLOG(LOG_ERR, "%s:%d command line too long, dir=%s", directory ? directory : "(null)");
        return 1;
    }
    int rc = Positive(UPDTShellStatus(command.c_str()));
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d fail to make directory :%s", directory);
        return rc;
    }
    if (AlreadyMounted(device, directory)) {
        OLOG(LOG_ERR, "%s:%d already mounted. dev=%s, path=%s", device, directory);
        return 0;
    }
    if (!BuildCommand(command, "/bin/mount", {device, directory}, "")) {
        OLOG(LOG_ERR, "%s:%d command line too long, dev=%s", device);
        return 1;
    }
    rc = Positive(UPDTShellStatus(command.c_str()));
    if (rc != 0) OLOG(LOG_ERR, "%s:%d mount root partition failed. devPath=%s, path=%s", device, directory);
    return rc;
}

int UPDTMountVolume(const char *volume, const char *directory, int fUbi)
{
    MountCommand command;
    if (!volume || !directory || !BuildCommand(command, "/bin/mkdir -p", {directory}, " > /dev/null 2>&1")) {
        OLOG(LOG_ERR, "%s:%d command line too long, dir=%s", directory ? directory : "(null)");
        return 1;
    }
    int rc = Positive(UPDTShellStatus(command.c_str()));
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to make directory [%s]", directory);
        return rc;
    }
    if (AlreadyMounted(volume, directory)) {
        OLOG(LOG_ERR, "%s:%d root [%s] is already mounted on [%s]", volume, directory);
        return 0;
    }
    // Without the UBI type the line keeps two spaces after "mount".
    if (!BuildCommand(command, fUbi ? "/bin/mount -t ubifs" : "/bin/mount ", {volume, directory}, "")) {
        OLOG(LOG_ERR, "%s:%d command line too long, dev=%s", volume);
        return 1;
    }
    rc = Positive(UPDTShellStatus(command.c_str()));
    if (rc != 0) OLOG(LOG_ERR, "%s:%d Fail to mount volume [%s] on [%s]", volume, directory);
    return rc;
}
