// The flash patch plan: tables, lookups, the plan built from the RedBoot FIS
// directory, and the lending of erase blocks between partitions.
#include "flash/patch_info.h"

#include <cinttypes>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include <mtd/mtd-user.h>

#include "checksum/checksum.h"
#include "flash/mtd.h"
#include "lib/olibc_log.h"
#include "core/run.h"

const PatchInfo gBootImagePatchTemplate[UPDT_BOOT_TEMPLATE_COUNT] = {
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 0},
};

const PatchInfo gRawFlashPatchTemplate[UPDT_RAW_TEMPLATE_COUNT] = {
    {"RedBoot", "RedBoot.msys", 0, 0, 0, 0, 0, 0, 1},
    {"zImage", "zImage", 0, 0, 0, 0, 0, 0, 1},
    {"rd.gz", "rd.bin", 0, 0, 0, 0, 0, 0, 1},
    {"vendor", "vendor", 0, 0, 0, 0, 0, 0, 1},
    {"RedBoot Config", "RedBoot Config", 0, 0, 0, 0, 0, 0, 1},
    {"FIS Directory", "FIS Directory", 0, 0, 0, 0, 0, 0, 1},
};

// clang-format off: one row a partition
const PartitionDevice gRawFlashDeviceMap[UPDT_RAW_TEMPLATE_COUNT + 1] = {
    {"RedBoot", "/dev/mtd0"},        {"zImage", "/dev/mtd1"},        {"rd.gz", "/dev/mtd2"}, {"vendor", "/dev/mtd3"},
    {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"}, {nullptr, nullptr},
};
// clang-format on

PatchInfo gPatchInfo[UPDT_PATCH_INFO_MAX];
int gPatchInfoCount;
PatchInfo gEmmcPatchInfo[UPDT_PATCH_INFO_MAX];
int gEmmcPatchInfoCount;
PartitionDevice gPartitionDeviceMap[UPDT_PARTITION_MAP_MAX];
const char *gszDevMtdPartition = "";
uint32_t gEraseBlockSize;

FisName UPDTFisEntryName(const FIS_DIR_ENTRY *entry)
{
    FisName n{};
    std::memcpy(n.text, entry->name, sizeof entry->name);
    n.text[sizeof entry->name] = '\0';
    return n;
}

namespace {

// Index of the first entry with this name, without a report.
int FindEntry(const char *name, const FIS_DIR_ENTRY *fisDir, int count)
{
    for (int i = 0; i < count; ++i) {
        if (strcasecmp(UPDTFisEntryName(&fisDir[i]).text, name) == 0) return i;
    }
    return -1;
}

struct FlashSpan {
    uint32_t redbootBase = 0;  // A0
    uint32_t fisBase = 0;      // A7
    uint32_t fisSize = 0;      // S7
};

FlashSpan ScanFlashSpan(const FIS_DIR_ENTRY *fisDir, int count)
{
    FlashSpan s;
    for (int i = 0; i < count; ++i) {
        const FisName n = UPDTFisEntryName(&fisDir[i]);
        if (strcasecmp(n.text, UPDT_FIS_DIRECTORY_NAME) == 0) {
            s.fisBase = fisDir[i].flashBase;
            s.fisSize = fisDir[i].size;
        } else if (strcasecmp(n.text, UPDT_REDBOOT_NAME) == 0) {
            s.redbootBase = fisDir[i].flashBase;
        }
    }
    return s;
}

int32_t Blocks(uint32_t bytes) { return static_cast<int32_t>(bytes / gEraseBlockSize); }

}  // namespace

const char *SzUPDTGetDeviceByName(const char *name)
{
    if (!name) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (int i = 0; i < UPDT_PARTITION_MAP_MAX && gPartitionDeviceMap[i].part; ++i) {
        if (strcasecmp(gPartitionDeviceMap[i].part, name) == 0) return gPartitionDeviceMap[i].device;
    }
    OLOG_RAW(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
    return nullptr;
}

int GetIdxByName(const char *name, const FIS_DIR_ENTRY *fisDir, int count)
{
    if (!name || !fisDir) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    const int idx = FindEntry(name, fisDir, count);
    if (idx < 0) OLOG_RAW(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, name);
    return idx;
}

bool IsFixedPartition(const char *name)
{
    if (!name) return false;
    return strcasecmp(name, "vendor") == 0 || strcasecmp(name, "RedBoot Config") == 0 ||
           strcasecmp(name, UPDT_FIS_DIRECTORY_NAME) == 0;
}

void FillPatchInfoFromFIS(PatchInfo *info, const FIS_DIR_ENTRY *entry)
{
    const uint32_t block = gEraseBlockSize;
    info->size = entry->size;
    info->datalen = static_cast<int32_t>(entry->dataLength);
    // A block size of 0 cannot come from a plan that got this far; keep the
    // arithmetic defined anyway.
    const uint32_t whole = block ? entry->size / block : 0;
    const uint32_t needed = block ? (entry->dataLength / block + (entry->dataLength % block ? 1 : 0)) : 0;
    info->balance = static_cast<int32_t>(whole - needed);
    info->nadjust = 0;
    info->fneedupdate = 0;
    info->start = entry->flashBase;
}

int UPDTCheckPlanGeometry(const FIS_DIR_ENTRY *fisDir, int count)
{
    if (!fisDir || count <= 0) return -1;
    const FlashSpan span = ScanFlashSpan(fisDir, count);
    const uint64_t chipStart = span.redbootBase;
    const uint64_t chipEnd = static_cast<uint64_t>(span.fisBase) + span.fisSize;

    struct Range {
        uint64_t start, end;
        bool written;
    };
    // Every entry at its planned geometry (the plan's record of that name,
    // if any) or at the geometry the directory gives it.
    auto rangeOf = [&](int i) {
        Range r{fisDir[i].flashBase, static_cast<uint64_t>(fisDir[i].flashBase) + fisDir[i].size, false};
        const FisName n = UPDTFisEntryName(&fisDir[i]);
        for (int k = 0; k < gPatchInfoCount && k < UPDT_PATCH_INFO_MAX; ++k) {
            const PatchInfo &p = gPatchInfo[k];
            if (!p.part || strcasecmp(p.part, n.text) != 0) continue;
            if (FindEntry(p.part, fisDir, count) != i) continue;  // a later duplicate keeps its own
            r = {p.start, static_cast<uint64_t>(p.start) + p.size, p.fneedupdate != 0};
            break;
        }
        return r;
    };

    for (int i = 0; i < count; ++i) {
        const Range a = rangeOf(i);
        const FisName an = UPDTFisEntryName(&fisDir[i]);
        if (a.end > UINT32_MAX + 1ull || (a.written && (a.start < chipStart || a.end > chipEnd))) {
            OLOG_RAW(LOG_ERR,
                     "%s(%d): partition [%s] 0x%08" PRIX64 " - 0x%08" PRIX64 " lies outside the flash 0x%08" PRIX64
                     " - 0x%08" PRIX64,
                     __func__, __LINE__, an.text, a.start, a.end, chipStart, chipEnd);
            return -1;
        }
        // A partition to be erased must start and end on erase-block
        // boundaries, or its erase takes a neighbour's bytes or fails after
        // the backup. A directory read in the wrong byte order shows here.
        if (a.written && gEraseBlockSize > 0 &&
            (a.start % gEraseBlockSize != 0 || (a.end - a.start) % gEraseBlockSize != 0)) {
            OLOG_RAW(LOG_ERR,
                     "%s(%d): partition [%s] 0x%08" PRIX64 " - 0x%08" PRIX64
                     " is not aligned to the erase block 0x%08X",
                     __func__, __LINE__, an.text, a.start, a.end, gEraseBlockSize);
            return -1;
        }
        for (int j = i + 1; j < count; ++j) {
            const Range b = rangeOf(j);
            if (a.start < b.end && b.start < a.end) {
                OLOG_RAW(LOG_ERR, "%s(%d): partitions [%s] and [%s] overlap", __func__, __LINE__, an.text,
                         UPDTFisEntryName(&fisDir[j]).text);
                return -1;
            }
        }
    }
    return 0;
}

int UPDTInitPatchInfo(FIS_DIR_ENTRY *fisDir, int count)
{
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    const char *device = SzUPDTGetDeviceByName(UPDT_FIS_DIRECTORY_NAME);
    struct mtd_info_user info;
    if (!device || ORVAMTDGetDeviceInfo(device, &info, sizeof info) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    return UPDTInitPatchInfoWithBlock(fisDir, count, info.erasesize);
}

int UPDTInitPatchInfoWithBlock(FIS_DIR_ENTRY *fisDir, int count, uint32_t eraseBlockSize)
{
    static constexpr const char *kName = "UPDTInitPatchInfo";
    if (!fisDir || count <= 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error ", kName, __LINE__);
        return -1;
    }
    gEraseBlockSize = eraseBlockSize;
    if (gEraseBlockSize == 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): gEraseBlockSize == 0", kName, __LINE__);
        return -1;
    }

    const FlashSpan span = ScanFlashSpan(fisDir, count);
    if (span.fisBase <= span.redbootBase || span.fisSize == 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): ulAddrMtd7 = %lx, ulAddrMtd0 = %lx, ulSizeMtd7 = %lx", kName, __LINE__,
                 static_cast<unsigned long>(span.fisBase), static_cast<unsigned long>(span.redbootBase),
                 static_cast<unsigned long>(span.fisSize));
        OLOG_RAW(LOG_ERR, "%s(%d): flashsize == 0", kName, __LINE__);
        return -1;
    }
    // A directory whose end lies beyond the 32-bit address space would make
    // the size wrap to a small number; such a flash does not exist.
    if (static_cast<uint64_t>(span.fisBase) + span.fisSize > UINT32_MAX + 1ull) {
        OLOG_RAW(LOG_ERR, "%s(%d): FIS directory 0x%08X + 0x%08X lies beyond the address space", kName, __LINE__,
                 span.fisBase, span.fisSize);
        return -1;
    }
    const uint32_t flashSize = span.fisBase + span.fisSize - span.redbootBase;
    if (flashSize == 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): flashsize == 0", kName, __LINE__);
        return -1;
    }
    OLOG_RAW(LOG_ERR, "flashsize = 0x%08X, eraseblock = 0x%08X", flashSize, gEraseBlockSize);

    if (gPatchInfoCount <= 0) return 0;

    uint64_t total = 0;
    for (int i = 0; i < gPatchInfoCount && i < UPDT_PATCH_INFO_MAX; ++i) {
        PatchInfo &p = gPatchInfo[i];
        const int idx = GetIdxByName(p.part, fisDir, count);
        if (idx < 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", kName, __LINE__, i, p.part ? p.part : "");
            return -1;
        }
        const FIS_DIR_ENTRY &entry = fisDir[idx];
        uint64_t nblock = 0;
        struct stat st;
        if (!p.file || stat(p.file, &st) != 0) {
            OLOG_RAW(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", kName, __LINE__,
                     p.file ? p.file : "");
            FillPatchInfoFromFIS(&p, &entry);
        } else {
            const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
            p.datalen = static_cast<int32_t>(static_cast<uint32_t>(fileSize));
            bool same = false;
            if (std::strcmp(p.file, UPDT_REDBOOT_IMAGE) == 0) {
                // The loader is never written without a line of the
                // package's checksum file that it matches.
                if (UPDTCompareMtdImage(p.file, static_cast<uint32_t>(p.datalen), 0) < 1) {
                    OLOG_RAW(LOG_ERR, "Skipping %s due to the checksum matches", p.file);
                    same = true;
                } else if (ORVABootCheckPackageImage(gszUpdateDir, p.file, 1) != 1) {
                    OLOG_RAW(LOG_ERR, "Skipping %s: no line of %s that it matches", p.file, ORVA_CHECKSUM_FILE);
                    same = true;
                }
                if (same) FillPatchInfoFromFIS(&p, &entry);
            }
            if (!same) {
                p.size = entry.size;
                nblock = fileSize / gEraseBlockSize + (fileSize % gEraseBlockSize ? 1 : 0);
                p.balance = static_cast<int32_t>(static_cast<int64_t>(Blocks(p.size)) - static_cast<int64_t>(nblock));
                if (nblock > static_cast<uint64_t>(INT32_MAX)) p.balance = INT32_MIN;
                p.nadjust = 0;
                p.fneedupdate = 1;
                p.start = entry.flashBase;
            }
        }
        OLOG_RAW(LOG_ERR,
                 "%s(%d): part=[%s] file=[%s] start=0x%08X size=0x%08X datalen=0x%08X nblock=%" PRIu64
                 " balance=%d fneedupdate=%d",
                 kName, __LINE__, p.part, p.file ? p.file : "", p.start, p.size, static_cast<uint32_t>(p.datalen),
                 nblock, p.balance, p.fneedupdate);
        total += nblock;
    }

    if (total > flashSize / gEraseBlockSize) {
        OLOG_RAW(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", kName, __LINE__,
                 total > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(total));
        return -1;
    }
    // Partitions that overlap or lie beyond the flash would have a write
    // land on a neighbour: refuse them before anything is touched.
    if (UPDTCheckPlanGeometry(fisDir, count) != 0) return -1;
    return 0;
}

int ErrUPDTAdjustPartitionSize(PatchInfo *info, int count)
{
    if (!info || count <= 0) return 0;
    if (count > UPDT_PATCH_INFO_MAX) count = UPDT_PATCH_INFO_MAX;

    // Lending: each image that does not fit takes blocks, one at a time, from
    // the movable partition with the most to spare (the first on a tie).
    for (int i = 0; i < count; ++i) {
        PatchInfo &cur = info[i];
        // A fixed partition cannot grow: the blocks it borrowed would be
        // taken from a neighbour without its own size ever changing.
        if (cur.balance < 0 && IsFixedPartition(cur.part)) {
            OLOG_RAW(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
            return -1;
        }
        while (cur.balance < 0) {
            int lender = -1;
            for (int j = 0; j < count; ++j) {
                if (j == i || !info[j].part || IsFixedPartition(info[j].part)) continue;
                if (lender < 0 || info[j].balance > info[lender].balance) lender = j;
            }
            if (lender < 0 || info[lender].balance <= 0) {
                OLOG_RAW(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --info[lender].balance;
            --info[lender].nadjust;
            ++cur.balance;
            ++cur.nadjust;
        }
    }

    // Re-layout: movable partitions lie next to each other in plan order, so
    // each one moves by the blocks its predecessors gained.
    int32_t shift = 0;
    for (int i = 0; i < count; ++i) {
        PatchInfo &p = info[i];
        if (IsFixedPartition(p.part)) continue;
        if (shift == 0 && p.nadjust == 0) continue;
        p.fneedupdate = 1;
        p.start += static_cast<uint32_t>(shift) * gEraseBlockSize;
        p.size += static_cast<uint32_t>(p.nadjust) * gEraseBlockSize;
        shift += p.nadjust;
    }
    return 0;
}
