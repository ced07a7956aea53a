// Raw-flash patching: backup of the partitions, writing the plan's images,
// rollback; and the chunked file copy and comparison that reach flash.
#pragma once
#include <cstdint>

#include "flash/fis.h"

// Work accounting of the progress bar, in work units: 5 per erased byte,
// 1 per image byte written, 1 per image byte compared.
extern uint64_t gFlashWorkTotal;  // expected for the whole patch
extern uint64_t gFlashWorkBase;   // erases finished so far in the run
extern uint64_t gFlashWorkDone;   // done so far

#define UPDT_BACKUP_DIR "b@ckup"

// Copies every FIS partition into "b@ckup" of the update directory.
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count);
// Writes every partition of gPatchInfo marked for writing.
int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count);
// Puts every partition marked for writing back to its old geometry,
// contents and FIS entry.
int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count);

// Copies a file onto an existing file or device from its first byte (the
// destination is neither created nor truncated). 0, or -1.
int UPDTCopyFile(const char *source, const char *destination, int64_t expected, int64_t chunk);
// Compares a file with the first bytes of another file or device. 0 when
// every byte of the image is equal, -1 on failure or difference.
int UPDTVerifyFile(const char *image, const char *other, int64_t expected, int64_t chunk);
