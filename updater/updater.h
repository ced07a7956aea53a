// The update driver: run state and the stages of a run.
#pragma once
#include <cstddef>
#include <cstdint>

#include "checks/version.h"
#include "flash/fis.h"

// ------------------------------------------------------------------ run state
extern char gszVolumePath[32];   // at most 31 characters
extern char gszUpdateDir[256];   // at most 255 characters
extern int gfNetworkInstall;
extern int gfSupportUbifs;
extern int gfSupportEmmc;
extern int gfGroupUpdate;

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
};

// Progress value written for a rejected command line.
constexpr int UPDT_PROGRESS_BAD_OPTION = -21;

// ------------------------------------------------------- progress and logs
#define UPDT_PROGRESS_FILE "/tmp/update.progress"
#define UPDT_MESSAGE_FILE "/tmp/update.message"
#define UPDT_LOG_FILE "/var/log/orvaupdate.log"
#define UPDT_MESSAGE_FORMAT "%s=\"%s\"\n"

int UPDTSetProgress(char stage, int value);
int UPDTWriteStatusFile(const char *path, const char *text, int fRetry);
void UPDTLogTruncate(void);
void UPDTLogAppend(const char *message);
// Writes "extramsg" to the message file.
void UPDTSetExtraMessage(const char *text);

// ------------------------------------------------------- commands and mounts
int UPDTExecute(const char *command);
int UPDTUmount(const char *directory);
// Writes text as one shell word into buffer: unchanged when it holds only
// characters the shell takes literally, else in single quotes. Returns its
// length, or -1 (buffer emptied) when it does not fit.
int UPDTShellWord(char *buffer, size_t size, const char *text);
int UPDTMountRootPartition(const char *device, const char *directory);
int UPDTMountVolume(const char *volume, const char *directory, int fUbi);

// -------------------------------------------------------------- flash stage
// The MTD driver buffer of the appliance's kernel.
constexpr long UPDT_SYSCALL_MTD_BUFFER = 405;
// Switches the buffer on (1) or off (0); 0, or -1 with errno.
int UPDTMtdDriverBuffer(int on);

enum UPDT_FLASH_OUTCOME : int {
    UPDT_FLASH_FINISHED = 0,       // pendingCode is 0 or 21
    UPDT_FLASH_FAIL_EXIT = 1,      // end the run with code
    UPDT_FLASH_FAIL_ROLLBACK = 2,  // roll back with code (20 or 21)
};

typedef struct UPDT_FLASH_RESULT {
    int outcome;              // UPDT_FLASH_OUTCOME
    int code;                 // pending or exit code
    char letter;              // progress letter of a failure ('P', or 'A' for 23)
    FIS_DIR_ENTRY *pFisDir;   // FIS directory copy (malloc'd; may be null)
    int fisCount;
} UPDT_FLASH_RESULT;

int UPDTFlashUpdate(int fUsbBoot, int fNoChecksum, UPDT_FLASH_RESULT *result);
// Returns 1 when the run must end at once (UBI volume not mountable), else 0.
int UPDTFlashRollback(FIS_DIR_ENTRY *fisDir, int fisCount);

// ------------------------------------------------------------------ staging
// 0, or -1 when moving or extracting the archive failed.
int UPDTStageFiles(const PatchVersionInfo *patch, int fExtract);
void UPDTPostAction(void);
void UPDTRemoveStagedFiles(void);

// The whole run; argv as given to the program. Returns the exit status.
int UPDTMain(int argc, char **argv);
