// Archive staging and the post-update actions: the root-file-system archive
// extracted or moved to the volume, the packages and images moved beside it,
// the system patch files copied to the installed system disk, the
// volume-creation markers, and the removal of everything staged after a
// failed run.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <functional>
#include <string>

#include "checks/version.h"
#include "core/backup.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "core/command.h"
#include "core/command_line.h"
#include "core/report.h"
#include "core/run.h"
#include "updater/staging.h"
#include "core/termination.h"

namespace {

constexpr size_t kPathSize = 512;
constexpr size_t kCmdSize = 1024;

constexpr const char kArchive[] = "hda1.tgz";
constexpr const char kPackages[] = "packages";
constexpr const char kIndexdb[] = "indexdb.tgz";
constexpr const char kHdpack[] = "orvahdpack_img.tgz";
constexpr const char kCreateVolume[] = "createvolume";

constexpr const char kStagedTar[] = "OrvaUpgrade.tar";
constexpr const char kStagedTarGz[] = "OrvaUpgrade.tar.gz";
constexpr const char kStagedPackages[] = "OrvaUpgradePackages";
constexpr const char kStagedIndexdb[] = "OrvaUpgradeIndexdb.tgz";
constexpr const char kStagedHdpack[] = "OrvaUpgradeOrvahdpackImg.tgz";

// Every piece is written under its staged name with this prefix and
// renamed when complete (and on storage): the next boot never finds a
// partial piece under a name it takes.
constexpr const char kTempPrefix[] = ".updating.";

constexpr const char *const kStagedNames[] = {kStagedTar, kStagedTarGz, kStagedPackages, kStagedIndexdb, kStagedHdpack};

// How long a stopped extraction gets to end on SIGTERM before SIGKILL.
constexpr int kStopGraceMs = 2000;

constexpr const char kManutilMarker[] = ".manutil_install_package";
constexpr const char kAssistantMarker[] = ".assistant_install_create_vol";
constexpr const char kVolumeSizeFile[] = ".manutil_volume_size";

constexpr const char kInstalledRoot[] = "/tmpRoot";
constexpr const char kPatchBackupDir[] = "/.orva/patch";
constexpr const char kPackageTool[] = "/usr/orva/bin/orvapkg";

// Free space the extraction leaves beyond the unpacked sizes, in KiB.
constexpr uint64_t kExtractMarginKiB = 10240;
constexpr int kSystemPatchFilesMax = 16;

// dir + "/" + name; false (logged) when it does not fit.
bool JoinPath(char (&out)[kPathSize], const char *dir, const char *name)
{
    if (OLIBCPathJoin(out, sizeof out, dir, name)) return true;
    OLOG(LOG_ERR, "%s:%d path too long: %s/%s", dir, name);
    return false;
}

using CommandText = UPDTCommandLine<kCmdSize>;

// A command line of a fixed head and shell words ("/bin/mv -f" a b); false
// (and logged) when it does not fit.
bool Command(CommandText &out, const char *head, std::initializer_list<const char *> words)
{
    out = CommandText(head);
    if (!out.words(words).fits()) OLOG(LOG_ERR, "%s:%d command line too long: %s", head);
    return out.fits();
}

// "/bin/rm -rf <path>", without a shell; a failure is logged.
void RemoveTree(const char *path)
{
    if (OLIBCExec("/bin/rm", "-rf", path, nullptr, nullptr) != 0) OLOG(LOG_ERR, "%s:%d remove %s fail [%m]", path);
}

int64_t SaturatingAdd(int64_t a, int64_t b)
{
    int64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return a > 0 ? INT64_MAX : INT64_MIN;
    return sum;
}

// Extract (true) or move: with -x always; otherwise when the volume has the
// unpacked sizes free and 10 MiB besides.
bool ShouldExtract(const PatchVersionInfo *patch, int fExtract)
{
    if (fExtract) return true;
    int64_t sum = 0;
    for (int64_t size :
         {patch->extractSize, patch->packageExtractSize, patch->indexdbExtractSize, patch->hdpackExtractSize}) {
        sum = SaturatingAdd(sum, size);
    }
    if (sum <= 0) {
        OLOG(LOG_ERR, "%s:%d Bad parameters %lld", static_cast<long long>(sum));
        return false;
    }
    struct statfs st;
    if (statfs(gszVolumePath, &st) != 0) {
        OLOG(LOG_ERR, "%s:%d Failed to statfs %s [%m]", gszVolumePath);
        return false;
    }
    const uint64_t freeKiB = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize) / 1024;
    const uint64_t required = static_cast<uint64_t>(sum) + kExtractMarginKiB;
    if (freeKiB > required - 1) return true;
    OLOG(LOG_ERR, "%s:%d Require %llu KB > free space %llu KB", static_cast<unsigned long long>(required),
         static_cast<unsigned long long>(freeKiB));
    return false;
}

// <volume>/.updating.<staged>; false (logged) when it does not fit.
bool TempPath(char (&out)[kPathSize], const char *volume, const char *staged)
{
    char name[kPathSize];
    return OLIBCStrFormat(name, sizeof name, "%s%s", kTempPrefix, staged) && JoinPath(out, volume, name);
}

bool TempPath(char (&out)[kPathSize], const char *staged) { return TempPath(out, gszVolumePath, staged); }

// A piece moved (not unpacked) has its only copy on the volume until the
// update has ended: "<volume>/.updating.<staged>.from" records where it
// came from. It is written before the move and stays while the piece lies
// under its temporary name and, once published, under its staged name,
// until the update has ended new (UPDTKeepStagedFiles). A run that undoes
// a staging (its own, or an unfinished update's it repairs) moves such a
// piece back; so does a run that finds one under its temporary name. Only
// what has no record (bytes the program wrote itself, an unpacked archive)
// is removed as a leftover.
constexpr const char kFromSuffix[] = ".from";

bool FromPath(char (&out)[kPathSize], const char *volume, const char *staged)
{
    char temp[kPathSize];
    return TempPath(temp, volume, staged) && OLIBCStrFormat(out, sizeof out, "%s%s", temp, kFromSuffix);
}

// Moves path back to source: rename, or mv across file systems. True when
// it is back.
bool MoveBack(const char *path, const char *source)
{
    bool back = rename(path, source) == 0;
    if (!back && errno == EXDEV) back = OLIBCExec("/bin/mv", "-f", path, source, nullptr) == 0;
    if (back) {
        OLIBCDirSyncOf(source);
        OLOG(LOG_ERR, "%s:%d put %s back to %s", path, source);
    } else {
        OLOG(LOG_ERR, "%s:%d fail to put %s back to %s [%m]", path, source);
    }
    return back;
}

// The piece the record of staged names on volume: moved back to where it
// came from (true) when it lies under the temporary name, or under the
// staged name when published is true (the staging is being undone). The
// record goes once the piece is back, when neither name holds it, or when
// something lies at its source again (the piece on the volume is then not
// the only copy: false, the caller may remove it); it stays while it names
// the only copy of a piece that stays on the volume. False without a
// record.
bool PutMovedPieceBack(const char *volume, const char *staged, bool published)
{
    char from[kPathSize], temp[kPathSize], target[kPathSize];
    if (!FromPath(from, volume, staged) || !TempPath(temp, volume, staged) || !JoinPath(target, volume, staged))
        return false;
    char source[kPathSize] = "";
    {
        UniqueFd fd(open(from, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd) return false;
        const ssize_t n = OLIBCFdReadFull(fd.get(), source, sizeof source - 1);
        source[n > 0 ? n : 0] = '\0';
    }
    struct stat st;
    const bool atTemp = lstat(temp, &st) == 0;
    const bool atTarget = !atTemp && lstat(target, &st) == 0;
    const bool sourceFree = source[0] == '/' && lstat(source, &st) != 0 && errno == ENOENT;
    bool back = false;
    if (sourceFree && atTemp) back = MoveBack(temp, source);
    else if (sourceFree && atTarget && published) back = MoveBack(target, source);
    if (back || !sourceFree || !(atTemp || atTarget)) UPDTDropRecord(from);
    return back;
}

// Whether the record of staged on volume is there: the piece it names is
// the only copy and must stay.
bool MoveRecorded(const char *volume, const char *staged)
{
    char from[kPathSize];
    return FromPath(from, volume, staged) && UPDTRecordExists(from);
}

// Makes a piece complete under its temporary name durable and gives it the
// staged name: everything below it on storage, then the rename, then the
// volume's entry. False (logged) on failure: a piece moved from the update
// directory goes back to source there (null: an unpacked piece, which is
// removed).
bool Publish(const char *temp, const char *target, const char *source)
{
    bool published = false;
    {
        UniqueFd volume(open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A folder's files are on storage only when the volume is.
        if (!volume || syncfs(volume.get()) != 0) {
            OLOG(LOG_ERR, "%s:%d fail to sync %s [%m]", gszVolumePath);
        } else if (!OLIBCRenameDurably(temp, target)) {
            OLOG(LOG_ERR, "%s:%d fail to rename %s to %s [%m]", temp, target);
        } else {
            published = true;
        }
    }
    char from[kPathSize];
    const bool recorded = OLIBCStrFormat(from, sizeof from, "%s%s", temp, kFromSuffix);
    // A moved piece keeps its record: until the update has ended, it is
    // the package's only copy.
    if (published) return true;
    if (!source) {
        RemoveTree(temp);
    } else if (rename(temp, source) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to put %s back to %s [%m]", temp, source);
        return false;  // the record stays: the next run puts it back
    }
    if (recorded) UPDTDropRecord(from);
    return false;
}

// Records where a piece about to be moved to its temporary name comes from
// (see kFromSuffix).
// False (logged) when the record cannot be written: the piece is then not
// moved.
bool RecordSource(const char *staged, const char *source)
{
    char from[kPathSize];
    if (FromPath(from, gszVolumePath, staged) && UPDTWriteRecord(from, source, std::strlen(source)) == 0) return true;
    OLOG(LOG_ERR, "%s:%d fail to record where %s comes from [%m]", source);
    return false;
}

// dir/name, or where it leads when it is a link (checked to stay inside the
// update directory before staging): mv moves what it names, and a link
// moved to the volume would lead nowhere.
bool SourcePath(char (&out)[kPathSize], const char *dir, const char *name)
{
    if (!JoinPath(out, dir, name)) return false;
    struct stat st;
    if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return true;
    char *resolved = realpath(out, nullptr);
    const bool fits = resolved && OLIBCStrFormat(out, sizeof out, "%s", resolved);
    std::free(resolved);
    return fits;
}

int MoveArchive()
{
    char source[kPathSize], target[kPathSize], temp[kPathSize];
    CommandText command;
    OLOG(LOG_ERR, "%s:%d Move hda1.tgz to %s", kStagedTarGz);
    if (!SourcePath(source, gszUpdateDir, kArchive) || !JoinPath(target, gszVolumePath, kStagedTarGz) ||
        !TempPath(temp, kStagedTarGz) || !Command(command, "/bin/mv -f", {source, temp})) {
        return -1;
    }
    if (!RecordSource(kStagedTarGz, source)) return -1;
    if (UPDTExecute(command.c_str()) < 0) {
        OLOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", command.c_str());
        PutMovedPieceBack(gszVolumePath, kStagedTarGz, false);
        return -1;
    }
    return Publish(temp, target, source) ? 0 : -1;
}

// The bar value of an extraction: 70 % of the part unpacked. Without a
// usable expected size the bar stays at 0; an archive larger than expected
// holds it at 70.
int ExtractProgress(int64_t bytes, int64_t expectedKiB)
{
    if (expectedKiB <= 0) return UPDT_PROGRESS_START;
    const int64_t kib = bytes / 1024;
    int64_t percent = kib > INT64_MAX / 100 ? 100 : kib * 100 / expectedKiB;
    if (percent > 100) percent = 100;
    return static_cast<int>(percent * UPDT_PROGRESS_ARCHIVE_STAGED / 100);
}

// Stops the extraction child and everything it started (its own process
// group): SIGTERM, then SIGKILL after a grace period; waits for the child.
void StopExtraction(pid_t pid)
{
    kill(-pid, SIGTERM);
    kill(pid, SIGTERM);
    for (int waited = 0;; waited += 100) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) break;
        if (waited >= kStopGraceMs) {
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        usleep(100 * 1000);
    }
    // What the shell started may outlive the shell by a moment.
    kill(-pid, SIGKILL);
}

// Unpacks the archive in a child process and reports how far it got once a
// second from the size of the growing target. The child and what it starts
// form a process group of their own, which a termination request stops.
int ExtractArchive(int64_t expectedKiB)
{
    char source[kPathSize], target[kPathSize], temp[kPathSize];
    CommandText command;
    OLOG(LOG_ERR, "%s:%d Decompress hda1.tgz to OrvaUpgrade.tar");
    if (!JoinPath(source, gszUpdateDir, kArchive) || !JoinPath(target, gszVolumePath, kStagedTar) ||
        !TempPath(temp, kStagedTar) || !Command(command, "/usr/bin/xz -cd", {source})) {
        return -1;
    }
    if (!command.text(" > ").word(temp).fits()) {
        OLOG(LOG_ERR, "%s:%d command line too long: %s", temp);
        return -1;
    }

    const pid_t parent = getpid();
    const pid_t pid = OLIBCProcFork();
    if (pid < 0) {
        OLOG(LOG_ERR, "%s:%d OLIBCProcFork fail[0x%04X %s:%d]", OLIBCErrGet(),
             OLIBCErrGetFile() ? OLIBCErrGetFile() : "", OLIBCErrGetLine());
        return -1;
    }
    if (pid == 0) {
        setpgid(0, 0);
        // The child never outlives the updater.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(1);
        if (UPDTExecute(command.c_str()) >= 0) _exit(0);
        OLOG(LOG_ERR, "%s:%d UPDTExecute(%s) fail.", command.c_str());
        _exit(1);
    }
    setpgid(pid, pid);  // also here: the group exists before any stop

    int64_t bytes = 0;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            int killedBy = 0;
            const int code = OLIBCProcWaitStatus(status, &killedBy);
            if (killedBy == 0 && code != -1) {
                if (code != 0) return -1;
                return Publish(temp, target, source) ? 0 : -1;
            }
            // Ended by a signal: the target may be cut short anywhere.
            OLOG(LOG_ERR, "%s:%d extraction ended by signal %d", killedBy);
            kill(-pid, SIGKILL);
            return -1;
        }
        if (done < 0 && errno != EINTR) {
            // The child can no longer be asked for: polling on would never end.
            OLOG(LOG_ERR, "%s:%d waitpid(%d) fail [%m]", static_cast<int>(pid));
            StopExtraction(pid);
            return -1;
        }
        struct stat st;
        if (stat(temp, &st) == 0) bytes = st.st_size;
        UPDTSetProgress('C', ExtractProgress(bytes, expectedKiB));
        if (const int signo = UPDTWaitTermination(1000); signo != 0) {
            OLOG(LOG_ERR, "%s:%d terminated by signal %d: stopping the extraction", signo);
            StopExtraction(pid);
            return -1;
        }
    }
}

// "/bin/mv -f <update>/<name> <volume>/.updating.<staged>", then the
// durable rename to the staged name; a failure is logged by the caller's
// message and the run goes on.
void MovePiece(const char *name, const char *staged, const char *failure)
{
    char source[kPathSize], target[kPathSize], temp[kPathSize];
    CommandText command;
    if (!JoinPath(source, gszUpdateDir, name) || !OLIBCPathExists(source)) return;
    if (!SourcePath(source, gszUpdateDir, name) || !JoinPath(target, gszVolumePath, staged) ||
        !TempPath(temp, staged)) {
        OLOG(LOG_ERR, failure, gszVolumePath);
        return;
    }
    if (!Command(command, "/bin/mv -f", {source, temp}) || !RecordSource(staged, source)) {
        OLOG(LOG_ERR, failure, gszVolumePath);
        return;
    }
    if (UPDTExecute(command.c_str()) < 0) {
        PutMovedPieceBack(gszVolumePath, staged, false);
        OLOG(LOG_ERR, failure, gszVolumePath);
    } else if (!Publish(temp, target, source)) {
        OLOG(LOG_ERR, failure, gszVolumePath);
    }
}

// Removes whatever is under path (file, link, folder); true when nothing is
// left there.
bool RemoveAny(const char *path)
{
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    if (S_ISDIR(st.st_mode)) {
        RemoveTree(path);
    } else if (unlink(path) != 0) {
        OLOG(LOG_ERR, "%s:%d unlink %s fail [%m]", path);
        return false;
    }
    return lstat(path, &st) != 0;
}

// What an earlier run left under a temporary name (a cut extraction or
// move), and under the staged names of the pieces this update stages
// (folders, links, a stale or partial archive under either archive name),
// goes before this update stages anything: mv would put a piece inside a
// folder, and a partial archive must not stay beside a new one. Pieces
// this update does not carry, or leaves where they are (see stages), stay
// as an earlier update staged them. False when an archive name stays taken.
bool ClearStagedNames(const std::function<bool(const char *source)> &stages)
{
    struct Slot {
        const char *source;
        const char *staged;
    } const slots[] = {
        {kArchive, kStagedTar},     {kArchive, kStagedTarGz}, {kPackages, kStagedPackages},
        {kIndexdb, kStagedIndexdb}, {kHdpack, kStagedHdpack},
    };
    bool clear = true;
    for (const Slot &slot : slots) {
        char path[kPathSize];
        char source[kPathSize];
        const bool carried =
            JoinPath(source, gszUpdateDir, slot.source) && OLIBCPathExists(source) && stages(slot.source);
        for (const bool temp : {true, false}) {
            if (!temp && !carried) continue;
            if (!(temp ? TempPath(path, slot.staged) : JoinPath(path, gszVolumePath, slot.staged))) {
                if (slot.source == kArchive) clear = false;
                continue;
            }
            struct stat st;
            // A piece moved there goes back, or stays while it is the only
            // copy; one published under a name this update stages goes back
            // too, before its name is cleared.
            if (temp && (PutMovedPieceBack(gszVolumePath, slot.staged, carried) ||
                         MoveRecorded(gszVolumePath, slot.staged)))
                continue;
            if (lstat(path, &st) != 0) continue;
            OLOG(LOG_ERR, "%s:%d remove %s left by an earlier update", path);
            // A piece whose name stays taken fails its own move later, which
            // is logged and does not fail the run; an archive name that stays
            // taken would leave an old archive beside the new one.
            if (!RemoveAny(path) && slot.source == kArchive) clear = false;
        }
    }
    OLIBCFileSync(gszVolumePath);
    return clear;
}

// A piece of the update directory that may be staged: a regular file (a
// folder for "packages"), or a link to one that stays inside the update
// directory. A FIFO would block the copy for ever, a device or a link out
// of the folder would stage something that is not the update's. A piece
// that may not is logged with refusal ("nothing is staged" for the
// archive, which fails the staging; "it is left where it is" for the
// others, which stay in the update directory).
bool PieceUsable(const char *name, bool folder, const char *refusal)
{
    char path[kPathSize];
    if (!JoinPath(path, gszUpdateDir, name)) return false;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT;
    if (S_ISLNK(st.st_mode)) {
        char *resolved = realpath(path, nullptr);
        const size_t dirLength = std::strlen(gszUpdateDir);
        const bool inside = resolved && std::strncmp(resolved, gszUpdateDir, dirLength) == 0 &&
                            resolved[dirLength] == '/' && stat(resolved, &st) == 0;
        std::free(resolved);
        if (!inside) {
            OLOG(LOG_ERR, "%s:%d %s leads outside %s: %s", path, gszUpdateDir, refusal);
            return false;
        }
    }
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
        OLOG(LOG_ERR, "%s:%d %s is not a regular %s: %s", path, folder ? "folder" : "file", refusal);
        return false;
    }
    return true;
}

// Copies the system patch files to the installed system, mounted on
// /tmpRoot, for a later system migration.
void CopySystemPatchFiles(const char (*names)[SYSTEM_PATCH_NAME_SIZE], int count)
{
    char backupDir[kPathSize];
    CommandText command;
    OLIBCStrFormat(backupDir, sizeof backupDir, "%s%s", kInstalledRoot, kPatchBackupDir);  // fits: both fixed

    struct statfs fs;
    if (statfs(kInstalledRoot, &fs) != 0) {
        OLOG(LOG_ERR, "%s:%d failed to statfs %s", kInstalledRoot);
        OLOG(LOG_ERR, "%s:%d not enough space for backup orva image.");
        return;
    }
    // Only a warning: the copy is tried in any case.
    int64_t left = static_cast<int64_t>(static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize));
    bool counted = true;
    for (int i = 0; i < count; ++i) {
        struct stat st;
        if (stat(names[i], &st) != 0) {
            OLOG(LOG_ERR, "%s:%d can't stat file %s", names[i]);
            counted = false;
            break;
        }
        left -= static_cast<int64_t>(st.st_blocks) * 512;
    }
    if (counted && left < 0) OLOG(LOG_ERR, "%s:%d not enough space.");

    if (Command(command, "/bin/rm -rf", {backupDir})) {
        const int rc = UPDTShellStatus(command.c_str());
        if (rc != 0) OLOG(LOG_ERR, "%s:%d fail to clear orva boot folder (%s). WEXITSTATUS()=%d", backupDir, rc);
    }
    if (!Command(command, "/bin/mkdir -p", {backupDir})) return;
    if (const int rc = UPDTShellStatus(command.c_str()); rc != 0) {
        OLOG(LOG_ERR, "%s:%d fail to create orva boot folder (%s). WEXITSTATUS()=%d", backupDir, rc);
        OLOG(LOG_ERR, "%s:%d fail to make orva boot folder (%s).", backupDir);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const int rc = Command(command, "/bin/cp -f", {names[i], backupDir}) ? UPDTShellStatus(command.c_str()) : -1;
        if (rc != 0) {
            OLOG(LOG_ERR, "%s:%d fail to backup image files. file(%s), to path(%s), WEXITSTATUS()=%d", names[i],
                 backupDir, rc);
            OLOG(LOG_ERR, "%s:%d fail to back up image to %s", backupDir);
            return;
        }
    }
    OLOG(LOG_ERR, "%s:%d successfully backup image for System Migration in path (%s).", backupDir);
}

// The system patch files of the update directory, copied to the installed
// system's root partition; /tmpRoot is unmounted afterwards in every case.
void BackupSystemPatchFiles()
{
    char names[kSystemPatchFilesMax][SYSTEM_PATCH_NAME_SIZE] = {};
    int count = 0;
    if (system_patch_file_get(".", names, sizeof names, &count) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to get system patch file names");
    } else {
        char device[32] = "";
        OLIBCDiskSysDevicePathGet(device, sizeof device);
        if (UPDTMountRootPartition(device, kInstalledRoot) != 0)
            OLOG(LOG_ERR, "%s:%d fail to mount root partition at %s", kInstalledRoot);
        else CopySystemPatchFiles(names, count);
    }
    UPDTUmount(kInstalledRoot);
}

// Creates an empty marker file in the volume.
bool CreateMarker(const char *name)
{
    char path[kPathSize];
    if (!JoinPath(path, gszVolumePath, name)) return false;
    UniqueFd fd(open(path, O_CREAT | O_RDONLY | O_CLOEXEC, 0770));
    return static_cast<bool>(fd);
}

}  // namespace

int UPDTStageFiles(const PatchVersionInfo *patch, int fExtract)
{
    static const PatchVersionInfo kNoSizes{};
    if (!patch) patch = &kNoSizes;

    auto fail = []() {
        UPDTRemoveStagedFiles();
        OLOG(LOG_ERR, "%s:%d Fail to move/extract hda1 and packages!!");
        return -1;
    };

    // The archive must be usable; another piece that is not stays where it
    // is and the staging goes on without it.
    if (!PieceUsable(kArchive, false, "nothing is staged")) return fail();
    const bool packages = PieceUsable(kPackages, true, "it is left where it is");
    const bool indexdb = PieceUsable(kIndexdb, false, "it is left where it is");
    const bool hdpack = PieceUsable(kHdpack, false, "it is left where it is");
    const auto stages = [&](const char *source) {
        return source == kArchive || (source == kPackages && packages) || (source == kIndexdb && indexdb) ||
               (source == kHdpack && hdpack);
    };
    if (!ClearStagedNames(stages)) return fail();

    char archive[kPathSize];
    if (JoinPath(archive, gszUpdateDir, kArchive) && OLIBCPathExists(archive)) {
        const int rc = ShouldExtract(patch, fExtract) ? ExtractArchive(patch->extractSize) : MoveArchive();
        if (rc != 0) return fail();
    }
    UPDTSetProgress('C', UPDT_PROGRESS_ARCHIVE_STAGED);

    struct Piece {
        const char *name, *staged, *failure;
    } const pieces[] = {
        {kPackages, kStagedPackages, "%s:%d mv packages to %s/OrvaUpgradePackages fail."},
        {kIndexdb, kStagedIndexdb, "%s:%d mv indexdb.tgz to %s/OrvaUpgradeIndexdb.tgz fail."},
        {kHdpack, kStagedHdpack, "%s:%d mv orvahdpack_img.tgz to %s/OrvaUpgradeOrvahdpackImg.tgz fail."},
    };
    for (const Piece &piece : pieces) {
        if (UPDTTerminationSignal() != 0) return fail();
        if (stages(piece.name)) MovePiece(piece.name, piece.staged, piece.failure);
    }

    if (!gfSupportUbifs && !OLIBCConfIsUsbnook()) BackupSystemPatchFiles();
    return 0;
}

void UPDTPostAction(void)
{
    char path[kPathSize];
    if (JoinPath(path, gszUpdateDir, kCreateVolume)) {
        UniqueFile request(std::fopen(path, "r"));
        if (request) {
            // The volume size as the request's first line holds it, line end
            // included.
            char size[4095] = "";
            if (!std::fgets(size, sizeof size, request.get())) size[0] = '\0';
            if (!CreateMarker(kManutilMarker)) {
                OLOG(LOG_ERR, "%s:%d create manutil_install_package failed");
            } else if (!CreateMarker(kAssistantMarker)) {
                OLOG(LOG_ERR, "%s:%d create assistant_install_create_vol failed");
            } else if (JoinPath(path, gszVolumePath, kVolumeSizeFile)) {
                OLIBCFileSetKeyValue(path, "size", size, nullptr);
            }
            // The markers are on storage before the run says it is done.
            UniqueFd volume(open(gszVolumePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!volume || syncfs(volume.get()) != 0) OLOG(LOG_ERR, "%s:%d fail to sync %s [%m]", gszVolumePath);
        }
    }

    UPDTSetProgress('C', UPDT_PROGRESS_POST_ACTION);
    OLOG(LOG_ERR, "%s:%d ==== Finish updater post-action ====");

    SystemVersionInfo running{};
    int code = 0;
    if (UPDTGetSystemVersion("/", &running, &code) == 0 && running.majorVersion == 5 && running.minorVersion == 1 &&
        unlink(kPackageTool) != 0) {
        OLOG(LOG_ERR, "%s:%d Failed to delete orvapkg, %m");
    }
}

namespace {

// Undoes the staging on volume: a piece moved there goes back where it came
// from (the package's only copy); everything else under a staged or a
// temporary name goes. A moved piece that cannot be moved back stays, with
// its record, for the next run.
void RemoveStagedOn(const char *volume)
{
    char path[kPathSize];
    for (const char *staged : kStagedNames) {
        if (!PutMovedPieceBack(volume, staged, true) && MoveRecorded(volume, staged)) {
            OLOG(LOG_ERR, "%s:%d keep %s on %s: it is the only copy of a moved piece", staged, volume);
            continue;
        }
        if (TempPath(path, volume, staged) && OLIBCPathExists(path)) RemoveAny(path);
        if (!JoinPath(path, volume, staged) || !OLIBCPathExists(path)) continue;
        if (staged == kStagedPackages) {
            RemoveTree(path);
        } else {
            RemoveAny(path);
        }
    }
    OLIBCFileSync(volume);
}

}  // namespace

void UPDTRemoveStagedFiles(void) { RemoveStagedOn(gszVolumePath); }

void UPDTUndoStaging(const char *volume)
{
    if (!volume || volume[0] != '/') return;
    OLOG(LOG_ERR, "%s:%d undo the staging of an unfinished update on %s", volume);
    RemoveStagedOn(volume);
}

void UPDTKeepStagedFiles(const char *volume)
{
    if (!volume || volume[0] != '/') return;
    for (const char *staged : kStagedNames) {
        char from[kPathSize];
        if (FromPath(from, volume, staged) && UPDTRecordExists(from) && UPDTDropRecord(from) != 0)
            OLOG(LOG_ERR, "%s:%d fail to remove %s [%m]", from);
    }
}
