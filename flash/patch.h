// Raw-flash patching: backup of the partitions, writing the plan's images,
// rollback; and the chunked file copy and comparison that reach flash.
#pragma once
#include <cstddef>
#include <cstdint>

#include "flash/fis.h"

// Work accounting of the progress bar, in work units: 5 per erased byte,
// 1 per image byte written, 1 per image byte compared.
extern uint64_t gFlashWorkTotal;  // expected for the whole patch
extern uint64_t gFlashWorkBase;   // erases finished so far in the run
extern uint64_t gFlashWorkDone;   // done so far

#define UPDT_BACKUP_DIR "b@ckup"
// In the backup directory once the backup is complete and read back; a run
// that finds it restores the partitions from the backup before planning.
#define UPDT_RECOVERY_RECORD "recovery"

// The backup file of a partition: "<update dir>/b@ckup/mtd_<name>". False
// when it does not fit size.
bool UPDTBackupFilePath(char *path, size_t size, const char *name);

// Set when a rollback could not restore every partition: the backup
// directory must then outlive the run.
extern int gfFlashRollbackIncomplete;

// Whether UPDTDoPatch has set a partition's window over any byte of
// [base, base + size): only bytes under such a window can have been
// erased or written by it. With size 0, whether it set any window at all.
bool UPDTPatchReached(uint32_t base, uint32_t size);

// Copies every FIS partition into "b@ckup" of the update directory.
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count);
// Writes every partition of gPatchInfo marked for writing.
int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count);
// Puts every partition marked for writing back to its old geometry,
// contents and FIS entry: the FIS Directory partition first, every step
// tried three times, each partition read back against its backup, going on
// past a partition that fails. A partition that no window of the patch
// reached, or that still reads back as its backup, is left as it is.
// Reports to the system log, the update log and the message file whether
// the old system was restored; -1 when not.
int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count);
// Writes the recovery record (after a complete backup). 0, or -1.
int UPDTWriteRecoveryRecord(const FIS_DIR_ENTRY *fisDir, int count);
// When the recovery record exists, an earlier run was cut after its backup:
// restores every partition that differs from its backup (the FIS Directory
// first) and removes the record. 0 (also when there was nothing to do), or
// -1 when partitions could not be restored (the record stays).
int UPDTRecoverInterruptedUpdate(void);
// Checks before the backup and the first erase: every image of the plan
// that the package's checksum file lists matches its line; a FIS Directory
// image is a FIS directory; the images can be made to fit. 0, or -1.
int UPDTCheckPackageImages(void);

// Copies a file onto an existing file or device from its first byte (the
// destination is neither created nor truncated). 0, or -1.
int UPDTCopyFile(const char *source, const char *destination, int64_t expected, int64_t chunk);
// Compares a file with the first bytes of another file or device. 0 when
// every byte of the image is equal, -1 on failure or difference.
int UPDTVerifyFile(const char *image, const char *other, int64_t expected, int64_t chunk);
