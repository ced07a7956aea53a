// The boot images of a NAND device with UBI volumes: both copies of each
// image (the file in the volume and the raw MTD partition) installed,
// verified and restored.
#include "boot/ubi_volume.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "boot/boot_image.h"
#include "checksum/checksum.h"
#include "flash/nand.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "lib/unique_fd.h"
#include "core/command_line.h"
#include "core/report.h"
#include "core/run.h"

namespace {

constexpr size_t kCommandSize = 1024;
constexpr size_t kPathSize = 256;
constexpr size_t kLineSize = 1024;
// The cut of a dump is copied in pieces of this size.
constexpr size_t kCutChunk = size_t{64} * 1024;

// Command lines of this module: an argument the shell would not take
// literally is quoted, so a volume path with blanks or quotes stays one
// argument; a line that does not fit is refused, never cut. A
// command is done when it exits with status 0 (UPDTShellStatus): one killed
// by a signal did not finish its work.
using CommandLine = UPDTCommandLine<kCommandSize>;

bool FormatPath(char (&path)[kPathSize], const char *a, const char *b, const char *c = nullptr)
{
    if (c ? OLIBCStrFormat(path, sizeof path, "%s/%s/%s", a, b, c) : OLIBCPathJoin(path, sizeof path, a, b))
        return true;
    OLOG(LOG_ERR, "%s:%d path too long [%s/%s]", a, b);
    path[0] = '\0';
    return false;
}

// The checksum and the byte count that the checksum tool prints for one
// file ("CHECKSUM LENGTH NAME"), from the last line of its output.
bool ChecksumOf(const CommandLine &command, uint64_t *checksum, uint64_t *length)
{
    if (!command.fits()) {
        OLOG(LOG_ERR, "%s:%d command line too long [%.64s...]", command.c_str());
        return false;
    }
    ProcStream pipe(OLIBCProcPopen("/bin/sh", "re", "-c", command.c_str(), static_cast<const char *>(nullptr)));
    if (!pipe) {
        OLOG(LOG_ERR, "%s:%d Fail to popen cmd = '%s', errno=%m.", command.c_str());
        return false;
    }
    char line[kLineSize];
    bool any = false;
    while (std::fgets(line, sizeof line, pipe.get())) {
        const char *blank = std::strchr(line, ' ');
        if (!blank) {
            OLOG(LOG_ERR, "%s:%d Fail to get checksum result from command [%s]", command.c_str());
            return false;
        }
        *checksum = std::strtoull(line, nullptr, 10);
        *length = std::strtoull(blank + 1, nullptr, 10);
        any = true;
    }
    // No result line, or a tool that failed (a missing file), gives no
    // value to compare.
    const int status = OLIBCProcPclose(pipe.release());
    if (!any || OLIBCProcWaitStatus(status) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to get checksum result from command [%s]", command.c_str());
        return false;
    }
    return true;
}

// The raw partition of a record: the device, null when the image has none.
// False (logged) when the lookup fails.
bool NandDeviceOf(const PatchInfo &record, const char **device)
{
    if (SzUPDTGetNandDeviceByName(record.part, device) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to get MTD device path of partition [%s]", record.part ? record.part : "(null)");
        return false;
    }
    return true;
}

// Erases the raw partition and writes the image to it (logged).
bool WriteRawCopy(const char *device, const char *image)
{
    if (UPDTFlashErase(device) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to erase MTD [%s]", device);
        return false;
    }
    if (UPDTNandWrite(device, image) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to write [%s] to MTD [%s]", image, device);
        return false;
    }
    return true;
}

// Copies the first size bytes of the dump into a file of their own (made
// or emptied), as a byte-wise copy with that count would: a dump shorter
// than size gives all it has, and the comparison then finds the length
// short. Logged.
bool CutDump(const char *dump, const char *cut, uint64_t size)
{
    UniqueFd in(open(dump, O_RDONLY | O_CLOEXEC));
    if (!in) {
        OLOG(LOG_ERR, "%s:%d Fail to open [%s], errno=%m.", dump);
        return false;
    }
    UniqueFd out(open(cut, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!out) {
        OLOG(LOG_ERR, "%s:%d Fail to open [%s], errno=%m.", cut);
        return false;
    }
    std::unique_ptr<char, FreeDeleter> buffer(static_cast<char *>(std::malloc(kCutChunk)));
    if (!buffer) {
        OLOG(LOG_ERR, "%s:%d Fail to allocate memory");
        return false;
    }
    uint64_t left = size;
    while (left > 0) {
        const size_t want = left < kCutChunk ? static_cast<size_t>(left) : kCutChunk;
        const ssize_t got = OLIBCFdReadFull(in.get(), buffer.get(), want);
        if (got < 0) {
            OLOG(LOG_ERR, "%s:%d Fail to read [%s], errno=%m.", dump);
            return false;
        }
        if (got > 0 && !OLIBCFdWriteAll(out.get(), buffer.get(), static_cast<size_t>(got))) {
            OLOG(LOG_ERR, "%s:%d Fail to write [%s], errno=%m.", cut);
            return false;
        }
        if (static_cast<size_t>(got) < want) break;  // the dump ends here
        left -= static_cast<uint64_t>(got);
    }
    if (out.reset() != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to write [%s], errno=%m.", cut);
        return false;
    }
    return true;
}

// Compares the raw copy of one image with the image file in the update
// directory (the working directory). Logged.
bool VerifyRawCopy(const PatchInfo &record, const char *device)
{
    struct stat st;
    if (stat(record.file, &st) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to do stat to [%s]", record.file);
        return false;
    }
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    char dump[kPathSize], cut[kPathSize];
    char dumpName[kPathSize];
    (void)std::snprintf(dumpName, sizeof dumpName, "%s.tmp", record.file);
    if (!FormatPath(dump, ORVA_NAND_DUMP_DIR, dumpName) || !FormatPath(cut, ORVA_NAND_DUMP_DIR, record.file))
        return false;

    // The write tool put the image in the good blocks, passing over the bad
    // ones. Where the image's blocks are all good, the dump tool reads
    // them: its dump covers whole pages and is cut back to the image's
    // size. A bad block among them would come out of the dump tool as
    // erased bytes, so there the good blocks are read here instead, the
    // image's size of them.
    const int bad = UPDTNandRangeHasBadBlock(device, size);
    if (bad < 0) return false;
    if (bad > 0) {
        if (UPDTNandCopyGoodBytes(device, cut, size) != 0) return false;
    } else {
        CommandLine dumpCmd;
        dumpCmd.text(ORVA_NAND_DUMP_TOOL " -l ").number(size).text(" -f ").word(dump).text(" ").word(device);
        if (UPDTShellStatus(dumpCmd) != 0) {
            OLOG(LOG_ERR, "%s:%d Fail to do command [%s]", dumpCmd.c_str());
            return false;
        }
        if (!CutDump(dump, cut, size)) return false;
    }

    // Both the checksum and the length must agree: a copy of the right
    // length with other contents is not the image.
    uint64_t rawSum = 0, rawLength = 0, fileSum = 0, fileLength = 0;
    CommandLine rawCmd, fileCmd;
    rawCmd.text("cksum ").word(cut);
    fileCmd.text("cksum ").word(record.file);
    if (!ChecksumOf(rawCmd, &rawSum, &rawLength) || !ChecksumOf(fileCmd, &fileSum, &fileLength)) return false;
    if (rawSum != fileSum || rawLength != fileLength) {
        OLOG(LOG_ERR, "%s:%d Checksum of [%s] and MTD [%s] are not match.", record.file, record.part);
        return false;
    }
    return true;
}

}  // namespace

int ORVAUbifsVolumeInstallPatch(PatchInfo *info, int count, const char *mountPoint)
{
    if (!info || !mountPoint) return -1;
    CommandLine clear;
    clear.text("/bin/rm -f /tmp/" ORVA_CHECKSUM_FILE ".tmp");
    UPDTShellStatus(clear);  // a file left from before only has to go; nothing else matters

    for (int i = 0; i < count; ++i) {
        const PatchInfo &record = info[i];
        if (record.fneedupdate != 1) continue;
        // The package's lines of this very file (its name field, not any
        // line that merely contains the name): the volume's checksum file
        // must describe exactly the files it holds.
        char pattern[kCommandSize / 2];
        CommandLine grep;
        if (!record.file || ORVABootChecksumLinePattern(pattern, sizeof pattern, record.file) < 0) {
            OLOG(LOG_ERR, "%s:%d Fail to get checksum. [%s]", record.file ? record.file : "(null)");
            return -1;
        }
        grep.text("/bin/grep -E ").word(pattern).text(" " ORVA_CHECKSUM_FILE " >> /tmp/" ORVA_CHECKSUM_FILE ".tmp");
        if (UPDTShellStatus(grep) != 0) {
            OLOG(LOG_ERR, "%s:%d Fail to get checksum. [%s]", grep.c_str());
            return -1;
        }
        const char *device = nullptr;
        if (!NandDeviceOf(record, &device)) return -1;
        if (device && !WriteRawCopy(device, record.file)) return -1;
        // Replaced whole: a cut leaves the old file or the new one.
        if (ORVABootReplaceFile(record.file, mountPoint, record.file) != 0) {
            OLOG(LOG_ERR, "%s:%d fail to install patch.");
            return -1;
        }
    }

    // The checksum file last, then everything forced to the volume.
    if (ORVABootReplaceFile("/tmp/" ORVA_CHECKSUM_FILE ".tmp", mountPoint, ORVA_CHECKSUM_FILE) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to do command [%s], ret = %d [%m]", "/tmp/" ORVA_CHECKSUM_FILE ".tmp", -1);
        return -1;
    }
    CommandLine sync;
    sync.text("/bin/sync");
    if (UPDTShellStatus(sync) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to do command [%s], ret = %d [%m]", sync.c_str(), -1);
        return -1;
    }
    return 0;
}

int ORVAUbifsVolumeCheckPatch(PatchInfo *info, int count, const char *mountPoint)
{
    // The volume's installation takes every image's line, in every mode.
    if (ORVABootCheckImages(info, count, mountPoint, 0) != 0) return -1;
    int rc = 0;
    for (int i = 0; i < count; ++i) {
        const PatchInfo &record = info[i];
        if (record.fneedupdate != 1) continue;
        const char *device = nullptr;
        if (!NandDeviceOf(record, &device)) return -1;
        if (!device) continue;
        // The write tool passes over bad blocks: the good ones must hold
        // the image.
        struct stat st;
        const int fits =
            stat(record.file, &st) != 0 ? -1 : UPDTNandImageFits(device, static_cast<uint64_t>(st.st_size));
        if (fits < 0) {
            OLOG(LOG_ERR, "%s:%d Fail to get the size of [%s] or MTD [%s]", record.file, device);
            rc = -1;
        } else if (fits == 0) {
            OLOG(LOG_ERR, "%s:%d [%s] (%llu bytes) does not fit MTD [%s]", record.file,
                 static_cast<unsigned long long>(st.st_size), device);
            rc = -1;
        }
    }
    return rc;
}

int ORVAUbifsVolumeVerifyPatch(PatchInfo *info, int count, const char *mountPoint)
{
    if (ORVABootVerifyPatch(mountPoint) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to copy checksum file.", "ORVAUbifsVolumeVerifyPatch", __LINE__);
        return -1;
    }
    bool ok = info != nullptr;
    CommandLine mkdir;
    mkdir.text("mkdir -p " ORVA_NAND_DUMP_DIR);
    if (ok && UPDTShellStatus(mkdir) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to do command [%s]", mkdir.c_str());
        ok = false;
    }
    for (int i = 0; ok && i < count; ++i) {
        const PatchInfo &record = info[i];
        if (record.fneedupdate != 1) continue;
        const char *device = nullptr;
        if (SzUPDTGetNandDeviceByName(record.part, &device) != 0) {
            OLOG(LOG_ERR, "%s:%d Fail to get MTD device path of partition [%s]", record.part ? record.part : "(null)");
            ok = false;
        } else if (device) {
            ok = VerifyRawCopy(record, device);
        }
    }
    if (!ok) {
        OLOG(LOG_ERR, "%s:%d Fail to verify MTD image");
        return -1;
    }
    return 0;
}

int ORVAUbifsVolumeRestorePatch(void)
{
    if (gPatchInfoCount < 1) return 0;
    // The record lists both copies of every image the installation may have
    // changed; a restore that is cut goes on in the next run from it.
    if (!ORVABootHasRecord() && ORVABootWriteRecord(gPatchInfo, gPatchInfoCount, 1) != 0) {
        UPDTReportRestore("ORVAUbifsVolumeRestorePatch", "[" ORVA_UBI_BACKUP_NAME "]", 1);
        return -1;
    }
    return ORVABootRecover(ORVA_UBI_MOUNT_POINT, "ORVAUbifsVolumeRestorePatch", 1, nullptr, 0);
}
