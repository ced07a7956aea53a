// The table of the kinds of boot device.
#include "updater/boot_kinds.h"

#include <cstring>
#include <string>

#include "boot/boot_image.h"
#include "core/report.h"
#include "core/run.h"
#include "flash/restore.h"
#include "flash/patch_info.h"
#include "lib/olibc_log.h"

namespace {

constexpr const char kFisDevice[] = "/dev/mtd5";

// ------------------------------------------------------------ recognising
int IsUsbBoot(int fUsbBoot) { return fUsbBoot ? 1 : 0; }
int IsUbi(int) { return gfSupportUbifs ? 1 : 0; }
int IsEmmc(int) { return gfSupportEmmc ? 1 : 0; }
int Always(int) { return 1; }

// ------------------------------------------------------- image table set-up
void InstallRawFlashTables()
{
    gszDevMtdPartition = kFisDevice;
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    std::memcpy(gPatchInfo, gRawFlashPatchTemplate, sizeof gRawFlashPatchTemplate);
    gPatchInfoCount = UPDT_RAW_TEMPLATE_COUNT;
    std::memset(gPartitionDeviceMap, 0, sizeof gPartitionDeviceMap);
    std::memcpy(gPartitionDeviceMap, gRawFlashDeviceMap, sizeof gRawFlashDeviceMap);
    OLOG(LOG_ERR, "%s:%d This is junior, gszDevMtdPartition=[%s]", gszDevMtdPartition);
}

void InstallBootImageTable(PatchInfo *table, int *count)
{
    std::memset(table, 0, sizeof(PatchInfo) * UPDT_PATCH_INFO_MAX);
    std::memcpy(table, gBootImagePatchTemplate, sizeof gBootImagePatchTemplate);
    *count = UPDT_BOOT_TEMPLATE_COUNT;
}

void SetUpBootFileTables()
{
    InstallBootImageTable(gPatchInfo, &gPatchInfoCount);
    OLOG(LOG_ERR, "%s:%d The OrvaBoot partitions exist.");
}

void SetUpEmmcTables()
{
    InstallBootImageTable(gEmmcPatchInfo, &gEmmcPatchInfoCount);
    OLOG(LOG_ERR, "%s:%d The Emmc exist.");
    InstallRawFlashTables();
}

// -------------------------------------------------------------- sequences
int RawFlashSequence(int, UPDT_FLASH_RESULT *result) { return UPDTFlashRawMtd(0, result); }

// -------------------------------------------------------------- rollbacks
int RawFlashRollback(FIS_DIR_ENTRY *fisDir, int fisCount, int *pfRawIncomplete)
{
    if (UPDTRollBack(fisDir, fisCount, pfRawIncomplete) < 0) OLOG(LOG_ERR, "%s:%d UPDTRollBack() fail");
    return 0;
}

// The images first; then the raw flash, which on a USB-boot device has no
// FIS directory copy and refuses it.
int UsbBootRollback(FIS_DIR_ENTRY *fisDir, int fisCount, int *pfRawIncomplete)
{
    UPDTFlashRollbackUsbBoot();
    return RawFlashRollback(fisDir, fisCount, pfRawIncomplete);
}

int UbiRollback(FIS_DIR_ENTRY *, int, int *) { return UPDTFlashRollbackUbi() ? 0 : 1; }

// The boot partition, then the raw flash, which reports its own outcome
// when it ran; the user is told the truth about both.
int EmmcRollback(FIS_DIR_ENTRY *fisDir, int fisCount, int *pfRawIncomplete)
{
    char failed[512];
    const int files = UPDTFlashRollbackEmmc(failed, sizeof failed);
    RawFlashRollback(fisDir, fisCount, pfRawIncomplete);
    if (gfGroupUpdate) return 0;
    const bool rawReported = fisDir && fisCount > 0;
    if (files != 0) {
        std::string names = failed;
        if (*pfRawIncomplete) names += " [raw flash]";
        UPDTReportRestore("UPDTFlashRollbackEmmc", names.c_str(), 1);
    } else if (!rawReported) {
        UPDTReportRestore("UPDTFlashRollbackEmmc", "", 1);
    }
    return 0;
}

}  // namespace

// A device that boots from USB and also supports UBI takes the USB boot
// sequence, so the USB row comes first; the raw flash is the rest.
const UPDT_BOOT_KIND_ROW gBootKinds[] = {
    {UPDT_BOOT_USB, "USB boot", IsUsbBoot, SetUpBootFileTables, UPDTFlashUsbBoot, UsbBootRollback},
    {UPDT_BOOT_UBI, "UBI volume", IsUbi, SetUpBootFileTables, UPDTFlashUbiVolume, UbiRollback},
    {UPDT_BOOT_EMMC, "eMMC", IsEmmc, SetUpEmmcTables, UPDTFlashEmmc, EmmcRollback},
    {UPDT_BOOT_RAW_FLASH, "raw flash", Always, InstallRawFlashTables, RawFlashSequence, RawFlashRollback},
};
const int gBootKindCount = sizeof gBootKinds / sizeof gBootKinds[0];

const UPDT_BOOT_KIND_ROW *UPDTBootKindRow(int kind)
{
    for (const UPDT_BOOT_KIND_ROW &row : gBootKinds) {
        if (row.kind == kind) return &row;
    }
    return nullptr;
}

const UPDT_BOOT_KIND_ROW *UPDTRecogniseBootKind(int fUsbBoot)
{
    for (const UPDT_BOOT_KIND_ROW &row : gBootKinds) {
        if (row.recognise(fUsbBoot)) return &row;
    }
    return &gBootKinds[gBootKindCount - 1];
}

void UPDTSetUpTables(int kind)
{
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    gPatchInfoCount = 0;
    std::memset(gEmmcPatchInfo, 0, sizeof gEmmcPatchInfo);
    gEmmcPatchInfoCount = 0;
    std::memset(gPartitionDeviceMap, 0, sizeof gPartitionDeviceMap);
    gszDevMtdPartition = "";
    const UPDT_BOOT_KIND_ROW *row = UPDTBootKindRow(kind);
    if (row) row->setUpTables();
}
