// The backups an update takes before it changes a device, and the one
// journal of the update that says which devices may differ from their
// backups: one owner of their names, paths, syncs and records.
//
// - the raw flash: "<update dir>/b@ckup", one "mtd_<name>" per FIS
//   partition;
// - the boot files (USB boot partition, UBI volume with its raw NAND
//   copies, eMMC boot partition): "<volume>/orvab@ckup";
// - the boot loader: "<volume>/orvab@ckup/RedBoot.msys";
// - the journal of the update: "<volume>/orvab@ckup/update.journal";
// - the holder of the USB boot partition: "/tmp/orvaboot.holder", kept while
//   the updater holds the partition, so that a later opener can release what
//   a killed updater left (boot/boot_lock.cpp).
//
// The journal is one text file: the package that wrote it (a checksum of
// its "VERSION" and "checksum.orva"), the appliance (its model and host
// name), the steps the run reached ("step <name>"), and one part per device
// that may differ from its backup ("part raw-flash|boot-files|boot-loader
// <folder of the backup>" followed by the part's lines, each after "| ").
// A part is written once its device's backup is complete, synced and read
// back, and before the first change of that device; it stands while the
// device may be new or mixed, and goes only once the device is verified to
// be its backup again (a rollback or a repair). When the whole update has
// ended new, the journal is removed in one step: devices never end mixed
// because a cut fell between the removal of two records. Every write is a
// whole new file under a temporary name, synced and renamed, with the
// folder synced.
//
// An update cut short may have been started from another volume than the
// run that follows it: before any change, UPDTLocateBackups looks for the
// journal on the run's own volume, then in "orvab@ckup" of every mounted
// file system (a journal another appliance wrote is left alone, or on the
// run's own volume set aside as "update.journal.other"). Where it
// finds one, the run repairs from the backups it names and keeps its own
// backups there (a second backup elsewhere would leave two records of one
// device); otherwise every path below is the run's own. The separate
// records an earlier build wrote ("b@ckup/recovery",
// "orvab@ckup/recovery", "orvab@ckup/RedBoot.msys.complete") are taken
// into the journal when they lie on the run's own volume and update folder.
#pragma once

#include <cstddef>
#include <string>

#define UPDT_BACKUP_DIR "b@ckup"
// The separate records of an earlier build, read only to take them into the
// journal: "b@ckup/recovery", "orvab@ckup/recovery",
// "orvab@ckup/RedBoot.msys.complete".
#define UPDT_RECOVERY_RECORD "recovery"
#define UPDT_BOOT_BACKUP_DIR "orvab@ckup"
#define UPDT_BOOT_RECORD_NAME "recovery"
#define UPDT_LOADER_BACKUP_NAME "RedBoot.msys"
#define UPDT_LOADER_RECORD_NAME "RedBoot.msys.complete"
#define UPDT_HOLDER_RECORD "/tmp/orvaboot.holder"
#define UPDT_UPDATE_DIR_NAME "upd@te"
#define UPDT_JOURNAL_NAME "update.journal"

// The devices the journal has a part for.
enum UPDT_JOURNAL_PART : int {
    UPDT_JOURNAL_RAW_FLASH = 0,    // the FIS partitions, backed up in "b@ckup"
    UPDT_JOURNAL_BOOT_FILES = 1,   // the boot files (and UBI's raw copies), in "orvab@ckup"
    UPDT_JOURNAL_BOOT_LOADER = 2,  // the loader's partition, "orvab@ckup/RedBoot.msys"
    UPDT_JOURNAL_PARTS = 3,
};

// Finds the journal of an unfinished update (see above) and points the
// paths below where it and its backups lie; logged when that is not the
// run's own volume or update folder. Records of an earlier build on the
// run's own volume and update folder are moved into the journal, and
// another appliance's journal there is set aside (the only changes it
// makes).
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

// The boot files' backup directory, "<UPDTBootBackupVolume()>/orvab@ckup".
bool UPDTBootBackupDir(char *path, size_t size);
// The loader's backup, "<volume>/orvab@ckup/RedBoot.msys".
bool UPDTLoaderBackupPath(char *path, size_t size);
// The journal, "<UPDTBootBackupVolume()>/orvab@ckup/update.journal".
bool UPDTJournalPath(char *path, size_t size);

// Whether the journal has a part for the device (UPDT_JOURNAL_PART): the
// device may differ from its backup.
bool UPDTJournalHas(int part);
// The lines of the device's part, each ended by a newline, into *text.
// False when the journal has no such part (or cannot be read).
bool UPDTJournalRead(int part, std::string *text);
// Writes the device's part (the lines of text; its backup's folder is the
// one the paths above give) into the journal, with this run's package,
// appliance and steps; the journal's folder is made when missing. Durable
// when it returns 0; -1 with errno set (the journal as it was).
int UPDTJournalSet(int part, const char *text, size_t length);
// The device is verified to be its backup again: its part goes (the whole
// journal when no part is left). 0 (also when there was no part), or -1
// with errno set.
int UPDTJournalDrop(int part);
// Records that the run reached a step ("checks", "boot files new", "flash",
// "staged"...): kept for the next write, and written at once while the
// journal has a part. 0, or -1 with errno set (a failure is only logged by
// callers: the step is a diagnosis, the parts decide every repair).
int UPDTJournalStep(const char *step);
// Whether the journal's steps include step, alone or followed by a blank
// and more (that rest into *rest, when given). Read from the journal as it
// lies: before this run writes it, the steps of the run that wrote it.
bool UPDTJournalReached(const char *step, std::string *rest);
// The update has ended (new, or every device verified old): the journal is
// removed in one step, synced. 0 (also when there was none), or -1 with
// errno set.
int UPDTJournalEnd(void);
// The devices the journal still has a part for, as "[raw flash] [boot
// files] [boot loader]"; "" when none.
std::string UPDTJournalPartsLeft(void);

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
// Removes the raw flash's backup directory with "/bin/rm -rf" and syncs
// its parent. Kept (logged, -1) while the journal has a part for the raw
// flash: its backup is then still needed. 0, or the tool's non-zero result
// (logged), or -1 when the removal could not be synced (logged).
int UPDTRemoveRawBackup(void);
