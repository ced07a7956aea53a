// The support library: error record, key=value files, yes/no settings,
// process execution, string lists, mounted file systems and volume paths.
//
// C-style surface: plain records and free functions that return a status and
// record why they failed in one process-wide error record. Nothing here
// prints to the terminal, ends the process or lets an exception escape.
#pragma once
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

// ---------------------------------------------------- buffers and files --
// The small helpers every module uses, with one rule for fixed buffers:
// text that does not fit whole is refused, never cut.

// printf into buffer. True when the whole text fits; otherwise false, and
// the buffer holds only the cut start of the text, good for a message but
// never to be used as the text.
bool OLIBCStrFormat(char *buffer, size_t size, const char *format, ...) __attribute__((format(printf, 3, 4)));
// "dir/name" into buffer, as OLIBCStrFormat.
bool OLIBCPathJoin(char *buffer, size_t size, const char *dir, const char *name);
// Something (a dangling link too) is there under path.
bool OLIBCPathExists(const char *path);
// Reads until count bytes are in or the file ends, going on after short
// reads and interruptions. The bytes read, or -1 with errno set.
ssize_t OLIBCFdReadFull(int fd, void *buffer, size_t count);
// Writes all count bytes; false (errno set, ENOSPC when the file takes no
// more) when it cannot.
bool OLIBCFdWriteAll(int fd, const void *buffer, size_t count);
// Forces a file's data (or a directory's entries) to storage; a link is
// not followed. False, errno set, when it cannot be opened or synced.
bool OLIBCFileSync(const char *path);
// Forces to storage the directory that holds path (its entry for path).
bool OLIBCDirSyncOf(const char *path);
// Forces to storage the whole file system that holds path (syncfs): the
// allocation records (bitmaps, counts, the FAT) too, which a file system
// without a journal writes only when its dirty buffers are written back.
bool OLIBCFsSyncOf(const char *path);
// Replaces to with the complete file from: from synced, renamed over to,
// and the directory synced, so that a power cut leaves under to either the
// old file or the whole new one. The file system is synced before the
// rename and after it, and the old file is freed only once no entry on the
// disk names it, so that a file system without a journal is consistent on
// the disk after every step (lib/file_sync.cpp). False, errno set, on the
// first step that fails (from is then left where it was).
bool OLIBCRenameDurably(const char *from, const char *to);
// Removes path in the same order: its entry gone on the disk before its
// blocks are freed, the file system synced after each. False, errno set
// (ENOENT when nothing is there), when it cannot.
bool OLIBCUnlinkDurably(const char *path);
// A wait status as one number: the exit status of a child that exited,
// 128 plus the signal of one killed by a signal, -1 for the status -1 (no
// child) or anything else. When signo is given it receives the signal that
// ended the child, or 0 when no signal did (so a child exited with status
// rc when *signo is 0 and rc is not -1).
int OLIBCProcWaitStatus(int status, int *signo = nullptr);

// ---------------------------------------------------------------- errors --
// Error codes: multiples of 0x100, printed with "0x%04X".
enum : uint32_t {
    OLIBC_ERR_BUFFER_SMALL = 0x0100,
    OLIBC_ERR_OUT_OF_MEMORY = 0x0200,
    OLIBC_ERR_OPEN = 0x0900,
    OLIBC_ERR_IO = 0x0B00,
    OLIBC_ERR_BAD_PARAMETER = 0x0D00,
    OLIBC_ERR_KEY_NOT_FOUND = 0x2000,
    OLIBC_ERR_STAT = 0x2700,
    OLIBC_ERR_RENAME = 0x2800,
    OLIBC_ERR_NO_EXIT_STATUS = 0x2A00,
    OLIBC_ERR_PIPE = 0x8100,
    OLIBC_ERR_FORK = 0x9700,
    OLIBC_ERR_NOT_POPEN = 0xE300,
};

void OLIBCErrSet(uint32_t code, const char *file, int32_t line);
uint32_t OLIBCErrGet(void);
const char *OLIBCErrGetFile(void);
int32_t OLIBCErrGetLine(void);

// Records an error with the calling source file and line.
#define OLIBC_ERR_SET(code) OLIBCErrSet((code), __FILE_NAME__, __LINE__)

// ------------------------------------------------------------- log files --
// Appends one line (and "\n") to a log file and forces it to storage.
int error_log_set(const char *path, const char *line);
// Empties a file and forces the change to storage; failures are ignored.
void OLIBCFileTruncate(const char *path);

// -------------------------------------------------------- key=value files --
int OLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);
int OLIBCFileLineKeyMatch(char *line, const char *key);
int OLIBCStrTrimSpace(char *source, char *destination);
// format: printf-style with exactly two %s (key, value); null selects "%s=%s\n".
int OLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);

int OLIBCConfKeyIsYes(const char *key);
int OLIBCConfIsUsbnook(void);
int OLIBCConfSupportRaid(void);
int OLIBCConfSupportUbifsVolume(void);

// --------------------------------------------------------------- processes --
enum : int {
    OLIBC_FORK_NULL_STDIO = 0x01,
    OLIBC_FORK_RELEASE_LOCKS = 0x02,
    OLIBC_FORK_CLOSE_FDS = 0x04,
    OLIBC_FORK_CLEAR_ENV = 0x08,
    OLIBC_FORK_CHDIR_ROOT = 0x10,
    OLIBC_FORK_NEW_SESSION = 0x20,
    OLIBC_FORK_DETACH = 0x40,
    OLIBC_FORK_NICE0 = 0x80,
};

// Starting programs. Every program the updater starts goes through one of
// these: an argument vector without a shell (OLIBCProcExecl, OLIBCExec), a
// shell line (OLIBCProcShell), or a pipe (OLIBCProcPopen). Each waits for
// its child (or OLIBCProcPclose does) and gets its status whatever SIGCHLD
// is set to, and none blocks or ignores a signal in the caller meanwhile.

// Runs the program at path (by that exact path, no search) with the
// argument vector path, arg, the further arguments up to the first null,
// the child prepared as flags (OLIBC_FORK_*) ask, and waits for it. Returns
// its exit status (0-255; 255 also when path cannot be executed), 0 when the
// child was already collected elsewhere, or -1 when no child could be
// started or waited for, or it was ended by a signal (error 0x2A00; 0x9700
// for a failed fork, 0x0D00 for a null path).
int OLIBCProcExecl(const char *path, int flags, const char *arg, ...);
// OLIBCProcExecl(path, 0xBB, a1, a2, a3, a4): the child starts in "/", leads
// a new process group without a controlling terminal, has only PATH in its
// environment and its standard streams on /dev/null. A null argument ends
// the vector early. Results as OLIBCProcExecl's.
int OLIBCExec(const char *path, const char *a1, const char *a2, const char *a3, const char *a4);
// Runs command through "/bin/sh -c" and waits for it; the child keeps the
// caller's directory, environment and streams. Returns the whole wait
// status as waitpid gives it (the exit code in bits 8 to 15, or the signal
// that ended the shell; 127 as exit code when the shell cannot be
// executed), or -1 when no child could be started (0x9700) or waited for
// (0x2A00), or command is null (0x0D00). Judge it with OLIBCProcWaitStatus.
int OLIBCProcShell(const char *command);
// Forks, the child prepared as flags ask. 0 in the child; in the parent
// the child's id (with OLIBC_FORK_DETACH: 1 when the intermediate child
// ended well, else -1); -1 when the fork fails (0x9700).
int OLIBCProcForkEx(int flags);
// Forks with the child's standard streams on /dev/null. 0 in the child, its
// id in the parent, -1 (logged, error record untouched) on failure.
int OLIBCProcFork(void);
// Starts the program at path with arg and the further arguments up to the
// first null, with a pipe to its standard output ("r"; "B" adds standard
// error, "E" takes only standard error) or input ("w"); "e" keeps the
// caller's end close-on-exec. The child's other standard streams are on
// /dev/null, and it holds no other stream of this registry. Returns the
// stream, to be closed only with OLIBCProcPclose, or null (0x0D00 bad
// arguments or mode, 0x8100 pipe, 0x0200 memory, 0x9700 fork, 0x0900
// stream).
FILE *OLIBCProcPopen(const char *path, const char *mode, const char *arg, ...);
// Closes a stream of OLIBCProcPopen and waits for its child. Returns the
// child's raw wait status, 0 when the child was collected elsewhere, or -1
// (0x0D00 null stream; 0xE300 a stream it did not open, which stays open,
// or a failed wait).
int OLIBCProcPclose(FILE *stream);
char *OLIBCProcFgets(char *buffer, int size, FILE *stream);

// -------------------------------------------------------------- string lists --
// One heap block: this header, the item-pointer array, then the texts packed
// downward from the end of the block.
typedef struct StrList {
    intptr_t size;    // block size in bytes
    intptr_t count;   // number of items
    intptr_t cbFree;  // bytes between the pointer array and the lowest text
    intptr_t order;   // ordering mode; always 0: insertion order
    char *pszText;    // lowest stored text (start of the text area)
    char *pszEmpty;   // the block's last byte, which is 0
    char *item[];     // count pointers into the block
} StrList;

StrList *OLIBCListAlloc(int size);
int OLIBCListAppend(StrList **ppList, const char *text);
const char *OLIBCListGet(const StrList *list, int index);
void OLIBCListFree(StrList *list);
// Doubles the block, moving it; the caller's pointer is updated. 0 or -1.
int OLIBCListExpand(StrList **ppList);

// ------------------------------------------------------ mounted file systems --
typedef struct FS_INFO {
    char szMountPath[256];
    char szDevice[256];
    uint64_t ullAvailBytes;
    uint64_t ullTotalBytes;
    int32_t mountState;  // 2 read-only or corrupt, else 1
    int32_t fsType;      // FS_TYPE_*
    uint64_t ullFreeInodes;
    uint64_t ullTotalInodes;
} FS_INFO;

enum : int32_t {
    FS_MOUNT_RW = 1,
    FS_MOUNT_RO = 2,
};

enum : int32_t {
    FS_TYPE_FAT = 0,
    FS_TYPE_EXT3 = 1,
    FS_TYPE_EXT4 = 2,
    FS_TYPE_BTRFS = 3,
    FS_TYPE_ZFS = 4,
    FS_TYPE_NTFS = 5,
    FS_TYPE_CIFS = 6,
    FS_TYPE_HFSPLUS = 7,
    FS_TYPE_ISO9660 = 8,
    FS_TYPE_UDF = 9,
    FS_TYPE_GLUSTERFS = 10,
    FS_TYPE_UBIFS = 11,
};

typedef struct FS_PATH_FILTER {
    const char *prefix;  // null: every mount point
    int flags;           // 0 every option set; bit 0 "rw", bit 1 "ro"
} FS_PATH_FILTER;

enum : int {
    VOLUME_KIND_INTERNAL = 1,
    VOLUME_KIND_X = 2,
    VOLUME_KIND_USB = 4,
    VOLUME_KIND_SATA = 8,
    VOLUME_KIND_GLUSTER = 64,
};

typedef struct VOLUME_PATH_INFO {
    int number;
    int kind;
} VOLUME_PATH_INFO;

int FSInfoGetAll(const StrList *paths, FS_INFO ***result);
int FSInfoGet(const char *path, FS_INFO **result);
void FSInfoFree(FS_INFO *info);
int FSPathEnum(const FS_PATH_FILTER *filter, StrList **ppList);
uint64_t OLIBCFsAvailSizeGet(const char *path);
int OLIBCVolumePathParse(const char *path, VOLUME_PATH_INFO *result);
int OLIBCDiskSysDevicePathGet(char *buffer, int size);
int OLIBCFileCheckDir(const char *path);

// ------------------------------------------------------- system patch files --
enum : size_t { SYSTEM_PATCH_NAME_SIZE = 64 };  // one name: at most 63 characters

// Lists the regular files of directory except "hda1.tgz", "indexdb.tgz",
// "orvahdpack_img.tgz" and "RedBoot.msys" into names, an array of size bytes.
// 0; -1 for a missing argument or a size of 0; -5 when the directory cannot
// be opened; -7 when a name does not fit the array or its entry. *count
// holds the names stored so far once the directory was opened.
int system_patch_file_get(const char *directory, char (*names)[SYSTEM_PATCH_NAME_SIZE], size_t size, int *count);
