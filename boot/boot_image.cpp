// Boot images as files of a mounted boot file system: presence and sizes,
// backup to the data volume, installation with a rebuilt checksum file, and
// restore.
//
// Commands run through the shell with every path written as one shell word
// (the volume path comes from the command line); a command counts as done
// only when its whole wait status is 0.
#include "boot/boot_image.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/checksum.h"
#include "checks/version.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "core/command.h"
#include "core/run.h"

namespace {

constexpr const char kInitMountPoint[] = "/tmp/bootmnt";
constexpr size_t kPathSize = 1024;
constexpr size_t kCommandSize = 4096;

using Path = char[kPathSize];
using Command = char[kCommandSize];

// The text as one shell word; false when it does not fit.
bool Word(Path &out, const char *text) { return UPDTShellWord(out, sizeof out, text) >= 0; }

// The whole wait status of the command run through the shell (-1 when no
// shell could be started).
int Run(const char *command) { return std::system(command); }

// The names an installation of the record writes or that the boot loader
// reads: `part`, and `file` when it differs.
int NamesOf(const PatchInfo &r, const char *names[2])
{
    int n = 0;
    if (r.part && r.part[0]) names[n++] = r.part;
    if (r.file && r.file[0] && (n == 0 || std::strcmp(r.file, r.part) != 0)) names[n++] = r.file;
    return n;
}

// fromDir/name and toDir/name, and the command line that copies the one over
// the other with tool; false when any of them does not fit.
bool CopyCommand(const char *tool, const char *fromDir, const char *toDir, const char *name, Path &src, Path &dst,
                 Command &cmd)
{
    Path srcWord, dstWord;
    return OLIBCPathJoin(src, sizeof src, fromDir, name) && OLIBCPathJoin(dst, sizeof dst, toDir, name) &&
           Word(srcWord, src) && Word(dstWord, dst) &&
           OLIBCStrFormat(cmd, sizeof cmd, "%s -f %s %s", tool, srcWord, dstWord);
}

// Makes backupDir/name the copy of mountPoint/name, or removes it when the
// boot file system has no such file (a stale copy of an earlier run must not
// come back on a restore). false (logged) when that fails.
bool BackupOne(const char *mountPoint, const char *backupDir, const char *name)
{
    Path src, dst;
    Command cmd;
    if (!CopyCommand("cp", mountPoint, backupDir, name, src, dst, cmd)) {
        OLOG(LOG_ERR, "%s:%d fail to backup images. %s", name);
        return false;
    }
    struct stat st;
    if (lstat(src, &st) != 0 && errno == ENOENT) {
        if (unlink(dst) != 0 && errno != ENOENT) {
            OLOG(LOG_ERR, "%s:%d fail to remove old backup %s, errno = %d", dst, errno);
            return false;
        }
        OLOG(LOG_ERR, "%s:%d No [%s] to back up", src);
        return true;
    }
    if (Run(cmd) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to backup images. %s", cmd);
        return false;
    }
    return true;
}

// Puts mountPoint/name back from backupDir/name, or removes it when there is
// no backup (it did not exist before). 0, or non-zero (logged) on failure.
int RestoreOne(const char *mountPoint, const char *backupDir, const char *name)
{
    Path src, dst;
    Command cmd;
    if (!CopyCommand("/bin/cp", backupDir, mountPoint, name, src, dst, cmd)) return -1;
    struct stat st;
    if (lstat(src, &st) == 0) {
        const int rc = Run(cmd);
        OLOG(LOG_ERR, "%s:%d Copying file [%s] as [%s], result[%d]", src, dst, rc);
        return rc;
    }
    // Nothing there is as good as removed.
    int rc = unlink(dst);
    if (rc != 0 && errno == ENOENT) rc = 0;
    OLOG(LOG_ERR, "%s:%d Removing file [%s], result[%d]", dst, rc);
    return rc;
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

int ORVABootBackupImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName)
{
    if (!mountPoint || !backupName || (count > 0 && !info)) return -1;
    Path dir, dirWord;
    Command cmd;
    if (!OLIBCPathJoin(dir, sizeof dir, gszVolumePath, backupName) || !Word(dirWord, dir) ||
        !OLIBCStrFormat(cmd, sizeof cmd, "/bin/mkdir -p %s", dirWord) || Run(cmd) != 0) {
        OLOG(LOG_ERR, "%s:%d fail to create %s.", backupName);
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
    Run(cmd);

    Path mountWord;
    if (!Word(mountWord, mountPoint)) {
        OLOG(LOG_ERR, "%s:%d fail to install patch.");
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        const PatchInfo &r = info[i];
        if (r.fneedupdate != 1) continue;
        Path fileWord;
        if (!r.file || !Word(fileWord, r.file)) {
            OLOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
        if (!fNoChecksum) {
            // The line of the file that is installed, matched on its name
            // field: the boot file system's checksum file must describe
            // exactly the files it holds.
            Path pattern, patternWord;
            if (ORVABootChecksumLinePattern(pattern, sizeof pattern, r.file) < 0 || !Word(patternWord, pattern) ||
                !OLIBCStrFormat(cmd, sizeof cmd, "/bin/grep -i -E %s %s >> /tmp/%s.tmp", patternWord,
                                ORVA_CHECKSUM_FILE, ORVA_CHECKSUM_FILE) ||
                Run(cmd) != 0) {
                OLOG(LOG_ERR, "%s:%d Fail to get checksum. [%s]", cmd);
                return -1;
            }
            OLOG(LOG_ERR, "%s:%d checksum generated by [%s]", cmd);
        }
        OLOG(LOG_ERR, "%s:%d file [%s] is being copied to [%s]", r.file, mountPoint);
        if (!OLIBCStrFormat(cmd, sizeof cmd, "/bin/cp -f %s %s", fileWord, mountWord) || Run(cmd) != 0) {
            OLOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
        OLOG(LOG_ERR, "%s:%d file [%s/%s] process done.", mountPoint, r.file);
    }

    if (!fNoChecksum) {
        Path target, targetWord;
        if (!OLIBCPathJoin(target, sizeof target, mountPoint, ORVA_CHECKSUM_FILE) || !Word(targetWord, target) ||
            !OLIBCStrFormat(cmd, sizeof cmd, "/bin/cp -f /tmp/%s.tmp %s", ORVA_CHECKSUM_FILE, targetWord)) {
            OLOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", target, -1);
            return -1;
        }
        const int rc = UPDTExecute(cmd);
        if (rc != 0) {
            OLOG(LOG_ERR, "%s:%d Cmd [%s] fail, ret = %d [%m]", cmd, rc);
            return -1;
        }
        OLOG(LOG_ERR, "%s:%d checksum file updated by [%s]", cmd);
    }

    OLIBCStrFormat(cmd, sizeof cmd, "/bin/sync");
    const int rc = Run(cmd);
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
    Path dir;
    if (!OLIBCPathJoin(dir, sizeof dir, gszVolumePath, backupName)) return -1;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const PatchInfo &r = info[i];
        const char *label = r.part ? r.part : "";
        if (r.fneedupdate != 1) {
            OLOG(LOG_ERR, "%s:%d Skip restoring [%s]", label);
            continue;
        }
        OLOG(LOG_ERR, "%s:%d Restoring [%s]", label);
        const char *names[2];
        const int n = NamesOf(r, names);
        bool failed = n == 0;
        for (int k = 0; k < n; ++k)
            if (RestoreOne(mountPoint, dir, names[k]) != 0) failed = true;
        if (failed) {
            OLOG(LOG_ERR, "%s:%d Restore [%s] fail, remove it from orvaboot", label);
            result = -1;
        }
    }
    if (RestoreOne(mountPoint, dir, ORVA_CHECKSUM_FILE) != 0) {
        OLOG(LOG_ERR, "%s:%d Restore [%s] fail, remove it from orvaboot", ORVA_CHECKSUM_FILE);
        result = -1;
    }
    return result;
}
