// The boot-loader update: on devices that boot from a boot file system (USB
// boot partition, UBI volumes) the U-Boot loader still sits in an MTD
// partition of its own, named "u-boot" in the kernel's MTD table. The update
// package may carry a new loader as "RedBoot.msys".
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "flash/patch_info.h"

#define UBOOT_PART_NAME "u-boot"
#define UBOOT_IMAGE_FILE "RedBoot.msys"
#define UBOOT_SKIP_FLAG "skip_uboot_upd"
#define UBOOT_MTD_TABLE "/proc/mtd"

// Room for a device path derived from a line of the MTD table.
constexpr size_t UBOOT_DEVICE_MAX = 32;

// Replaces the boot loader with "RedBoot.msys" of the current directory (the
// update directory) when the package carries it, no skip flag is on the
// kernel command line, the image matches a line of its name in the
// package's checksum file (the loader is never written without one), the
// partition does not already hold it and the image is neither empty nor
// larger than the partition. The old
// loader is backed up to <volume>/orvab@ckup/RedBoot.msys (not in a group
// update), checked against the partition and recorded as complete (the
// loader's part of the update's journal) before anything is erased; the new
// one is erased, written and verified with up to three attempts, and after
// three failures the backup is written back the same way. The record stands
// until the loader is verified to be the backup again, or the whole update
// has ended (a new loader keeps it). While the record stands the backup is
// never taken again: the loader is first brought back to it, verified.
// Returns -1 when the backup cannot be made, or when the loader was changed
// and is neither the new image nor its backup (the message file then tells
// the user not to reboot); 0 otherwise (skipped, updated, or restored after
// a failure).
int UpdateUBootWithOrvabootPresent(void);

// What the loader's partition holds once UBootUpdateLoader has run.
enum UBOOT_LOADER_STATE : int {
    UBOOT_LOADER_OLD = 0,   // what the run found (skipped, the same image, or restored and verified)
    UBOOT_LOADER_NEW = 1,   // the new image, verified; the old one in the backup
    UBOOT_LOADER_LOST = 2,  // changed and neither (the user has been told)
};
// UpdateUBootWithOrvabootPresent, with what the partition holds afterwards
// in *state (UBOOT_LOADER_STATE).
int UBootUpdateLoader(int *state);
// Before any change of a run: when the journal has the loader's part (an
// earlier run was cut or could not restore), the loader is brought back to
// its backup, verified, and the part removed. 0 when there was no part or
// the loader is the backup again; -1 when it could not be restored (the
// user is told the loader is lost; the part stays).
int UBootRepairRecorded(void);
// Puts back the loader a run wrote (state UBOOT_LOADER_NEW) when the update
// is rolled back: the record written again, the backup erased, written and
// verified as after failed attempts, the record removed. 0 when the
// partition reads back as the backup; -1 when not (the user is told the
// loader is lost; the record stays for the next run).
int UBootRollBack(void);
// Checks the package's "RedBoot.msys" (in the update directory) before the
// first change of a run: absent, or a regular file (not a link or FIFO),
// not empty, and matching every line of its name in the package's checksum
// file. 0, also for an image that no line lists (UpdateUBootWithOrvabootPresent
// then leaves the loader alone); -1 refused (logged). Changes nothing.
int UBootCheckLoaderImage(void);
// The message given to the user when a run left the loader neither the new
// image nor its backup. (A later report of the run, a rollback's, must not
// replace it.)
const char *UBootLoaderLostMessage(void);

// Finds info->part in "/proc/mtd": on a match sets info->fneedupdate to 1,
// stores the partition's character device ("/dev/mtdN") in szDevice and its
// number in *pMtdNumber. 0 when found, -1 when not found or the table cannot
// be read (both logged).
int FillupPatchInfoWithSpecifiedMTD(PatchInfo *info, char *szDevice, size_t cbDevice, int *pMtdNumber);

// Erases szDevice, writes szImage (info->datalen bytes) and verifies it, up
// to three attempts. 0 when an attempt succeeded, -1 otherwise.
int UpdMTDWithSpecifiedPatchInfo(const PatchInfo *info, const char *szDevice, const char *szImage);

// One pass over an MTD table as the kernel prints it (a header line, then
// `mtdN: SIZE ERASESIZE "name"`): the first line whose name, without its
// quotes, equals part in its first 32 characters. 1 when found, with the
// device path and number stored; 0 when the table has no such line; -1 when
// the line found does not name a device "mtdN" (logged).
int UBootFindMtdPartition(FILE *table, const char *part, char *szDevice, size_t cbDevice, int *pMtdNumber);
