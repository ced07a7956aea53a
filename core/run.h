// The state every stage of a run shares, and the result codes of a run.
#pragma once

// Set by the driver during start-up (the image tables at the start of the
// flash stage), read only afterwards.
extern char gszVolumePath[32];  // the data volume, at most 31 characters ("/volume1", -v, -r, -d)
extern char gszUpdateDir[256];  // the update folder's absolute path, the working directory
extern int gfNetworkInstall;    // 1 in network-install mode (no "/initrd")
extern int gfSupportUbifs;      // 1: boot images in UBI volumes ("support_ubifs_volume")
extern int gfSupportEmmc;       // 1: an eMMC boot partition ("support_emmc_boot")
extern int gfGroupUpdate;       // 1 with -g

// Update result codes: exit statuses and, negated, the last progress value.
enum : int {
    UPDT_ERR_OPTION = -1,
    UPDT_ERR_SAVE_CWD = 1,
    UPDT_ERR_RESTORE_CWD = 2,
    UPDT_ERR_CHDIR = 3,
    UPDT_ERR_MOUNT_ROOT = 5,
    UPDT_ERR_SYSTEM_VERSION = 6,
    UPDT_ERR_PATCH_VERSION = 7,
    UPDT_ERR_SYSTEM_UNIQUE = 8,
    UPDT_ERR_PATCH_UNIQUE = 9,
    UPDT_ERR_BUILD_NUMBER = 10,
    UPDT_ERR_MODEL = 12,
    UPDT_ERR_MAJOR_VERSION = 13,
    UPDT_ERR_BACKUP = 15,
    UPDT_ERR_SPACE = 16,
    UPDT_ERR_INSTALL = 16,
    UPDT_ERR_PARTITION_TABLE = 18,
    UPDT_ERR_PATCH_INFO = 19,
    UPDT_ERR_WRITE_FLASH = 20,
    UPDT_ERR_INTERMEDIATE = 20,
    UPDT_ERR_BOOT = 21,
    UPDT_ERR_MTD_BUFFER = 23,
    UPDT_ERR_STAGE = 26,
    UPDT_ERR_BUSY = 24,  // another updater holds the lock: nothing was done
};
