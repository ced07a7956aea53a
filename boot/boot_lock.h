// Opening and closing the USB boot partition for the update.
//
// Access to the boot partition is shared with other programs of the
// appliance: a System V semaphore with a fixed key serialises them, and the
// kernel keeps an install count in "/proc/sys/kernel/orva_install_flag"
// (write "1" to raise it, "0" to lower it) while an installer works on a
// device that boots from USB. Opening ("unlocking") takes the semaphore,
// raises the count and mounts the partition at "/tmp/bootmnt"; closing
// ("locking") unmounts it, lowers the count and gives the semaphore back.
#pragma once

#include "core/backup.h"

#define ORVA_BOOT_SEM_KEY 0x46928957
#define ORVA_BOOT_DEVICE "/dev/orvaboot2"
#define ORVA_BOOT_MOUNT_POINT "/tmp/bootmnt"
#define ORVA_INSTALL_FLAG_FILE "/proc/sys/kernel/orva_install_flag"
// Kept while the updater holds the partition: "PID START RAISED\n" (START
// the process's start time in clock ticks since boot, from /proc/PID/stat;
// RAISED 1 once it raised the install count). Lets a later opener release what a killed
// updater left behind.
#define ORVA_BOOT_HOLDER_FILE UPDT_HOLDER_RECORD

// Size of the working copy of the device path.
constexpr int ORVA_BOOT_DEVICE_MAX = 4096;

// Opens the boot partition: 0 when it is mounted at "/tmp/bootmnt", -1 when
// not (everything taken has been given back). A mount and a raised count
// left by an updater that died holding the partition are released first; a
// mount of a live program refuses the open (logged). The wait for the
// semaphore ends on a termination request while the run has changed no
// device (UPDTTerminationEndsWait): -1 then, with nothing taken.
int ORVABootPartitionUnlock(void);
// With the partition open: unmounts it, checks and repairs its file system
// (ORVABootCheckFileSystem) and mounts it again, the pieces the check put
// into "lost+found" removed. 0; -1 when it cannot be
// mounted again (everything taken has been given back, as after a failed
// open).
int ORVABootPartitionCheck(void);
// Closes it; always 0.
int ORVABootPartitionLock(void);
// mode 1 opens device (null: "/dev/orvaboot2"), any other mode closes it.
int ORVABootPartitionSetAccess(const char *device, int mode);

// Finds the semaphore set, creating it with the value 1 on first use:
// 1 with *semId set, 0 on failure (also when semId is null).
int ORVABootSemGet(int *semId);
// Posts the semaphore: 1, or 0 when it could not be found or posted.
int ORVABootSemPost(void);
// Lowers the install count (on USB boot) and posts the semaphore: 1, or 0
// when the count could not be lowered.
int ORVABootRelease(void);
