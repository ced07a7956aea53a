// The boot images of a NAND device with UBI volumes. Each image is kept
// twice: as a file in the UBI volume "ubi0:patch", mounted at "/tmp/bootmnt",
// and as the raw contents of an MTD partition of its own (zImage, rd.gz and
// vendor; other images live in the volume only). Installation writes both
// copies, verification checks both, and the restore puts the backed-up
// images ("orvab@ckup" on the data volume) back into both.
#pragma once
#include "core/backup.h"
#include "flash/patch_info.h"

#define ORVA_UBI_MOUNT_POINT "/tmp/bootmnt"
#define ORVA_UBI_BACKUP_NAME UPDT_BOOT_BACKUP_DIR

// Installs every image of the list marked for update: the package's
// checksum-file line of that file name goes into the volume's new checksum
// file, its raw partition (if any) is erased and written, and the file is
// copied into the volume at mountPoint. 0, or -1 after logging.
int ORVAUbifsVolumeInstallPatch(PatchInfo *info, int count, const char *mountPoint);
// Checks every image to install before anything is written: the checks of
// ORVABootCheckImages on the volume, and each raw copy fitting its MTD
// partition. 0, or -1 after logging.
int ORVAUbifsVolumeCheckPatch(PatchInfo *info, int count, const char *mountPoint);
// Verifies the volume at mountPoint against its checksum file, then every
// raw copy against its image file: the image's size of its good blocks
// into "/tmp/mtdImage" (by the dump tool, given only a length and an output
// file, where those blocks hold no bad one; read here where they do),
// compared by checksum and length. 0, or -1 after logging.
int ORVAUbifsVolumeVerifyPatch(PatchInfo *info, int count, const char *mountPoint);
// Restores every image of gPatchInfo marked for update from the backup
// ("orvab@ckup" on gszVolumePath, which holds the volume's files under their
// own names, the partition name and the installed name of each image and the
// checksum file, and lacks those the volume did not have): both names and
// the checksum file back into the volume, those without a backup removed;
// the raw partition from the installed name's backup, else the partition
// name's, else (the volume had neither) from the backup of the partition's
// own contents. Every copy is read back against its backup and the outcome
// reported (ORVABootRecover). Goes on after a failure; 0, or -1 when
// anything was not restored.
int ORVAUbifsVolumeRestorePatch(void);
