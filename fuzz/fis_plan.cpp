// The RedBoot FIS directory as read from its partition, and the flash patch
// plan built from it: image sizes against partitions, the lending of erase
// blocks when an image does not fit, and the layout check that follows.
//
// Input: a flags byte, the erase block size (32 bits, little-endian), six
// image sizes (32 bits each, 0xFFFFFFFF: no such file), then the content of
// the FIS Directory partition. Flags: bit 0 the directory's words are
// byte-swapped after reading (a directory of the other byte order); bit 1
// the three-image plan of the boot-file devices instead of the six raw-flash
// partitions; bit 2 the update carries "RedBoot.msys" (compared with the
// missing "/dev/mtd0"); bit 3 the copying read gets one byte too few; bit 4
// the image sizes are counted in units of 256 bytes.
#include <byteswap.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "flash/mtd.h"
#include "flash/patch_info.h"
#include "fuzz_support.h"

namespace {

const std::string kDir = "/tmp/plan";
const std::string kFis = "/tmp/fis-directory";
constexpr size_t kHeader = 1 + 4 + 6 * 4;

uint32_t Word(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

void Swap(FIS_DIR_ENTRY *e)
{
    e->flashBase = bswap_32(e->flashBase);
    e->memBase = bswap_32(e->memBase);
    e->size = bswap_32(e->size);
    e->entryPoint = bswap_32(e->entryPoint);
    e->dataLength = bswap_32(e->dataLength);
}

struct Free {
    void operator()(void *p) const { std::free(p); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::PrivateSystem();
    fuzz::MakeDirs(kDir);
    // The plan looks for the images in the working directory, as the driver
    // runs it from the update directory.
    if (chdir(kDir.c_str()) != 0) fuzz::Fail("chdir", kDir);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < kHeader) return 0;
    const uint8_t flags = data[0];
    const uint32_t eraseBlock = Word(data + 1);
    FUZZ_CHECK(fuzz::WriteFile(kFis, std::string_view(reinterpret_cast<const char *>(data) + kHeader, size - kHeader)),
               kFis);

    const bool raw = !(flags & 2);
    const PatchInfo *tmpl = raw ? gRawFlashPatchTemplate : gBootImagePatchTemplate;
    const int records = raw ? UPDT_RAW_TEMPLATE_COUNT : UPDT_BOOT_TEMPLATE_COUNT;
    for (int i = 0; i < UPDT_RAW_TEMPLATE_COUNT; ++i) {
        const char *file = gRawFlashPatchTemplate[i].file;
        unlink(file);
        unlink(gBootImagePatchTemplate[i % UPDT_BOOT_TEMPLATE_COUNT].file);
    }
    for (int i = 0; i < records; ++i) {
        const uint32_t given = Word(data + 5 + 4 * i);
        if (given == 0xFFFFFFFFu) continue;
        if (std::strcmp(tmpl[i].file, UPDT_REDBOOT_IMAGE) == 0 && !(flags & 4)) continue;
        const off_t length = static_cast<off_t>(given) << ((flags & 16) ? 8 : 0);
        const int fd = open(tmpl[i].file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        FUZZ_CHECK(fd >= 0 && ftruncate(fd, length) == 0, tmpl[i].file);
        close(fd);
    }

    // The directory as the flash stage reads it: count, then copy.
    int32_t used = -1;
    const int counted = ORVAMTDGetPartitionInfo(kFis.c_str(), nullptr, 0, &used);
    if (counted < 0) return 0;
    FUZZ_CHECK(used == counted * 256, std::to_string(used));
    std::unique_ptr<FIS_DIR_ENTRY, Free> fis(
        static_cast<FIS_DIR_ENTRY *>(std::calloc(static_cast<size_t>(counted) + 1, sizeof(FIS_DIR_ENTRY))));
    FUZZ_CHECK(fis != nullptr, "calloc");
    const int32_t cb = (flags & 8) ? used - 1 : used;
    int32_t used2 = -1;
    const int count = cb > 0 ? ORVAMTDGetPartitionInfo(kFis.c_str(), fis.get(), cb, &used2) : 0;
    if (flags & 8) {
        FUZZ_CHECK(count <= 0, "a short buffer was accepted");
        if (count < 0) return 0;
    } else {
        FUZZ_CHECK(count == counted, std::to_string(count) + " of " + std::to_string(counted));
    }
    if (flags & 1)
        for (int i = 0; i < count; ++i) Swap(&fis.get()[i]);

    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    std::memcpy(gPatchInfo, tmpl, sizeof(PatchInfo) * static_cast<size_t>(records));
    gPatchInfoCount = records;
    if (UPDTInitPatchInfoWithBlock(fis.get(), count, eraseBlock) != 0) return 0;

    // As the patch step does: lend blocks where an image does not fit, then
    // check the new layout before anything would be erased.
    bool resize = false;
    for (int i = 0; i < records; ++i) resize = resize || gPatchInfo[i].balance < 0;
    if (resize) {
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, records) != 0) return 0;
        int64_t moved = 0;
        for (int i = 0; i < records; ++i) {
            FUZZ_CHECK(gPatchInfo[i].balance >= 0, gPatchInfo[i].part);
            moved += gPatchInfo[i].nadjust;
            if (IsFixedPartition(gPatchInfo[i].part)) FUZZ_CHECK(gPatchInfo[i].nadjust == 0, gPatchInfo[i].part);
        }
        FUZZ_CHECK(moved == 0, "blocks made or lost: " + std::to_string(moved));
    }
    (void)UPDTCheckPlanGeometry(fis.get(), count);
    return 0;
}
