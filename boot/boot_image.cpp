// Boot images as files of a mounted boot file system: presence and sizes,
// backup to the data volume, installation with a rebuilt checksum file, and
// restore.
//
// Commands run through the shell with every path written as one shell word
// (the volume path comes from the command line); a command counts as done
// only when its whole wait status is 0.
#include "boot/boot_image.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "checksum/checksum.h"
#include "checks/version.h"
#include "flash/nand.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "core/command.h"
#include "core/command_line.h"
#include "core/report.h"
#include "core/run.h"

namespace {

constexpr const char kInitMountPoint[] = "/tmp/bootmnt";
constexpr size_t kPathSize = 1024;
constexpr size_t kCommandSize = 4096;

using Path = char[kPathSize];
using Command = char[kCommandSize];

// This run took the backup itself (before it changed anything): what it
// never changed since still matches it.
bool gBackupTakenByThisRun;

// Command lines with shell words in them: quoted where the shell would not
// take them literally; a line that does not fit is refused.
using CommandLine = UPDTCommandLine<kCommandSize>;

// The names an installation of the record writes or that the boot loader
// reads: `part`, and `file` when it differs.
int NamesOf(const PatchInfo &r, const char *names[2])
{
    int n = 0;
    if (r.part && r.part[0]) names[n++] = r.part;
    if (r.file && r.file[0] && (n == 0 || std::strcmp(r.file, r.part) != 0)) names[n++] = r.file;
    return n;
}

constexpr size_t kCopyChunk = 65536;
constexpr int kRestoreAttempts = 3;

// A record line of a raw partition backed up as its own contents.
constexpr const char kWholeRawTag[] = "whole ";

// Which of the record's names (the installed one first) the backup folder
// holds: the image its raw copy is restored from. Null when neither.
const char *RawBackupSource(const std::string &dir, const char *const names[2], int n)
{
    for (int k = n - 1; k >= 0; --k)
        if (OLIBCPathExists((dir + "/" + names[k]).c_str())) return names[k];
    return nullptr;
}

// The backup file of a raw partition's own contents: "mtd5.raw" for
// "/dev/mtd5".
bool RawBackupName(const char *device, char *out, size_t size)
{
    const char *base = std::strrchr(device, '/');
    return OLIBCStrFormat(out, size, "%s.raw", base ? base + 1 : device);
}

// Opens path for reading when it is a regular file: never through a link,
// never waiting on a FIFO. *st receives its status.
UniqueFd OpenRegular(const char *path, struct stat *st)
{
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fd;
    if (fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return UniqueFd();
    }
    return fd;
}

// Copies everything from in (at its start) to out, then forces out to
// storage. errno set on failure.
bool CopyAndSync(int in, int out)
{
    if (lseek(in, 0, SEEK_SET) != 0) return false;
    std::vector<char> buffer(kCopyChunk);
    for (;;) {
        const ssize_t n = OLIBCFdReadFull(in, buffer.data(), buffer.size());
        if (n < 0) return false;
        if (n == 0) break;
        if (!OLIBCFdWriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
        if (static_cast<size_t>(n) < buffer.size()) break;
    }
    return fsync(out) == 0;
}

// Whether both paths are regular files with the same bytes.
bool SameContents(const char *a, const char *b)
{
    struct stat sa, sb;
    UniqueFd fa = OpenRegular(a, &sa);
    UniqueFd fb = OpenRegular(b, &sb);
    if (!fa || !fb || sa.st_size != sb.st_size) return false;
    std::vector<char> ba(kCopyChunk), bb(kCopyChunk);
    for (;;) {
        const ssize_t na = OLIBCFdReadFull(fa.get(), ba.data(), ba.size());
        const ssize_t nb = OLIBCFdReadFull(fb.get(), bb.data(), bb.size());
        if (na < 0 || na != nb) return false;
        if (na == 0) return true;
        if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
    }
}

// Whether a file system is mounted at the folder: a bare mount point is on
// the same device as its parent folder (true when that cannot be told).
bool MountedAt(const char *mountPoint)
{
    struct stat top, parent;
    Path up;
    if (!OLIBCStrFormat(up, sizeof up, "%s/..", mountPoint) || stat(up, &parent) != 0) return true;
    if (stat(mountPoint, &top) != 0) return errno != ENOENT;
    return top.st_dev != parent.st_dev;
}

// The names in mountPoint/lost+found, when something is mounted there:
// false when that cannot be read (a folder missing there is empty).
bool LostFoundEntries(const char *mountPoint, std::vector<std::string> *names)
{
    names->clear();
    Path dir;
    if (!MountedAt(mountPoint) || !OLIBCStrFormat(dir, sizeof dir, "%s/lost+found", mountPoint)) return false;
    std::unique_ptr<DIR, DirCloser> d(opendir(dir));
    if (!d) return errno == ENOENT;
    while (const struct dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->push_back(e->d_name);
    }
    return true;
}

// Whether nothing of that name is there (a removed file stays removed).
bool Absent(const char *path)
{
    struct stat st;
    return lstat(path, &st) != 0 && errno == ENOENT;
}

std::string BackupDir()
{
    Path dir;
    if (!UPDTBootBackupDir(dir, sizeof dir)) return "";
    return dir;
}

// Where the boot files' record lies: the journal's part for them.
std::string RecordPath()
{
    Path path;
    if (!UPDTJournalPath(path, sizeof path)) return "";
    return path;
}

// Makes backupDir/name the copy of mountPoint/name, synced and read back,
// or removes it when the boot file system has no such file (a stale copy
// of an earlier run must not come back on a restore). false (logged) when
// that fails.
bool BackupOne(const char *mountPoint, const char *backupDir, const char *name)
{
    Path src, dst;
    if (!OLIBCPathJoin(src, sizeof src, mountPoint, name) || !OLIBCPathJoin(dst, sizeof dst, backupDir, name)) {
        OLOG(LOG_ERR, "%s:%d fail to backup images. %s", name);
        return false;
    }
    struct stat st;
    if (lstat(src, &st) != 0 && errno == ENOENT) {
        if (!OLIBCUnlinkDurably(dst) && errno != ENOENT) {
            OLOG(LOG_ERR, "%s:%d fail to remove old backup %s, errno = %d", dst, errno);
            return false;
        }
        OLOG(LOG_ERR, "%s:%d No [%s] to back up", src);
        return true;
    }
    if (ORVABootReplaceFile(src, backupDir, name) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to backup images. %s", src);
        return false;
    }
    if (!SameContents(src, dst)) {
        OLOG(LOG_ERR, "%s:%d backup [%s] does not read back as [%s]", dst, src);
        return false;
    }
    return true;
}

// A raw copy the record lists, with the backup file it is written from.
struct RawLine {
    std::string device, backup;
    // The backup is the partition's own contents (trailing erased bytes
    // left out), not an image written into it.
    bool whole;
};

// What a completed backup record lists: the boot files to put back (or
// remove, when the backup has none) and the raw copies.
struct Record {
    std::vector<std::string> files;
    std::vector<RawLine> raws;
};

bool ReadRecord(Record *rec)
{
    std::string text;
    if (!UPDTJournalRead(UPDT_JOURNAL_BOOT_FILES, &text)) return false;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.rfind("file ", 0) == 0 && line.size() > 5) {
            rec->files.push_back(line.substr(5));
        } else if (line.rfind("raw ", 0) == 0 || line.rfind(kWholeRawTag, 0) == 0) {
            const bool whole = line.rfind(kWholeRawTag, 0) == 0;
            const size_t from = whole ? sizeof kWholeRawTag - 1 : 4;
            const size_t blank = line.find(' ', from);
            if (blank != std::string::npos && blank > from && blank + 1 < line.size())
                rec->raws.push_back({line.substr(from, blank - from), line.substr(blank + 1), whole});
        }
    }
    return !rec->files.empty() || !rec->raws.empty();
}

// Whether the raw copy holds the backup file's bytes: the image's length of
// it, or (whole) everything up to the erased bytes at its end. The device
// is read in-process, not with the dump tool: a rollback must know what the
// flash holds even when the tools cannot be started, and the write tool's
// bad-block rule (pass over them) is followed the same way.
bool RawMatches(const char *device, const char *backup, bool whole)
{
    return (whole ? UPDTNandHoldsContents(device, backup) : UPDTNandHoldsFile(device, backup)) == 1;
}

// Puts one boot file back from the backup (or removes it when the backup has
// none) and checks the result. 0, or -1 (logged).
int RestoreFile(const char *mountPoint, const char *backupDir, const char *name)
{
    Path src, dst, temp;
    if (!OLIBCPathJoin(src, sizeof src, backupDir, name) || !OLIBCPathJoin(dst, sizeof dst, mountPoint, name))
        return -1;
    // A temporary copy a cut run left beside the file goes.
    if (OLIBCStrFormat(temp, sizeof temp, "%s/.%s.new", mountPoint, name)) OLIBCUnlinkDurably(temp);
    struct stat st;
    if (lstat(src, &st) == 0) {
        // A file that still reads back as its backup is left as it is.
        if (SameContents(src, dst)) {
            OLOG(LOG_ERR, "%s:%d [%s] is as its backup", dst);
            return 0;
        }
        const int rc = ORVABootReplaceFile(src, mountPoint, name);
        OLOG(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", src, dst, rc);
        if (rc != 0) return -1;
        if (!SameContents(src, dst)) {
            OLOG(LOG_ERR, "%s:%d [%s] does not read back as its backup", dst);
            return -1;
        }
        return 0;
    }
    // Nothing there is as good as removed.
    int rc = OLIBCUnlinkDurably(dst) ? 0 : -1;
    if (rc != 0 && errno == ENOENT) rc = 0;
    OLOG(LOG_ERR, "%s:%d Removing file [%s], result[%d]", dst, rc);
    return rc == 0 && Absent(dst) ? 0 : -1;
}

// Erases and writes the raw copy from the backup, and reads it back. A
// partition that was erased has nothing to write.
int RestoreRaw(const char *device, const char *backup, bool whole)
{
    if (UPDTFlashErase(device) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to erase MTD [%s]", device);
        return -1;
    }
    struct stat st;
    const bool empty = whole && stat(backup, &st) == 0 && st.st_size == 0;
    if (!empty && UPDTNandWrite(device, backup) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to write [%s] to MTD [%s]", backup, device);
        return -1;
    }
    if (!RawMatches(device, backup, whole)) {
        OLOG(LOG_ERR, "%s:%d MTD [%s] does not read back as [%s]", device, backup);
        return -1;
    }
    return 0;
}

}  // namespace

int ORVABootChecksumLinePattern(char *out, size_t size, const char *name)
{
    if (!out || size == 0) return -1;
    out[0] = '\0';
    if (!name) return -1;
    static constexpr const char kHead[] = "^[[:blank:]]*[^[:blank:]]+[[:blank:]]+[^[:blank:]]+[[:blank:]]+";
    static constexpr const char kTail[] = "([[:blank:]]|$)";
    size_t n = 0;
    auto put = [&](char c) {
        if (n + 1 >= size) return false;
        out[n++] = c;
        return true;
    };
    bool fits = true;
    for (const char *p = kHead; fits && *p; ++p) fits = put(*p);
    for (const char *p = name; fits && *p; ++p) {
        if (std::strchr(".[]()*+?{}|^$\\", *p)) fits = put('\\');
        fits = fits && put(*p);
    }
    for (const char *p = kTail; fits && *p; ++p) fits = put(*p);
    out[fits ? n : 0] = '\0';
    return fits ? static_cast<int>(n) : -1;
}

int ORVABootInitPatch(PatchInfo *info, int count)
{
    static constexpr const char *kName = "ORVABootInitPatch";
    if (count <= 0) return 0;
    if (!info) return -1;
    for (int i = 0; i < count; ++i) {
        PatchInfo &r = info[i];
        if (!r.file) return -1;
        struct stat st;
        if (access(r.file, F_OK) == 0) {
            if (stat(r.file, &st) != 0) {
                OLOG(LOG_ERR, "%s:%d %s(%d): failed to stat file %s", kName, __LINE__, r.file);
                return -1;
            }
            r.fneedupdate = 1;
            r.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_blocks) * 512u);
            continue;
        }
        r.fneedupdate = 0;
        if (r.frequired == 1) {
            OLOG(LOG_ERR, "%s:%d Lake of %s for upgrade", r.file);
            return -1;
        }
        Path path;
        if (!OLIBCPathJoin(path, sizeof path, kInitMountPoint, r.file)) {
            OLOG(LOG_ERR, "%s:%d Failed to stat file %s", r.file);
            return -1;
        }
        if (stat(path, &st) == 0) {
            r.datalen = static_cast<int32_t>(static_cast<uint32_t>(st.st_blocks) * 512u);
        } else if (errno == ENOENT) {
            r.datalen = 0;
        } else {
            OLOG(LOG_ERR, "%s:%d Failed to stat file %s", path);
            return -1;
        }
    }
    return 0;
}

int ORVABootReplaceFile(const char *source, const char *dir, const char *name)
{
    if (!source || !dir || !name || !*name) return -1;
    Path target, temp;
    if (!OLIBCPathJoin(target, sizeof target, dir, name) ||
        !OLIBCStrFormat(temp, sizeof temp, "%s/.%s.new", dir, name)) {
        OLOG(LOG_ERR, "%s:%d path too long [%s/%s]", dir, name);
        return -1;
    }
    struct stat st;
    UniqueFd in = OpenRegular(source, &st);
    if (!in) {
        OLOG(LOG_ERR, "%s:%d [%s] is not a regular file (errno = %d)", source, errno);
        return -1;
    }
    // Every step leaves the file system consistent on the disk (see
    // OLIBCRenameDurably): a file system without a journal must not be left
    // with entries its allocation records do not back.
    OLIBCUnlinkDurably(temp);
    int err = 0;
    {
        UniqueFd out(open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out || !CopyAndSync(in.get(), out.get())) err = errno ? errno : EIO;
    }
    if (err == 0 && OLIBCRenameDurably(temp, target)) return 0;
    if (err == 0) err = errno;
    OLIBCUnlinkDurably(temp);
    if (err != ENOSPC && err != EFBIG && err != EDQUOT) {
        OLOG(LOG_ERR, "%s:%d fail to write [%s] (errno = %d)", target, err);
        return -1;
    }
    // No room for a second copy beside the old one: the file is rewritten
    // in place. The backup and its record make a cut there recoverable.
    // Written over its own blocks and cut to length afterwards (not emptied
    // first): the file keeps the blocks it names while it is rewritten.
    OLOG(LOG_ERR, "%s:%d no room for a temporary copy of [%s]: writing it in place", target);
    UniqueFd out(open(target, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out || !CopyAndSync(in.get(), out.get()) || ftruncate(out.get(), st.st_size) != 0 || fsync(out.get()) != 0 ||
        !OLIBCDirSyncOf(target) || !OLIBCFsSyncOf(target)) {
        OLOG(LOG_ERR, "%s:%d fail to write [%s] (errno = %d)", target, errno);
        return -1;
    }
    return 0;
}

int ORVABootCheckImages(PatchInfo *info, int count, const char *mountPoint, int fNoChecksum)
{
    if (count <= 0) return 0;
    if (!info || !mountPoint) return -1;
    int rc = 0;
    uint64_t incoming = 0, outgoing = 0;
    for (int i = 0; i < count; ++i) {
        const PatchInfo &r = info[i];
        if (r.fneedupdate != 1 || !r.file) continue;
        // Without the checksum file the installation takes no line; a line
        // that is there must still match.
        struct stat st;
        if (ORVABootCheckPackageImage(gszUpdateDir, r.file, !fNoChecksum) < 0 || stat(r.file, &st) != 0) {
            rc = -1;
            continue;
        }
        incoming += static_cast<uint64_t>(st.st_size);
        // What the installation replaces frees its room.
        Path old;
        struct stat ost;
        if (OLIBCPathJoin(old, sizeof old, mountPoint, r.file) && lstat(old, &ost) == 0 && S_ISREG(ost.st_mode))
            outgoing += static_cast<uint64_t>(ost.st_blocks) * 512u;
    }
    if (rc != 0) return rc;
    struct statvfs vfs;
    if (statvfs(mountPoint, &vfs) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to read the free space of [%s] (errno = %d)", mountPoint, errno);
        return -1;
    }
    // The updater runs as root: the blocks reserved for root are its too.
    const uint64_t room = static_cast<uint64_t>(vfs.f_bfree) * static_cast<uint64_t>(vfs.f_frsize) + outgoing;
    if (incoming > room) {
        OLOG(LOG_ERR, "%s:%d the images (%llu bytes) do not fit [%s] (%llu bytes)",
             static_cast<unsigned long long>(incoming), mountPoint, static_cast<unsigned long long>(room));
        return -1;
    }
    return 0;
}

int ORVABootCheckFileSystem(const char *device, const char *mountPoint, ORVA_LOST_FOUND *ret_before)
{
    static constexpr const char kCheckTool[] = "/sbin/e2fsck";
    if (!ret_before) return -1;
    *ret_before = ORVA_LOST_FOUND{};
    if (!device || !*device || !mountPoint) return -1;
    ret_before->listed = LostFoundEntries(mountPoint, &ret_before->names);
    // Every mount there goes (a killed run's under this one's); a file
    // system that stays mounted is not checked.
    for (int i = 0; i < 8 && umount(mountPoint) == 0; ++i) {
    }
    if (MountedAt(mountPoint)) {
        OLOG(LOG_ERR, "%s:%d [%s] stays mounted (errno %d): [%s] is not checked", mountPoint, errno, device);
        return -1;
    }
    if (access(kCheckTool, X_OK) != 0) {
        OLOG(LOG_ERR, "%s:%d no %s to check [%s]", kCheckTool, device);
        return -1;
    }
    // Exit status 1 and 2: errors found and corrected.
    const int rc = OLIBCExec(kCheckTool, "-f", "-y", device, nullptr);
    if (rc == 0 || rc == 1 || rc == 2) {
        OLOG(LOG_ERR, "%s:%d [%s] checked: %s", device, rc == 0 ? "clean" : "repaired");
        return 0;
    }
    OLOG(LOG_ERR, "%s:%d the check of [%s] ended with %d", device, rc);
    return -1;
}

void ORVABootDropCheckDebris(const char *mountPoint, const ORVA_LOST_FOUND &before)
{
    std::vector<std::string> now;
    // Without the list from before nothing there can be told to be new.
    if (!mountPoint || !before.listed || !LostFoundEntries(mountPoint, &now)) return;
    for (const std::string &name : now) {
        if (name.size() < 2 || name[0] != '#' || name.find_first_not_of("0123456789", 1) != std::string::npos) continue;
        if (std::find(before.names.begin(), before.names.end(), name) != before.names.end()) continue;
        Path path;
        struct stat st;
        if (!OLIBCStrFormat(path, sizeof path, "%s/lost+found/%s", mountPoint, name.c_str()) || lstat(path, &st) != 0 ||
            !S_ISREG(st.st_mode))
            continue;
        const int rc = OLIBCUnlinkDurably(path) ? 0 : -1;
        OLOG(LOG_ERR, "%s:%d Removing [%s] left by the check, result[%d]", path, rc);
    }
}

int ORVABootHasRecord(void) { return UPDTJournalHas(UPDT_JOURNAL_BOOT_FILES) ? 1 : 0; }

int ORVABootWriteRecord(const PatchInfo *info, int count, int fRawCopies)
{
    const std::string dir = BackupDir();
    const std::string path = RecordPath();
    if (path.empty() || (count > 0 && !info)) return -1;
    std::string text = "# boot-file backup complete; the boot files may be changed from here on\n";
    for (int i = 0; i < count; ++i) {
        const PatchInfo &r = info[i];
        if (r.fneedupdate != 1) continue;
        const char *names[2];
        const int n = NamesOf(r, names);
        for (int k = 0; k < n; ++k) text += std::string("file ") + names[k] + "\n";
        const char *device = nullptr;
        if (!fRawCopies || SzUPDTGetNandDeviceByName(r.part, &device) != 0 || !device) continue;
        // The raw copy was the image the volume held: under the installed
        // name when an earlier update put it there, else the partition's.
        // When the volume held neither, the partition's own contents were
        // backed up.
        const char *backup = RawBackupSource(dir, names, n);
        if (backup) {
            text += std::string("raw ") + device + " " + backup + "\n";
        } else {
            char whole[kPathSize];
            if (RawBackupName(device, whole, sizeof whole) && OLIBCPathExists((dir + "/" + whole).c_str()))
                text += std::string(kWholeRawTag) + device + " " + whole + "\n";
        }
    }
    text += "file " ORVA_CHECKSUM_FILE "\n";
    if (UPDTJournalSet(UPDT_JOURNAL_BOOT_FILES, text.data(), text.size()) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to write the backup record [%s] (errno = %d)", path.c_str(), errno);
        return -1;
    }
    return 0;
}

int ORVABootDropRecord(void)
{
    const std::string path = RecordPath();
    if (path.empty()) return -1;
    if (UPDTJournalDrop(UPDT_JOURNAL_BOOT_FILES) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to remove the backup record [%s] (errno = %d)", path.c_str(), errno);
        return -1;
    }
    return 0;
}

int ORVABootRecover(const char *mountPoint, const char *op, int fTellUser, char *failedOut, size_t failedSize)
{
    if (failedOut && failedSize) failedOut[0] = '\0';
    if (!mountPoint || !op) return -1;
    const std::string dir = BackupDir();
    Record rec;
    std::string failed;
    if (dir.empty() || !ReadRecord(&rec)) {
        OLOG(LOG_ERR, "%s:%d(%s) the backup record [%s] is unreadable", op, RecordPath().c_str());
        failed = "[" ORVA_BOOT_BACKUP_NAME "]";
    }
    auto note = [&failed](const std::string &name) {
        if (!failed.empty()) failed += " ";
        failed += "[" + name + "]";
    };
    // The raw copies first, then the files, the checksum file last.
    for (const RawLine &raw : rec.raws) {
        const std::string &device = raw.device;
        std::string backup = dir;
        backup.append("/").append(raw.backup);
        // After a backup this run took, a raw copy it never asked to erase
        // or write is as the run found it: nothing to put back, even when
        // the tools that would read it back fail.
        if (gBackupTakenByThisRun && !UPDTNandChangedByThisRun(device.c_str())) {
            OLOG(LOG_ERR, "%s:%d [%s] was not changed by this run", device.c_str());
            continue;
        }
        // A raw copy that still reads back as its backup is left as it is.
        if (RawMatches(device.c_str(), backup.c_str(), raw.whole)) {
            OLOG(LOG_ERR, "%s:%d [%s] is as its backup [%s]", device.c_str(), backup.c_str());
            continue;
        }
        OLOG(LOG_ERR, "%s:%d Restoring [%s] from [%s]", device.c_str(), backup.c_str());
        int rc = -1;
        for (int attempt = 0; attempt < kRestoreAttempts && rc != 0; ++attempt)
            rc = RestoreRaw(device.c_str(), backup.c_str(), raw.whole);
        if (rc != 0) {
            OLOG(LOG_ERR, "%s:%d Restore [%s] fail, remove it from orvaboot", device.c_str());
            note(device);
        }
    }
    for (const std::string &name : rec.files) {
        OLOG(LOG_ERR, "%s:%d Restoring [%s]", name.c_str());
        int rc = -1;
        for (int attempt = 0; attempt < kRestoreAttempts && rc != 0; ++attempt)
            rc = RestoreFile(mountPoint, dir.c_str(), name.c_str());
        if (rc != 0) {
            OLOG(LOG_ERR, "%s:%d Restore [%s] fail, remove it from orvaboot", name.c_str());
            note(name);
        }
    }
    if (OLIBCProcShell("/bin/sync") != 0) {
        OLOG(LOG_ERR, "%s:%d Cmd [%s] fail", "/bin/sync");
    }
    if (failedOut && failedSize) (void)std::snprintf(failedOut, failedSize, "%s", failed.c_str());
    if (fTellUser >= 0) UPDTReportRestore(op, failed.c_str(), fTellUser != 0);
    if (!failed.empty()) return -1;
    return ORVABootDropRecord();
}

int ORVABootBackupImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName)
{
    if (!mountPoint || !backupName || (count > 0 && !info)) return -1;
    Path dir;
    CommandLine cmd("/bin/mkdir -p ");
    if (!OLIBCPathJoin(dir, sizeof dir, UPDTBootBackupVolume(), backupName) || !cmd.word(dir).fits() ||
        OLIBCProcShell(cmd.c_str()) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to create %s.", backupName);
        return -1;
    }
    // A backup is taken only over a boot file system that is whole: the
    // record of an interrupted run must have been dealt with first.
    if (ORVABootHasRecord()) {
        OLOG(LOG_ERR, "%s:%d the backup in %s is still needed to repair the boot files", dir);
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        if (info[i].fneedupdate != 1) continue;
        const char *names[2];
        const int n = NamesOf(info[i], names);
        for (int k = 0; k < n; ++k)
            if (!BackupOne(mountPoint, dir, names[k])) return -1;
    }
    // The installation rewrites the checksum file too.
    if (!BackupOne(mountPoint, dir, ORVA_CHECKSUM_FILE)) return -1;
    gBackupTakenByThisRun = true;
    return 0;
}

int ORVABootBackupRawCopies(const PatchInfo *info, int count)
{
    if (count > 0 && !info) return -1;
    const std::string dir = BackupDir();
    if (dir.empty()) return -1;
    for (int i = 0; i < count; ++i) {
        const PatchInfo &r = info[i];
        const char *device = nullptr;
        if (r.fneedupdate != 1 || SzUPDTGetNandDeviceByName(r.part, &device) != 0 || !device) continue;
        char name[kPathSize];
        Path backup, dump;
        const char *base = std::strrchr(device, '/');
        if (!RawBackupName(device, name, sizeof name) || !OLIBCPathJoin(backup, sizeof backup, dir.c_str(), name) ||
            !OLIBCStrFormat(dump, sizeof dump, "%s/%s.backup", ORVA_NAND_DUMP_DIR, base ? base + 1 : device)) {
            OLOG(LOG_ERR, "%s:%d fail to backup images. %s", device);
            return -1;
        }
        const char *names[2];
        const int n = NamesOf(r, names);
        if (RawBackupSource(dir, names, n)) {
            // The volume's image stands for the partition: a copy of its
            // contents from an earlier run must not come back on a restore.
            if (!OLIBCUnlinkDurably(backup) && errno != ENOENT) {
                OLOG(LOG_ERR, "%s:%d fail to remove old backup %s, errno = %d", backup, errno);
                return -1;
            }
            continue;
        }
        // No image in the volume: the partition's contents themselves.
        const bool ok = OLIBCProcShell("/bin/mkdir -p " ORVA_NAND_DUMP_DIR) == 0 &&
                        UPDTNandSaveContents(device, dump) == 0 && ORVABootReplaceFile(dump, dir.c_str(), name) == 0 &&
                        SameContents(dump, backup);
        unlink(dump);
        if (!ok) {
            OLOG(LOG_ERR, "%s:%d fail to backup images. %s", device);
            return -1;
        }
        OLOG(LOG_ERR, "%s:%d [%s] has no image in the volume: its contents are backed up as [%s]", device, backup);
    }
    return 0;
}

int ORVABootInstallImages(PatchInfo *info, int count, const char *mountPoint, int fNoChecksum)
{
    if (!mountPoint || (count > 0 && !info)) return -1;
    SystemVersionInfo sys;
    PatchVersionInfo patch;
    int code = 0;
    if (UPDTGetSystemVersion("/", &sys, &code) != 0) {
        OLOG(LOG_ERR, "%s:%d Failed to get sys (/) info");
        return code;
    }
    if (UPDTGetPatchVersion(gszUpdateDir, &patch, &code) != 0) {
        OLOG(LOG_ERR, "%s:%d Failed to get patch (%s) info", gszUpdateDir);
        return code;
    }

    Command cmd;
    OLIBCStrFormat(cmd, sizeof cmd, "/bin/rm -f /tmp/%s.tmp", ORVA_CHECKSUM_FILE);
    OLIBCProcShell(cmd);

    for (int i = 0; i < count; ++i) {
        const PatchInfo &r = info[i];
        if (r.fneedupdate != 1) continue;
        if (!r.file) {
            OLOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
        if (!fNoChecksum) {
            // The line of the file that is installed, matched on its name
            // field exactly: the boot file system's checksum file must
            // describe exactly the files it holds.
            Path pattern;
            CommandLine grep("/bin/grep -E ");
            if (ORVABootChecksumLinePattern(pattern, sizeof pattern, r.file) < 0 ||
                !grep.word(pattern).text(" " ORVA_CHECKSUM_FILE " >> /tmp/" ORVA_CHECKSUM_FILE ".tmp").fits() ||
                OLIBCProcShell(grep.c_str()) != 0) {
                OLOG(LOG_ERR, "%s:%d Fail to get checksum. [%s]", grep.c_str());
                return -1;
            }
            OLOG(LOG_ERR, "%s:%d checksum generated by [%s]", grep.c_str());
        }
        OLOG(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", r.file, mountPoint);
        // Written beside its final name and renamed over it: a cut leaves
        // the old file or the new one.
        if (ORVABootReplaceFile(r.file, mountPoint, r.file) != 0) {
            OLOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
        OLOG(LOG_ERR, "%s:%d file [%s/%s] process done.", mountPoint, r.file);
    }

    // The checksum file last: it describes the files now in place.
    if (!fNoChecksum) {
        Path source;
        OLIBCStrFormat(source, sizeof source, "/tmp/%s.tmp", ORVA_CHECKSUM_FILE);
        if (ORVABootReplaceFile(source, mountPoint, ORVA_CHECKSUM_FILE) != 0) {
            OLOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", source, -1);
            return -1;
        }
        OLOG(LOG_ERR, "%s:%d checksum file updated by [%s]", source);
    }

    OLIBCStrFormat(cmd, sizeof cmd, "/bin/sync");
    const int rc = OLIBCProcShell(cmd);
    if (rc != 0) {
        OLOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d", cmd, rc);
        return -1;
    }
    return 0;
}

int ORVABootRestoreImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName)
{
    if (count < 1) return 0;
    if (!info || !mountPoint || !backupName) return -1;
    for (int i = 0; i < count; ++i) {
        if (info[i].fneedupdate != 1) OLOG(LOG_ERR, "%s:%d Skip restoring [%s]", info[i].part ? info[i].part : "");
    }
    // The record lists what the installation may have changed; a restore
    // that is cut goes on in the next run from it.
    if (!ORVABootHasRecord() && ORVABootWriteRecord(info, count, 0) != 0) {
        UPDTReportRestore("ORVABootRestoreImages", "[" ORVA_BOOT_BACKUP_NAME "]", 1);
        return -1;
    }
    return ORVABootRecover(mountPoint, "ORVABootRestoreImages", 1, nullptr, 0);
}
