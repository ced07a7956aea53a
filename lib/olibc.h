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

#include <string>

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
// Reads fd to its end into *text (what it held is replaced), going on after
// short reads and interruptions. True at the end of the file; false, errno
// set (EINVAL for a null text), on a read error, *text then holding the
// bytes read before it.
bool OLIBCFdReadAll(int fd, std::string *text);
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

// The process-wide error record: the last failure's code and the source file
// and line that recorded it. Set by every library operation that fails
// (through OLIBC_ERR_SET), never cleared by one that succeeds; 0, null and 0
// before the first failure.
void OLIBCErrSet(uint32_t code, const char *file, int32_t line);
uint32_t OLIBCErrGet(void);
const char *OLIBCErrGetFile(void);
int32_t OLIBCErrGetLine(void);

// Records an error with the calling source file and line.
#define OLIBC_ERR_SET(code) OLIBCErrSet((code), __FILE_NAME__, __LINE__)

// ------------------------------------------------------------- log files --
// Appends one line (and "\n") to a log file, created when missing, and
// forces it to storage. 0; -1 with the error record set: 0x0D00 for a null
// argument, 0x0900 when the file cannot be opened, 0x0B00 when a write
// fails.
int error_log_set(const char *path, const char *line);
// Empties a file and forces the change to storage; failures are ignored.
void OLIBCFileTruncate(const char *path);

// -------------------------------------------------------- key=value files --
// Lines "key=value"; a line starting with '#' or ';' is a comment. Keys and
// values are trimmed of blanks at both ends, then of one pair of enclosing
// double quotes (OLIBCStrTrimSpace).

// Reads the value of key from the file at path into buffer (size bytes).
// The first line of the key counts, or the last with bit 0 of flags; a line
// of the key without "=" ends the search with no value. Returns the bytes
// the value takes with its terminator (buffer filled; with a null buffer
// and size 0 only the count); 0 when the key is missing or has no value
// (error 0x2000, buffer untouched); -1 with the error record set: 0x0D00 bad arguments,
// 0x0900 no file or a folder, 0x0100 a value that does not fit (buffer
// untouched), 0x0200 no memory.
int OLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags);
// Whether line (not a comment) carries key: its text before the first "="
// (leading "=" skipped), trimmed, equals key. 1 or 0 (0x0D00 for a null
// argument). Cuts line at that "=".
int OLIBCFileLineKeyMatch(char *line, const char *key);
// Writes source trimmed (blanks, tabs, CR and LF at both ends, then one
// pair of enclosing double quotes) into destination, or in place when
// destination is null; destination may be source or lie before it. Returns
// the trimmed length; -1 with 0x0D00 for a null source or a destination
// inside source after its start.
int OLIBCStrTrimSpace(char *source, char *destination);
// Sets key to value in the file at path: the first line of the key is
// rewritten with format (printf-style with exactly two %s, key and value;
// null selects "%s=%s\n"), keeping the key's own text, later lines of the
// key are dropped, and a missing key is appended. An existing file is
// replaced by a complete synced copy renamed over it, with its owner and
// mode (readers see the old or the new file; a failure leaves the old one);
// a missing one is created. Returns 1; -1 with the error record set: 0x0D00
// null argument, 0x0900 a folder or a file that cannot be made, 0x2700 a
// file that cannot be asked for its status, 0x0B00 a failed write or sync,
// 0x2800 a failed rename.
int OLIBCFileSetKeyValue(const char *path, const char *key, const char *value, const char *format);

// The appliance's yes/no settings of "/etc.defaults/orvainfo.conf": 1 when
// the value is "yes" in any letter case, 0 otherwise (also for a missing
// file or key, a null key, or a value of more than four characters).
int OLIBCConfKeyIsYes(const char *key);
// OLIBCConfKeyIsYes("usbnook"), read once per process.
int OLIBCConfIsUsbnook(void);
// "supportraid" as the appliance's "/bin/get_key_value" prints it (its
// output starting with "yes", any case): 1 or 0, asked once per process; a
// tool that cannot be started is logged and counts as 0.
int OLIBCConfSupportRaid(void);
// "support_ubifs_volume" the same way (not logged).
int OLIBCConfSupportUbifsVolume(void);

// --------------------------------------------------------------- processes --
// How a child of OLIBCProcForkEx or OLIBCProcExecl is prepared before it
// runs: standard streams on /dev/null, the caller's record locks released,
// other descriptors closed, an environment of PATH alone, "/" as working
// directory, a new session (no controlling terminal), detached (a
// grandchild the caller never waits for), scheduling priority 0.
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

// The signal mask and dispositions of started programs: OLIBCProcKeepSignals
// records the process's current ones (call it before the process blocks or
// ignores a signal for itself); from then on every child of OLIBCProcForkEx,
// OLIBCProcFork, OLIBCProcExecl, OLIBCExec, OLIBCProcShell and
// OLIBCProcPopen gets them back between fork and exec
// (OLIBCProcRestoreSignals): each signal ignored or at its default as kept,
// the kept mask. Until then children inherit the caller's.
void OLIBCProcKeepSignals(void);
// In a child just forked: puts back the kept mask and dispositions; nothing
// when none were kept. Async-signal-safe.
void OLIBCProcRestoreSignals(void);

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
// fgets that reads again (up to three times) when a signal interrupted the
// read; errno is left as it was. The line (buffer), or null at the end of
// the stream, on a read error, or for bad arguments (0x0D00).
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

// An empty list in a block of size bytes (at least 512), or null (0x0200).
// Released with OLIBCListFree.
StrList *OLIBCListAlloc(int size);
// Appends a copy of text, growing (and moving) the block as needed: the
// caller's pointer is updated. Returns the new item's index; -1 with the
// error record set (0x0D00 null argument, 0x0200 no memory), the list then
// as it was.
int OLIBCListAppend(StrList **ppList, const char *text);
// The text of item index; null (0x0D00) for a null list or an index out of
// range. Valid until the list is changed or released.
const char *OLIBCListGet(const StrList *list, int index);
// Releases the block; null is allowed.
void OLIBCListFree(StrList *list);
// Doubles the block, moving it; the caller's pointer is updated. 0 or -1.
int OLIBCListExpand(StrList **ppList);

// ------------------------------------------------------ mounted file systems --
// One mounted file system, from "/proc/mounts" and statfs.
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

// FS_INFO::mountState.
enum : int32_t {
    FS_MOUNT_RW = 1,
    FS_MOUNT_RO = 2,
};

// FS_INFO::fsType, from the mount type (ext4, fuse.glusterfs) or the file
// system's magic number.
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

// Which mount points FSPathEnum lists.
typedef struct FS_PATH_FILTER {
    const char *prefix;  // null: every mount point
    int flags;           // 0 every option set; bit 0 "rw", bit 1 "ro"
} FS_PATH_FILTER;

// The kinds of volume path: "/volume<n>", "/volumeX<n>", "/volumeUSB<n>",
// "/volumeSATA<n>", "/volumeGluster<n>".
enum : int {
    VOLUME_KIND_INTERNAL = 1,
    VOLUME_KIND_X = 2,
    VOLUME_KIND_USB = 4,
    VOLUME_KIND_SATA = 8,
    VOLUME_KIND_GLUSTER = 64,
};

// What a volume path names.
typedef struct VOLUME_PATH_INFO {
    int number;  // the digits after the prefix (0 without), at most INT_MAX
    int kind;    // VOLUME_KIND_*
} VOLUME_PATH_INFO;

// Describes each mount point of paths (aufs mounts passed over; a point
// mounted several times by its last entry). *result receives an array of
// paths->count pointers, one per path in order, null where the path is not
// mounted, its kind is not one of FS_TYPE_* or statfs fails (logged).
// Returns the number of records; -1 (logged; *result null) for a null
// argument, an unreadable mount table or no memory (0x0200). The caller
// releases each record with FSInfoFree and the array with free().
int FSInfoGetAll(const StrList *paths, FS_INFO ***result);
// FSInfoGetAll for one path: *result the record (to release with
// FSInfoFree) or null. Returns 1, 0 or -1 as FSInfoGetAll.
int FSInfoGet(const char *path, FS_INFO **result);
// Releases a record; null is allowed.
void FSInfoFree(FS_INFO *info);
// Appends to *ppList (which must exist) the mount points of "/proc/mounts",
// aufs passed over, that start with filter->prefix and, when filter->flags
// is set, are mounted read-write (bit 0) or read-only (bit 1); a null
// filter lists all. A point that cannot be appended is passed over. 0, or
// -1 for a null list or an unreadable mount table (logged at debug
// priority).
int FSPathEnum(const FS_PATH_FILTER *filter, StrList **ppList);
// Bytes available to unprivileged users on the file system holding path
// (statfs); 0 when it cannot be asked (a null path is logged).
uint64_t OLIBCFsAvailSizeGet(const char *path);
// Parses a volume path ("/volume1", "/volumeUSB2/share", ...): 1 with
// *result filled; 0 for any other path (logged at debug priority; for
// "/volume" and "/volumeX" the number must end the path or be followed by
// "/"); -1 with 0x0D00 for a null argument.
int OLIBCVolumePathParse(const char *path, VOLUME_PATH_INFO *result);
// The device of the installed system's root partition into buffer (size
// bytes, cut to fit): "/dev/md0" where the appliance has RAID, else
// "/dev/sda1". 0, or -1 (logged) for a null buffer or size 0.
int OLIBCDiskSysDevicePathGet(char *buffer, int size);
// 1 when path (absolute, longer than "/") names a folder, else 0; a path
// that is not such is logged with 0x0D00.
int OLIBCFileCheckDir(const char *path);

// ------------------------------------------------------- system patch files --
enum : size_t { SYSTEM_PATCH_NAME_SIZE = 64 };  // one name: at most 63 characters

// Lists the regular files of directory except "hda1.tgz", "indexdb.tgz",
// "orvahdpack_img.tgz" and "RedBoot.msys" into names, an array of size bytes.
// 0; -1 for a missing argument or a size of 0; -5 when the directory cannot
// be opened; -7 when a name does not fit the array or its entry. *count
// holds the names stored so far once the directory was opened.
int system_patch_file_get(const char *directory, char (*names)[SYSTEM_PATCH_NAME_SIZE], size_t size, int *count);
