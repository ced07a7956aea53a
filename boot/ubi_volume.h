// The boot images of a NAND device with UBI volumes. Each image is kept
// twice: as a file in the UBI volume "ubi0:patch", mounted at "/tmp/bootmnt",
// and as the raw contents of an MTD partition of its own (zImage, rd.gz and
// vendor; other images live in the volume only). Installation writes both
// copies, verification checks both, and the restore puts the backed-up
// images ("orvab@ckup" on the data volume) back into both.
#pragma once
#include "flash/patch_info.h"

#define ORVA_UBI_MOUNT_POINT "/tmp/bootmnt"
#define ORVA_UBI_BACKUP_NAME "orvab@ckup"
#define ORVA_NAND_ERASE_TOOL "/usr/orva/bin/flash_erase"
#define ORVA_NAND_WRITE_TOOL "/usr/orva/bin/nandwrite"
#define ORVA_NAND_DUMP_TOOL "/usr/orva/bin/nanddump"
#define ORVA_NAND_DUMP_DIR "/tmp/mtdImage"

// The raw NAND partition of each boot image, by partition name (compared
// exactly); the row with no name ends it.
constexpr int ORVA_NAND_DEVICE_MAP_ROWS = 4;
extern const PartitionDevice gNandDeviceMap[ORVA_NAND_DEVICE_MAP_ROWS];

// Erases the whole MTD device with the erase tool: 0, or -1.
int UPDTFlashErase(const char *device);
// Writes imageFile to the MTD device with the write tool, its last page
// padded: 0, or -1.
int UPDTNandWrite(const char *device, const char *imageFile);
// 1 when this run has asked the erase or write tool to change the MTD
// device (or cannot tell), 0 when it has not: the device then still holds
// what it held when the run started.
int UPDTNandChangedByThisRun(const char *device);
// Compares the MTD device's good blocks, read in order from its start the
// way the dump tool reads them with --bb=skipbad, with the whole of file:
// 1 the device holds the file's bytes, 0 it holds others, -1 either cannot
// be read (logged). Reads the device itself, so that a rollback can tell
// what the flash holds even when the tools cannot be started.
int UPDTNandHoldsFile(const char *device, const char *file);
// The same, and every good byte after the file's reads erased (0xFF): the
// device holds exactly what UPDTNandSaveContents saved.
int UPDTNandHoldsContents(const char *device, const char *file);
// Saves the MTD device's good blocks, read as UPDTNandHoldsFile reads
// them, into file (made or emptied), the erased bytes at their end left
// out: what the write tool writes back after an erase. 0, or -1 (logged).
int UPDTNandSaveContents(const char *device, const char *file);
// Whether an image of imageSize bytes, its last page padded, fits the
// good erase blocks of the MTD device (the write tool passes over the bad
// ones): 1 it fits, 0 it does not (logged), -1 the device cannot be asked
// (logged).
int UPDTNandImageFits(const char *device, uint64_t imageSize);
// *device receives the raw partition of part, or null when part has none:
// 0; -1 when an argument is missing.
int SzUPDTGetNandDeviceByName(const char *part, const char **device);

// Installs every image of the list marked for update: the package's
// checksum-file line of that file name goes into the volume's new checksum
// file, its raw
// partition (if any) is erased and written, and the file is copied into the
// volume at mountPoint. 0, or -1 after logging.
int ORVAUbifsVolumeInstallPatch(PatchInfo *info, int count, const char *mountPoint);
// Checks every image to install before anything is written: the checks of
// ORVABootCheckImages on the volume, and each raw copy fitting its MTD
// partition. 0, or -1 after logging.
int ORVAUbifsVolumeCheckPatch(PatchInfo *info, int count, const char *mountPoint);
// Verifies the volume at mountPoint against its checksum file, then every
// raw copy against its image file (its good blocks dumped to
// "/tmp/mtdImage", cut to the image's size, compared by checksum and
// length). 0, or -1 after logging.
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
