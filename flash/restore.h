// Putting the raw flash partitions back from their backup: the rollback of
// a failed patch, the repair of an update that was cut after its backup,
// and the checks of the package's images before anything is erased.
#pragma once

#include "flash/fis.h"

// Puts every partition marked for writing back to its old geometry,
// contents and FIS entry: the FIS Directory partition first, every step
// tried three times, each partition read back against its backup, going on
// past a partition that fails. A partition that no window of the patch
// reached, or that still reads back as its backup, is left as it is.
// Reports to the system log, the update log and the message file whether
// the old system was restored; -1 when not. *pfIncomplete (when given) is
// set to 1 when partitions could not be restored (the backup directory must
// then outlive the run), else 0.
int UPDTRollBack(const FIS_DIR_ENTRY *fisDir, int count, int *pfIncomplete = nullptr);
// When the journal has the raw flash's part, an earlier run was cut after
// its backup: restores every partition that differs from its backup (the
// FIS Directory first) and removes the part. 0 (also when there was nothing
// to do), or -1 when partitions could not be restored (the part stays).
int UPDTRecoverInterruptedUpdate(void);
// Checks before the backup and the first erase: every image of the plan
// that the package's checksum file lists matches its line; a FIS Directory
// image is a FIS directory; the images can be made to fit. 0, or -1.
int UPDTCheckPackageImages(void);

