// Replacing the kernel, ramdisk and vendor images that are plain files of a
// mounted boot file system (USB boot partition, UBI patch volume, eMMC boot
// partition).
//
// Each operation works on a list of PatchInfo records: `part` names the
// image in the boot file system as the boot loader knows it, `file` the new
// image in the update directory (the working directory), which is copied
// into the boot file system under that same name. Only the ramdisk differs
// ("rd.gz" and "rd.bin").
//
// The backup directory is gszVolumePath "/" backup name ("orvab@ckup"). It
// holds, under their own names, every file of the boot file system that an
// installation may write: the `part` and `file` of each image to install
// and "checksum.orva". A file that did not exist has no backup (a stale one
// is removed), and restoring it removes the installed one, so a restore
// leaves the boot file system as it was before the installation. On NAND,
// an image's raw partition is restored from the image the volume held, or,
// when it held none, from a copy of the partition's own contents
// ("mtd5.raw").
//
// Every file is replaced whole: written under a temporary name beside its
// final one, synced, renamed over it, the directory synced (in place only
// when the file system has no room for the second copy). Once the backup is
// complete and read back, the record UPDT_BOOT_RECORD_NAME is written into
// the backup directory: while it exists the boot files (and the raw copies
// of a NAND device) may be any mix of old and new, and every run first puts
// them back from the backup (ORVABootRecover). It is removed when the
// sequence has finished or a restore has been verified.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "flash/patch_info.h"

#include "core/backup.h"

#define ORVA_BOOT_BACKUP_NAME UPDT_BOOT_BACKUP_DIR

// For each record: fneedupdate = 1 when `file` is in the update directory,
// datalen = its allocated bytes (512 x blocks); a missing optional image
// keeps datalen from the one in "/tmp/bootmnt" (0 if none). 0, or -1 at the
// first failure (a required image missing: "Lake of %s for upgrade").
int ORVABootInitPatch(PatchInfo *info, int count);

// Checks, before anything is changed, every image to install: a regular
// file (not a link, FIFO or device), not empty, matching every line of
// exactly its name in the update's checksum file (checksum, length, spot
// check), and all of them fitting the file system at mountPoint with the
// files they replace, counting the blocks reserved for root. An image
// without a line is refused unless fNoChecksum (the installation then takes
// no line). 0, or -1 after logging each image refused.
int ORVABootCheckImages(PatchInfo *info, int count, const char *mountPoint, int fNoChecksum);

// Replaces dir/name with the whole regular file source (see above). 0, or -1
// (logged).
int ORVABootReplaceFile(const char *source, const char *dir, const char *name);

// Backs up the files an installation of these records may overwrite into
// gszVolumePath/backupName, each synced and read back. 0, or -1 when the
// directory cannot be made, an existing file cannot be copied or does not
// read back, or the record of an interrupted run is still there (nothing
// may be installed then).
int ORVABootBackupImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName);

// After ORVABootBackupImages on a NAND device: each image to install that
// has a raw partition but neither of its names in the backup (the volume
// had no such file) gets the partition's own contents backed up instead
// (its good blocks, the erased bytes at the end left out), synced and read
// back, so that a restore brings the partition back as it was; a stale
// copy of an image that has a backup is removed. 0, or -1 (logged).
int ORVABootBackupRawCopies(const PatchInfo *info, int count);

// Copies each `file` to install into mountPoint and, unless fNoChecksum,
// rebuilds mountPoint/checksum.orva from the update's "checksum.orva" lines
// that name those files. 0; -1 when a command fails; the version readers'
// code when a version record cannot be read.
int ORVABootInstallImages(PatchInfo *info, int count, const char *mountPoint, int fNoChecksum);

// Puts back everything the backup saved, and removes installed files that
// had no backup; each restored file is compared with its backup. Tries
// every name; reports the outcome to the user (the raw flash rollback's two
// texts). 0, or -1 when anything was not restored (the record then stays).
int ORVABootRestoreImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName);

// Checks and repairs the ext2 file system on device ("/sbin/e2fsck -f
// -y"): a run cut while it wrote there can leave the allocation records
// (ext2 keeps no journal) at odds with the files, and the kernel then
// refuses to write there until the file system is checked. What is
// mounted at mountPoint (the device, mounted by the caller so that its
// "lost+found" can be listed first) is unmounted for the check; the caller
// mounts it again, then calls ORVABootDropCheckDebris with *ret_before.
// *ret_before (required) receives what "lost+found" held before the check,
// in every case (not listed when nothing was mounted there). 0 when it was clean or
// repaired; -1 (logged) when it could not be checked or repaired, or is no
// ext2 file system.
struct ORVA_LOST_FOUND {
    bool listed = false;             // the folder could be read (a missing one is empty)
    std::vector<std::string> names;  // its entries
};
int ORVABootCheckFileSystem(const char *device, const char *mountPoint, ORVA_LOST_FOUND *ret_before);
// After ORVABootCheckFileSystem, with the file system mounted again at
// mountPoint: removes the files the check put into "lost+found" (named
// "#" and the inode number: pieces of files the cut run was writing) that
// are not in before. Nothing when before was not listed. Logged.
void ORVABootDropCheckDebris(const char *mountPoint, const ORVA_LOST_FOUND &before);

// 1 when the update's journal has the boot files' part: a run may have
// changed them since their backup.
int ORVABootHasRecord(void);
// Writes the boot files' part of the journal for these records (fRawCopies:
// with the raw NAND copies of the images that have one), synced. 0, or -1.
int ORVABootWriteRecord(const PatchInfo *info, int count, int fRawCopies);
// Removes the boot files' part of the journal (synced): they are verified
// to be their backup. 0, or -1.
int ORVABootDropRecord(void);
// Puts back everything the record lists from the backup, each raw copy and
// file read back and compared, each tried up to three times; the record is
// removed when all of it was restored. The outcome is reported as the raw
// flash's restore reports it (fTellUser 1: also in the message file when
// it succeeded; 0: the message file only on failure; -1: not reported);
// failedOut receives the names not restored ("[zImage] [/dev/mtd4]"). 0,
// or -1.
int ORVABootRecover(const char *mountPoint, const char *op, int fTellUser, char *failedOut, size_t failedSize);

// The extended regular expression (for "grep -E") of a checksum-file line
// whose name field (the third) is exactly name: the lines an installation
// takes from the update's checksum file. Its length, or -1 (nothing
// usable in out) when it does not fit in size bytes.
int ORVABootChecksumLinePattern(char *out, size_t size, const char *name);
