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
// leaves the boot file system as it was before the installation.
#pragma once

#include <cstddef>

#include "flash/patch_info.h"

#define ORVA_BOOT_BACKUP_NAME "orvab@ckup"

// For each record: fneedupdate = 1 when `file` is in the update directory,
// datalen = its allocated bytes (512 x blocks); a missing optional image
// keeps datalen from the one in "/tmp/bootmnt" (0 if none). 0, or -1 at the
// first failure (a required image missing: "Lake of %s for upgrade").
int ORVABootInitPatch(PatchInfo *info, int count);

// Backs up the files an installation of these records may overwrite into
// gszVolumePath/backupName. 0, or -1 when the directory cannot be made or an
// existing file cannot be copied (nothing may be installed then).
int ORVABootBackupImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName);

// Copies each `file` to install into mountPoint and, unless fNoChecksum,
// rebuilds mountPoint/checksum.orva from the update's "checksum.orva" lines
// that name those files. 0; -1 when a command fails; the version readers'
// code when a version record cannot be read.
int ORVABootInstallImages(PatchInfo *info, int count, const char *mountPoint, int fNoChecksum);

// Puts back everything the backup saved, and removes installed files that
// had no backup. Tries every record: 0, or -1 when anything failed.
int ORVABootRestoreImages(PatchInfo *info, int count, const char *mountPoint, const char *backupName);

// The extended regular expression (for "grep -i -E") of a checksum-file line
// whose name field (the third) is exactly name: the lines an installation
// takes from the update's checksum file. Its length, or -1 (nothing
// usable in out) when it does not fit in size bytes.
int ORVABootChecksumLinePattern(char *out, size_t size, const char *name);
