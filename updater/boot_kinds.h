// The kinds of boot device as one table: how each is recognised, how its
// image tables are set up, its flash sequence and its rollback.
//
// To add a kind, fill its row in gBootKinds (boot_kinds.cpp): rows are tried
// in order, and the first whose recognise says yes is the device's kind.
#pragma once
#include "flash/fis.h"
#include "updater/flash_stage.h"

typedef struct UPDT_BOOT_KIND_ROW {
    int kind;  // UPDT_BOOT_KIND
    const char *name;
    // 1 when the device boots this way (fUsbBoot: the device boots from USB).
    int (*recognise)(int fUsbBoot);
    // Installs the kind's image tables into tables just cleared.
    void (*setUpTables)(void);
    // The kind's flash sequence; outcomes as for UPDTFlashUpdate.
    int (*sequence)(int fNoChecksum, UPDT_FLASH_RESULT *result);
    // Undoes the sequence; 1 when the run must end at once, else 0.
    // *pfRawIncomplete: 1 when raw flash partitions could not be restored.
    int (*rollback)(FIS_DIR_ENTRY *fisDir, int fisCount, int *pfRawIncomplete);
} UPDT_BOOT_KIND_ROW;

extern const UPDT_BOOT_KIND_ROW gBootKinds[];
extern const int gBootKindCount;

// The row of kind, or null.
const UPDT_BOOT_KIND_ROW *UPDTBootKindRow(int kind);
// The row of the first kind the device is recognised as (never null: the
// raw flash is recognised always).
const UPDT_BOOT_KIND_ROW *UPDTRecogniseBootKind(int fUsbBoot);
// Clears every image table, then sets up those of kind. Every run starts
// from the templates; nothing of an earlier plan stays.
void UPDTSetUpTables(int kind);
