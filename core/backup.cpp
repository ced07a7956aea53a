// The backups of an update and their records (core/backup.h).
#include "core/backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "core/run.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

bool UPDTRawBackupDir(char *path, size_t size) { return OLIBCPathJoin(path, size, gszUpdateDir, UPDT_BACKUP_DIR); }

bool UPDTBackupFilePath(char *path, size_t size, const char *name)
{
    return OLIBCStrFormat(path, size, "%s/%s/mtd_%s", gszUpdateDir, UPDT_BACKUP_DIR, name);
}

bool UPDTRawRecordPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", gszUpdateDir, UPDT_BACKUP_DIR, UPDT_RECOVERY_RECORD);
}

bool UPDTBootBackupDir(char *path, size_t size)
{
    return OLIBCPathJoin(path, size, gszVolumePath, UPDT_BOOT_BACKUP_DIR);
}

bool UPDTBootRecordPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", gszVolumePath, UPDT_BOOT_BACKUP_DIR, UPDT_BOOT_RECORD_NAME);
}

bool UPDTLoaderBackupPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", gszVolumePath, UPDT_BOOT_BACKUP_DIR, UPDT_LOADER_BACKUP_NAME);
}

bool UPDTLoaderRecordPath(char *path, size_t size)
{
    return OLIBCStrFormat(path, size, "%s/%s/%s", gszVolumePath, UPDT_BOOT_BACKUP_DIR, UPDT_LOADER_RECORD_NAME);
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
    char backup[sizeof gszUpdateDir + sizeof UPDT_BACKUP_DIR + 1];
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
