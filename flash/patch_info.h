// The flash patch plan: which image goes to which partition, where that
// partition lies in flash, and whether it is to be written.
#pragma once
#include <cstdint>

#include "flash/fis.h"

// One image of a plan.
typedef struct PatchInfo {
    const char *part;     // partition name in the FIS directory (any letter case)
    const char *file;     // image file inside the update directory
    uint32_t start;       // flash base address of the partition
    int32_t datalen;      // bytes of image data to write, or held now
    uint32_t size;        // partition length in bytes
    int32_t balance;      // whole erase blocks of the partition minus those the data needs
    int32_t nadjust;      // erase blocks gained (+) or given away (-) by the adjustment
    int32_t fneedupdate;  // 1: erase and write the partition
    int32_t frequired;    // 1: the image must be in the update package
} PatchInfo;

// One row of the partition-to-device map; the row with no name ends it.
typedef struct PartitionDevice {
    const char *part;
    const char *device;
} PartitionDevice;

constexpr int UPDT_PATCH_INFO_MAX = 16;
constexpr int UPDT_PARTITION_MAP_MAX = 8;  // rows, the closing empty row included

// Templates copied into the tables by the flash stage.
constexpr int UPDT_BOOT_TEMPLATE_COUNT = 3;
constexpr int UPDT_RAW_TEMPLATE_COUNT = 6;
extern const PatchInfo gBootImagePatchTemplate[UPDT_BOOT_TEMPLATE_COUNT];  // zImage, rd.gz, vendor
extern const PatchInfo gRawFlashPatchTemplate[UPDT_RAW_TEMPLATE_COUNT];    // RedBoot ... FIS Directory
extern const PartitionDevice gRawFlashDeviceMap[UPDT_RAW_TEMPLATE_COUNT + 1];

// The tables of the flash stage (process-wide; set at the start of the stage).
extern PatchInfo gPatchInfo[UPDT_PATCH_INFO_MAX];
extern int gPatchInfoCount;
extern PatchInfo gEmmcPatchInfo[UPDT_PATCH_INFO_MAX];
extern int gEmmcPatchInfoCount;
extern PartitionDevice gPartitionDeviceMap[UPDT_PARTITION_MAP_MAX];
// Device holding the FIS directory ("/dev/mtd5" on raw flash); "" when none.
extern const char *gszDevMtdPartition;
// Erase block size of the FIS Directory partition's device.
extern uint32_t gEraseBlockSize;

#define UPDT_FIS_DIRECTORY_NAME "FIS Directory"
#define UPDT_REDBOOT_NAME "RedBoot"
#define UPDT_REDBOOT_IMAGE "RedBoot.msys"

// Builds the plan from the FIS directory copy: 0, or -1 on any failure.
int UPDTInitPatchInfo(FIS_DIR_ENTRY *fisDir, int count);
// The plan from step "erase block known" on: everything UPDTInitPatchInfo
// does after it has asked the FIS Directory's device for its erase block.
int UPDTInitPatchInfoWithBlock(FIS_DIR_ENTRY *fisDir, int count, uint32_t eraseBlockSize);
// Lends erase blocks to images that do not fit and moves the partitions
// after them: 0, or -1 when some image cannot be made to fit.
int ErrUPDTAdjustPartitionSize(PatchInfo *info, int count);
// Device path of a partition from gPartitionDeviceMap, or null.
const char *SzUPDTGetDeviceByName(const char *name);
// Index of the first FIS entry with this name (any letter case), or -1.
int GetIdxByName(const char *name, const FIS_DIR_ENTRY *fisDir, int count);
// Describes the partition in its present state, not to be written.
void FillPatchInfoFromFIS(PatchInfo *info, const FIS_DIR_ENTRY *entry);
// Fixed partitions never move, never change size and never lend blocks.
bool IsFixedPartition(const char *name);

// Sanity of a layout before anything is erased: every FIS partition lies
// inside the flash from the start of RedBoot to the end of the FIS
// directory, and no two overlap. Partitions of the plan are taken at their
// planned geometry, the others at the FIS directory's. 0, or -1 (logged).
int UPDTCheckPlanGeometry(const FIS_DIR_ENTRY *fisDir, int count);

// The name of a FIS entry as a terminated string (the field may use all 16
// bytes without a terminator).
struct FisName {
    char text[sizeof(FIS_DIR_ENTRY::name) + 1];
};
FisName UPDTFisEntryName(const FIS_DIR_ENTRY *entry);
