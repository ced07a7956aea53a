// The boot partition's semaphore, install count and mount.
//
// Every semaphore change is made with SEM_UNDO, so the kernel gives the
// semaphore back when the process dies while it holds the partition. The
// order of taking is semaphore, count, mount; of giving back the reverse.
//
// The kernel gives back only the semaphore of a process that dies: a killed
// updater leaves the partition mounted and the install count raised. So
// while it holds the partition the updater keeps a record of it
// (ORVA_BOOT_HOLDER_FILE: its pid and start time, and whether it raised the
// count), written once it holds the semaphore and removed before it gives
// it back. An opener that finds the record of a process that no longer
// exists (no process of that pid, or one that started at another time: the
// pid was reused) releases what that process left: the mount at
// "/tmp/bootmnt" and its raise of the count, once. A mount there without such a record belongs to a live user and
// still refuses the open.
#include "boot/boot_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "boot/boot_image.h"
#include "core/termination.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "manutil/manutil.h"

namespace {

// A blocking wait on the semaphore asks this often whether a termination
// request must end it.
constexpr long kWaitSliceNs = 100L * 1000 * 1000;

// Changes semaphore 0 of the set by delta (blocking); semop's result. A
// wait is ended by a termination request while the run has changed
// nothing: -1 (errno EINTR), and *stoppedBy (when given) receives its
// signal.
int SemChange(int semId, short delta, int *stoppedBy = nullptr)
{
    struct sembuf op {};
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = SEM_UNDO;
    const struct timespec slice = {0, kWaitSliceNs};
    for (;;) {
        if (semtimedop(semId, &op, 1, &slice) == 0) return 0;
        if (errno != EAGAIN && errno != EINTR) return -1;
        if (const int signo = UPDTTerminationEndsWait(); signo != 0) {
            if (stoppedBy) *stoppedBy = signo;
            errno = EINTR;
            return -1;
        }
    }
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

// Whether something is mounted at the mount point (from the mount table).
bool MountPointBusy()
{
    const FS_PATH_FILTER filter{ORVA_BOOT_MOUNT_POINT, 0};
    StrList *raw = OLIBCListAlloc(1024);
    const int rc = FSPathEnum(&filter, &raw);
    const StrListPtr list(raw);
    if (rc != 0) return false;
    for (intptr_t i = 0; i < list->count; ++i)
        if (std::strcmp(list->item[i], ORVA_BOOT_MOUNT_POINT) == 0) return true;
    return false;
}

// The start time of process pid in clock ticks since boot (the 22nd field
// of /proc/PID/stat): with the pid it names one process for the whole boot,
// as a pid alone does not once the process is gone and its number reused.
// 0 when it cannot be read.
unsigned long long StartTime(long pid)
{
    char path[64];
    (void)std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return 0;
    char text[1024];
    const ssize_t n = OLIBCFdReadFull(fd.get(), text, sizeof text - 1);
    if (n <= 0) return 0;
    text[n] = '\0';
    // The command name (field 2) may hold blanks and parentheses: the
    // fields are counted from its last ')'.
    const char *p = std::strrchr(text, ')');
    if (!p) return 0;
    ++p;
    for (int field = 3; field < 22; ++field) {
        p = std::strchr(p + 1, ' ');
        if (!p) return 0;
    }
    char *end = nullptr;
    const unsigned long long ticks = std::strtoull(p + 1, &end, 10);
    return end != p + 1 ? ticks : 0;
}

// Writes the holder record: this process (its pid and start time), and
// whether it raised the count. A record that cannot be written is logged;
// the open goes on (the record only helps a later run after a kill).
void WriteHolder(bool countRaised)
{
    char text[96];
    const long self = static_cast<long>(getpid());
    const int n = std::snprintf(text, sizeof text, "%ld %llu %d\n", self, StartTime(self), countRaised ? 1 : 0);
    char temp[] = ORVA_BOOT_HOLDER_FILE ".new";
    bool ok = false;
    {
        UniqueFd fd(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        ok = fd && OLIBCFdWriteAll(fd.get(), text, static_cast<size_t>(n));
    }
    if (!ok || rename(temp, ORVA_BOOT_HOLDER_FILE) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to record the holder of the boot partition in %s (errno %d)", ORVA_BOOT_HOLDER_FILE,
             errno);
        unlink(temp);
    }
}

// The holder record: the process (pid and start time; a record of an
// earlier build has no start time, 0) and whether it raised the count.
struct Holder {
    long pid = 0;
    unsigned long long start = 0;
    int raised = 0;
};

// Reads the holder record: true when it is there and readable.
bool ReadHolder(Holder *holder)
{
    UniqueFd fd(open(ORVA_BOOT_HOLDER_FILE, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return false;
    char text[96] = "";
    const ssize_t n = read(fd.get(), text, sizeof text - 1);
    if (n <= 0) return false;
    text[n] = '\0';
    // NOLINTBEGIN(cert-err34-c): written by this program; a record that does not read back is ignored
    if (std::sscanf(text, "%ld %llu %d", &holder->pid, &holder->start, &holder->raised) == 3) return holder->pid > 0;
    holder->start = 0;
    return std::sscanf(text, "%ld %d", &holder->pid, &holder->raised) == 2 && holder->pid > 0;
    // NOLINTEND(cert-err34-c)
}

// Whether the process the record names is alive: its pid is taken, by a
// process that started when it did (a reused pid names another process).
bool HolderAlive(const Holder &holder)
{
    if (kill(static_cast<pid_t>(holder.pid), 0) != 0 && errno == ESRCH) return false;
    return holder.start == 0 || StartTime(holder.pid) == holder.start;
}

// Whether the record names this process.
bool HolderIsSelf(const Holder &holder)
{
    const long self = static_cast<long>(getpid());
    return holder.pid == self && (holder.start == 0 || holder.start == StartTime(self));
}

// Releases what a dead updater left while it held the partition, as its
// record says: the mount and its raise of the count. The semaphore is held
// by this process here. The dead holder's record is replaced by this
// process's own (count not raised) before the count is lowered, so that
// its raise is lowered at most once, even when this process is killed in
// between. False when the record names a live process (left alone).
// Logged.
bool ReleaseDeadHolder()
{
    Holder holder;
    if (!ReadHolder(&holder)) {
        // No record, or one that cannot be read: nobody left anything
        // this process can answer for.
        if (unlink(ORVA_BOOT_HOLDER_FILE) == 0)
            OLOG(LOG_ERR, "%s:%d removed the unreadable holder record %s", ORVA_BOOT_HOLDER_FILE);
        return true;
    }
    const long pid = holder.pid;
    if (!HolderIsSelf(holder) && HolderAlive(holder)) {
        OLOG(LOG_ERR, "%s:%d the boot partition is held by the live process %ld", pid);
        return false;
    }
    OLOG(LOG_ERR, "%s:%d the updater %ld ended while it held the boot partition: releasing it", pid);
    if (MountPointBusy() && umount(ORVA_BOOT_MOUNT_POINT) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to unmount %s left by %ld (errno %d)", ORVA_BOOT_MOUNT_POINT, pid, errno);
        return false;
    }
    WriteHolder(false);
    if (holder.raised && manutil_is_usb_boot() && WriteInstallFlag('0') != 0) {
        OLOG(LOG_ERR, "%s:%d fail to lower the install count raised by %ld", pid);
    }
    return true;
}

int OpenPartition(const char *device)
{
    // A longer path is cut; no device has such a name, so the mount fails.
    char path[ORVA_BOOT_DEVICE_MAX];
    (void)std::snprintf(path, sizeof path, "%s", device ? device : ORVA_BOOT_DEVICE);

    // The partition is mounted even when the semaphore cannot be had: the
    // update must not stop for a lock that other programs may not use.
    int semId = -1;
    bool held = false;
    if (!ORVABootSemGet(&semId)) {
        OLOG_RAW(LOG_ERR, "ORVABootSemGet fail\n");
        OLOG_RAW(LOG_ERR, "Wait fail");
    } else if (int stoppedBy = 0; SemChange(semId, -1, &stoppedBy) != 0) {
        if (stoppedBy != 0) {
            // A termination request before the run changed anything: the
            // open ends here, having taken nothing.
            OLOG(LOG_ERR, "%s:%d the wait for the boot partition ended by signal %d: it stays closed", stoppedBy);
            return -1;
        }
        OLOG_RAW(LOG_ERR, "semop fail semid %d errno %d\n", semId, errno);
        OLOG_RAW(LOG_ERR, "Wait fail");
    } else {
        held = true;
    }
    // Whatever a dead updater left is released before this open takes its
    // own share. Without the semaphore a live holder may be at work: its
    // record is left alone then.
    // A live holder's record is never replaced: it is the only note of
    // what that process will have to give back.
    const bool recorded = held && ReleaseDeadHolder();
    if (recorded) WriteHolder(false);
    if (held && manutil_is_usb_boot()) {
        const int rc = WriteInstallFlag('1');
        if (rc == -2) {
            OLOG(LOG_ERR, "%s(%d): failed to inc refcnt on %s", ORVA_INSTALL_FLAG_FILE);
        }
        if (rc != 0) ORVABootSemPost();
        else if (recorded) WriteHolder(true);
    }

    if (mkdir(ORVA_BOOT_MOUNT_POINT, 0777) != 0 && errno != EEXIST) {
        OLOG(LOG_ERR, "%s(%d): failed to mkdir.");
        ORVABootRelease();
        return -1;
    }
    if (mount(path, ORVA_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0) return 0;
    // Busy: the partition (or something else) is mounted there already, by
    // a program that is still alive (a dead updater's mount is gone by now).
    if (errno != EBUSY) {
        if (mount(path, ORVA_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) return 0;
        const int err = errno;
        if (err != EBUSY) {
            OLOG(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", path, ORVA_BOOT_MOUNT_POINT, err);
        }
    }
    if (errno == EBUSY) {
        OLOG(LOG_ERR, "%s:%d %s is in use by another program: the boot partition stays closed", ORVA_BOOT_MOUNT_POINT);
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
    // The count is lowered only by the process that raised it: a record of
    // another (live) holder stays.
    Holder holder;
    const bool mine = ReadHolder(&holder) && HolderIsSelf(holder);
    if (manutil_is_usb_boot()) {
        const int rc = WriteInstallFlag('0');
        if (rc == -2) {
            OLOG(LOG_ERR, "%s(%d): failed to dec refcnt on %s", ORVA_INSTALL_FLAG_FILE);
        }
        if (rc != 0) ok = 0;
    }
    if (mine) unlink(ORVA_BOOT_HOLDER_FILE);
    if (!ORVABootSemPost()) OLOG_RAW(LOG_ERR, "Signal fail");
    return ok;
}

int ORVABootPartitionCheck(void)
{
    ORVA_LOST_FOUND before;
    ORVABootCheckFileSystem(ORVA_BOOT_DEVICE, ORVA_BOOT_MOUNT_POINT, &before);
    if (mount(ORVA_BOOT_DEVICE, ORVA_BOOT_MOUNT_POINT, "ext2", MS_SILENT, nullptr) == 0 ||
        mount(ORVA_BOOT_DEVICE, ORVA_BOOT_MOUNT_POINT, "vfat", MS_SILENT, nullptr) == 0) {
        ORVABootDropCheckDebris(ORVA_BOOT_MOUNT_POINT, before);
        return 0;
    }
    OLOG(LOG_ERR, "%s(%d): failed to mount boot device %s %s (errno:%d)", ORVA_BOOT_DEVICE, ORVA_BOOT_MOUNT_POINT,
         errno);
    ORVABootRelease();
    return -1;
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
