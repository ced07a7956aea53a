// The boot partition's semaphore, install count and mount.
//
// Every semaphore change is made with SEM_UNDO, so the kernel gives the
// semaphore back when the process dies while it holds the partition. The
// order of taking is semaphore, count, mount; of giving back the reverse.
#include "boot/boot_lock.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "manutil/manutil.h"

namespace {

// Changes semaphore 0 of the set by delta (blocking); semop's result.
int SemChange(int semId, short delta)
{
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    int rc;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

// Writes one character to the install count file: 0, or -1 when the file
// cannot be opened (logged here) and -2 when the character is not written.
int WriteInstallFlag(char c)
{
    UniqueFd fd(open(ORVA_INSTALL_FLAG_FILE, O_RDWR | O_CLOEXEC));
    if (!fd) {
        OLOG(LOG_ERR, "%s(%d): failed to open %s", ORVA_INSTALL_FLAG_FILE);
        return -1;
    }
    return OLIBCFdWriteAll(fd.get(), &c, 1) ? 0 : -2;
}

int OpenPartition(const char *device)
{
    // A longer path is cut; no device has such a name, so the mount fails.
    char path[ORVA_BOOT_DEVICE_MAX];
    std::snprintf(path, sizeof path, "%s", device ? device : ORVA_BOOT_DEVICE);

    // The partition is mounted even when the semaphore cannot be had: the
    // update must not stop for a lock that other programs may not use.
    int semId = -1;
    if (!ORVABootSemGet(&semId)) {
        OLOG_RAW(LOG_ERR, "ORVABootSemGet fail\n");
        OLOG_RAW(LOG_ERR, "Wait fail");
    } else if (SemChange(semId, -1) != 0) {
        OLOG_RAW(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        OLOG_RAW(LOG_ERR, "Wait fail");
    } else if (manutil_is_usb_boot()) {
        const int rc = WriteInstallFlag('1');
        if (rc == -2) {
            OLOG(LOG_ERR, "%s(%d): failed to inc refcnt on %s", ORVA_INSTALL_FLAG_FILE);
        }
        if (rc != 0) ORVABootSemPost();
    }

    if (mkdir(ORVA_BOOT_MOUNT_POINT, 0777) != 0 && errno != EEXIST) {
        OLOG(LOG_ERR, "%s(%d): failed to mkdir.");
        ORVABootRelease();
        return -1;
    }
    if (mount(path, ORVA_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0) return 0;
    // Busy: the partition (or something else) is mounted there already.
    if (errno != EBUSY) {
        if (mount(path, ORVA_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) return 0;
        const int err = errno;
        if (err != EBUSY) {
            OLOG(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", path, ORVA_BOOT_MOUNT_POINT, err);
        }
    }
    ORVABootRelease();
    return -1;
}

}  // namespace

int ORVABootSemGet(int *semId)
{
    if (!semId) return 0;
    int id = semget(ORVA_BOOT_SEM_KEY, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        // The creator sets the initial value; everyone else finds it set.
        union semun {
            int val;
            struct semid_ds *buf;
            unsigned short *array;
        } arg;
        arg.val = 1;
        if (semctl(id, 0, SETVAL, arg) != 0) return 0;
        *semId = id;
        return 1;
    }
    if (errno != EEXIST) return 0;
    id = semget(ORVA_BOOT_SEM_KEY, 1, 0666);
    if (id < 0) return 0;
    *semId = id;
    return 1;
}

int ORVABootSemPost(void)
{
    int semId = -1;
    if (!ORVABootSemGet(&semId)) {
        OLOG_RAW(LOG_ERR, "ORVABootSemGet fail\n");
        return 0;
    }
    if (SemChange(semId, 1) != 0) {
        OLOG_RAW(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        return 0;
    }
    return 1;
}

int ORVABootRelease(void)
{
    int ok = 1;
    if (manutil_is_usb_boot()) {
        const int rc = WriteInstallFlag('0');
        if (rc == -2) {
            OLOG(LOG_ERR, "%s(%d): failed to dec refcnt on %s", ORVA_INSTALL_FLAG_FILE);
        }
        if (rc != 0) ok = 0;
    }
    if (!ORVABootSemPost()) OLOG_RAW(LOG_ERR, "Signal fail");
    return ok;
}

int ORVABootPartitionSetAccess(const char *device, int mode)
{
    if (mode == 1) return OpenPartition(device);
    umount(ORVA_BOOT_MOUNT_POINT);
    ORVABootRelease();
    return 0;
}

int ORVABootPartitionUnlock(void) { return ORVABootPartitionSetAccess(ORVA_BOOT_DEVICE, 1); }

int ORVABootPartitionLock(void) { return ORVABootPartitionSetAccess(ORVA_BOOT_DEVICE, 0); }
