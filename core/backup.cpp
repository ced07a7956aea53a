// The backups of an update and their records (core/backup.h).
#include "core/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/run.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

namespace {

// Where UPDTLocateBackups found an unfinished update's records; empty: the
// run's own volume and update folder.
char gszBootBackupVolume[sizeof gszVolumePath];
char gszRawBackupParent[sizeof gszUpdateDir];

}  // namespace

const char *UPDTBootBackupVolume(void) { return gszBootBackupVolume[0] ? gszBootBackupVolume : gszVolumePath; }

const char *UPDTRawBackupParent(void) { return gszRawBackupParent[0] ? gszRawBackupParent : gszUpdateDir; }

bool UPDTRawBackupDir(char *path, size_t size)
{
    return OLIBCPathJoin(path, size, UPDTRawBackupParent(), UPDT_BACKUP_DIR);
}

bool UPDTBackupFilePath(char *path, size_t size, const char *name)
{
    return OLIBCStrFormat(path, size, "%s/%s/mtd_%s", UPDTRawBackupParent(), UPDT_BACKUP_DIR, name);
}

bool UPDTRawRecordPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", UPDTRawBackupParent(), UPDT_BACKUP_DIR, UPDT_RECOVERY_RECORD);
}

bool UPDTBootBackupDir(char *path, size_t size)
{
    return OLIBCPathJoin(path, size, UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR);
}

bool UPDTBootRecordPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR,
                          UPDT_BOOT_RECORD_NAME);
}

bool UPDTLoaderBackupPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR,
                          UPDT_LOADER_BACKUP_NAME);
}

bool UPDTLoaderRecordPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", UPDTBootBackupVolume(), UPDT_BOOT_BACKUP_DIR,
                          UPDT_LOADER_RECORD_NAME);
}

namespace {

// The mount points of the kernel's mount table, in its order (aufs and a
// point with a blank or a backslash in it, which the table writes with
// escapes, are passed over).
std::vector<std::string> MountPoints()
{
    std::vector<std::string> points;
    StrList *raw = OLIBCListAlloc(1024);
    const int rc = FSPathEnum(nullptr, &raw);
    const StrListPtr list(raw);
    if (rc != 0) return points;
    for (intptr_t i = 0; i < list->count; ++i) {
        const std::string point = list->item[i];
        if (point.empty() || point[0] != '/' || point.find_first_of(" \t\n\\") != std::string::npos) continue;
        points.push_back(point);
    }
    return points;
}

bool RecordUnder(const std::string &dir, const char *sub, const char *name)
{
    return UPDTRecordExists((dir + "/" + sub + "/" + name).c_str());
}

}  // namespace

void UPDTLocateBackups(void)
{
    gszBootBackupVolume[0] = '\0';
    gszRawBackupParent[0] = '\0';
    char path[1024];
    const bool bootHere = (UPDTBootRecordPath(path, sizeof path) && UPDTRecordExists(path)) ||
                          (UPDTLoaderRecordPath(path, sizeof path) && UPDTRecordExists(path));
    const bool rawHere = UPDTRawRecordPath(path, sizeof path) && UPDTRecordExists(path);
    if (bootHere && rawHere) return;
    for (const std::string &point : MountPoints()) {
        if (point == "/") continue;
        if (!bootHere && !gszBootBackupVolume[0] && point.size() < sizeof gszBootBackupVolume &&
            point != gszVolumePath &&
            (RecordUnder(point, UPDT_BOOT_BACKUP_DIR, UPDT_BOOT_RECORD_NAME) ||
             RecordUnder(point, UPDT_BOOT_BACKUP_DIR, UPDT_LOADER_RECORD_NAME))) {
            (void)std::snprintf(gszBootBackupVolume, sizeof gszBootBackupVolume, "%s", point.c_str());
            OLOG(LOG_ERR, "%s:%d the boot backup of an unfinished update is on %s: this run repairs from it and keeps "
                          "its own backup there",
                 gszBootBackupVolume);
        }
        const std::string parent = point + "/" + UPDT_UPDATE_DIR_NAME;
        if (!rawHere && !gszRawBackupParent[0] && parent.size() < sizeof gszRawBackupParent &&
            parent != gszUpdateDir && RecordUnder(parent, UPDT_BACKUP_DIR, UPDT_RECOVERY_RECORD)) {
            (void)std::snprintf(gszRawBackupParent, sizeof gszRawBackupParent, "%s", parent.c_str());
            OLOG(LOG_ERR, "%s:%d the raw flash backup of an unfinished update is in %s: this run repairs from it and "
                          "keeps its own backup there",
                 gszRawBackupParent);
        }
    }
}

bool UPDTRecordExists(const char *record)
{
    struct stat st;
    return record && record[0] && lstat(record, &st) == 0;
}

int UPDTWriteRecord(const char *record, const char *text, size_t length)
{
    char temp[1024];
    if (!record || !OLIBCStrFormat(temp, sizeof temp, "%s.new", record)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    unlink(temp);
    {
        UniqueFd fd(open(temp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!fd || !OLIBCFdWriteAll(fd.get(), text, length) || fsync(fd.get()) != 0) {
            const int err = errno;
            unlink(temp);
            errno = err;
            return -1;
        }
    }
    if (!OLIBCRenameDurably(temp, record)) {
        const int err = errno;
        unlink(temp);
        errno = err;
        return -1;
    }
    return 0;
}

int UPDTDropRecord(const char *record)
{
    if (!record) return -1;
    if (!OLIBCUnlinkDurably(record) && errno != ENOENT) return -1;
    return 0;
}

bool UPDTSyncBackupDir(const char *dir)
{
    UniqueFd fd(open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && fsync(fd.get()) == 0;
}

int UPDTRemoveRawBackup(void)
{
    char backup[sizeof gszRawBackupParent + sizeof UPDT_BACKUP_DIR + 1];
    if (!UPDTRawBackupDir(backup, sizeof backup)) return -1;
    const int rc = OLIBCExec("/bin/rm", "-rf", backup, nullptr, nullptr);
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d fail to remove %s [%d]", backup, rc);
        return rc;
    }
    if (!OLIBCDirSyncOf(backup)) {
        // The removal stays in memory: a power cut after the final record
        // could bring back the recovery record, and with it a restore of
        // the old partitions by the next run.
        OLOG(LOG_ERR, "%s:%d fail to sync the removal of %s [%m]", backup);
        return -1;
    }
    return 0;
}
