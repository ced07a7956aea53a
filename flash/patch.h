// Raw-flash patching: the backup of the partitions and its record, and
// writing the plan's images. The backup's names and paths are core/backup.h's;
// the rollback and the repair are flash/restore.h.
#pragma once
#include <cstddef>
#include <cstdint>

#include "flash/fis.h"

// Work accounting of the progress bar, in work units: 5 per erased byte,
// 1 per image byte written, 1 per image byte compared.
extern uint64_t gFlashWorkTotal;  // expected for the whole patch
extern uint64_t gFlashWorkBase;   // erases finished so far in the run
// gFlashWorkDone, the work done so far, is flash/file_copy.h's.

// Whether UPDTDoPatch has set a partition's window over any byte of
// [base, base + size): only bytes under such a window can have been
// erased or written by it. With size 0, whether it set any window at all.
bool UPDTPatchReached(uint32_t base, uint32_t size);

// Copies every FIS partition into "b@ckup" of the update directory, each
// read back against its partition, then writes the raw flash's part of the
// journal. With fReportProgress, progress 'P' UPDT_PROGRESS_BACKUP_FIRST +
// UPDT_PROGRESS_BACKUP_STEP x i after partition i. 0, or -1 (logged, the
// backup directory removed, the reason in the message file).
int UPDTBackupOldPartition(const FIS_DIR_ENTRY *fisDir, int count, int fReportProgress);
// Writes every partition of gPatchInfo marked for writing: new geometry,
// erase, write, read-back (three attempts each) and FIS entry. The progress
// 'P' runs from progressFrom to UPDT_PROGRESS_DONE with the work done. 0, or
// -1 at the first partition that could not be written.
int UPDTDoPatch(const FIS_DIR_ENTRY *fisDir, int count, int progressFrom);
// Writes the raw flash's part of the update's journal (after a complete
// backup): the backup files and their directory synced first, then the
// part naming every partition. 0, or -1.
int UPDTWriteRecoveryRecord(const FIS_DIR_ENTRY *fisDir, int count);
