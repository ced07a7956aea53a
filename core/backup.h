// The backups an update takes before it changes a device, and the records
// that say a backup is whole and the device may differ from it: one owner
// of their names, paths, syncs and records.
//
// - the raw flash: "<update dir>/b@ckup", one "mtd_<name>" per FIS
//   partition, and the record "b@ckup/recovery";
// - the boot files (USB boot partition, UBI volume with its raw NAND
//   copies, eMMC boot partition): "<volume>/orvab@ckup" and the record
//   "orvab@ckup/recovery";
// - the boot loader: "<volume>/orvab@ckup/RedBoot.msys" and the record
//   "orvab@ckup/RedBoot.msys.complete";
// - the holder of the USB boot partition: "/tmp/orvaboot.holder", kept while
//   the updater holds the partition, so that a later opener can release what
//   a killed updater left (boot/boot_lock.cpp).
//
// A record is written once its backup is complete, synced and read back, and
// before the first change of its device; while it stands, every run puts the
// device back from the backup before anything else. It is written under a
// temporary name, synced and renamed (the directory synced), and removed
// durably, so that a power cut leaves either no record or a whole one.
//
// An update cut short may have been started from another volume than the
// run that follows it: before any change, UPDTLocateBackups looks for the
// records of an unfinished update on the run's own volume and update folder
// first, then in "orvab@ckup" and "upd@te/b@ckup" of every mounted file
// system. Where it finds them, the run repairs from that backup and keeps
// its own backup there (a second backup elsewhere would leave two records
// of one device); otherwise every path below is the run's own.
#pragma once

#include <cstddef>

#define UPDT_BACKUP_DIR "b@ckup"
#define UPDT_RECOVERY_RECORD "recovery"
#define UPDT_BOOT_BACKUP_DIR "orvab@ckup"
#define UPDT_BOOT_RECORD_NAME "recovery"
#define UPDT_LOADER_BACKUP_NAME "RedBoot.msys"
#define UPDT_LOADER_RECORD_NAME "RedBoot.msys.complete"
#define UPDT_HOLDER_RECORD "/tmp/orvaboot.holder"
#define UPDT_UPDATE_DIR_NAME "upd@te"

// Finds where the records of an unfinished update lie (see above) and points
// the paths below there; logged when that is not the run's own volume or
// update folder. Changes nothing on any file system.
void UPDTLocateBackups(void);
// The volume that holds "orvab@ckup" for this run: gszVolumePath, or where
// UPDTLocateBackups found an unfinished update's boot backup.
const char *UPDTBootBackupVolume(void);
// The folder that holds "b@ckup" for this run: gszUpdateDir, or where
// UPDTLocateBackups found an unfinished update's raw backup.
const char *UPDTRawBackupParent(void);

// The raw flash's backup directory, "<UPDTRawBackupParent()>/b@ckup". False when it
// does not fit size (nothing usable in path).
bool UPDTRawBackupDir(char *path, size_t size);
// The backup file of a FIS partition: "<update dir>/b@ckup/mtd_<name>".
bool UPDTBackupFilePath(char *path, size_t size, const char *name);
// The raw flash's record, "<update dir>/b@ckup/recovery".
bool UPDTRawRecordPath(char *path, size_t size);

// The boot files' backup directory, "<UPDTBootBackupVolume()>/orvab@ckup".
bool UPDTBootBackupDir(char *path, size_t size);
// The boot files' record, "<volume>/orvab@ckup/recovery".
bool UPDTBootRecordPath(char *path, size_t size);
// The loader's backup, "<volume>/orvab@ckup/RedBoot.msys".
bool UPDTLoaderBackupPath(char *path, size_t size);
// The loader's record, "<volume>/orvab@ckup/RedBoot.msys.complete".
bool UPDTLoaderRecordPath(char *path, size_t size);

// Whether a record (anything under that name) is there.
bool UPDTRecordExists(const char *record);
// Writes record with the length bytes of text: under "<record>.new", synced,
// renamed over record with the directory synced. 0, or -1 with errno set
// (the temporary file removed; an earlier record stays as it was).
int UPDTWriteRecord(const char *record, const char *text, size_t length);
// Removes record durably. 0 (also when it was not there), or -1 with errno
// set.
int UPDTDropRecord(const char *record);
// Forces to storage the entries of the directory dir (a record's creation
// or removal in it). False when it cannot be opened or synced.
bool UPDTSyncBackupDir(const char *dir);
// Removes the raw flash's backup directory (record included) with
// "/bin/rm -rf" and syncs its parent, so that no record comes back after
// a power cut. 0, or the tool's non-zero result (logged), or -1 when the
// removal could not be synced (logged).
int UPDTRemoveRawBackup(void);
