// Raw NAND partitions (see nand.h).
#include "flash/nand.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "core/command_line.h"
#include "lib/olibc.h"
#include "lib/olibc_log.h"

const PartitionDevice gNandDeviceMap[ORVA_NAND_DEVICE_MAP_ROWS] = {
    {"zImage", "/dev/mtd3"},
    {"rd.gz", "/dev/mtd4"},
    {"vendor", "/dev/mtd5"},
    {nullptr, nullptr},
};

namespace {

constexpr size_t kCommandSize = 1024;

// Command lines of the tools: an argument the shell would not take
// literally is quoted; a line that does not fit is refused, never cut. A
// command is done when it exits with status 0 (UPDTShellStatus): one killed
// by a signal did not finish its work.
using CommandLine = UPDTCommandLine<kCommandSize>;

// The raw partitions this run has asked the tools to erase or write (the
// restores' own requests too): a partition not among them still holds what
// it held when the run started.
constexpr int kChangedRows = 8;
constexpr size_t kDeviceSize = 32;
char gChanged[kChangedRows][kDeviceSize];
bool gChangedOverflow;

void NoteChanged(const char *device)
{
    for (auto &row : gChanged) {
        if (std::strcmp(row, device) == 0) return;
        if (!row[0]) {
            // A name that does not fit cannot be told apart: every device
            // then counts as changed.
            if (!OLIBCStrFormat(row, sizeof row, "%s", device)) {
                row[0] = '\0';
                gChangedOverflow = true;
            }
            return;
        }
    }
    gChangedOverflow = true;
}

// UPDTNandOpen of a device that must be named: -1 (logged) when it is not.
int OpenGiven(const char *device, UniqueFd *fd, UPDTNandInfo *info)
{
    if (!device || !*device) {
        OLOG(LOG_ERR, "%s:%d Bad parameter");
        return -1;
    }
    return UPDTNandOpen(device, fd, info);
}

// Opens the device and calls visit(bytes, n) with each good block in the
// walk's order until it returns false. 1 when every block was visited, 0
// when visit stopped, -1 when the device cannot be read (logged).
template <typename Visit>
int ReadGoodBlocks(const char *device, Visit visit)
{
    UniqueFd mtd;
    UPDTNandInfo info;
    if (UPDTNandOpen(device, &mtd, &info) != 0) return -1;
    std::vector<char> block(info.eraseSize);
    for (int64_t b = UPDTNandNextGoodBlock(&info, mtd.get(), 0); b < info.blocks;
         b = UPDTNandNextGoodBlock(&info, mtd.get(), static_cast<uint32_t>(b) + 1)) {
        if (b < 0 || UPDTNandReadBlock(&info, mtd.get(), static_cast<uint32_t>(b), block.data()) != 0) return -1;
        if (!visit(block.data(), block.size())) return 0;
    }
    return 1;
}

// Compares the device's good blocks with the file: its bytes, then (whole)
// erased bytes to the device's end. 1 same, 0 not, -1 unreadable (logged).
int NandHolds(const char *device, const char *file, bool whole)
{
    if (!device || !*device || !file || !*file) {
        OLOG(LOG_ERR, "%s:%d Bad parameters");
        return -1;
    }
    UniqueFd image(open(file, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st;
    if (!image || fstat(image.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        OLOG(LOG_ERR, "%s:%d Fail to open [%s], errno=%m.", file);
        return -1;
    }
    uint64_t left = static_cast<uint64_t>(st.st_size);
    std::vector<char> inFile;
    bool readFailed = false;
    const int rc = ReadGoodBlocks(device, [&](const char *bytes, size_t size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, size));
        if (n > 0) {
            inFile.resize(n);
            if (OLIBCFdReadFull(image.get(), inFile.data(), n) != static_cast<ssize_t>(n)) {
                readFailed = true;
                return false;
            }
            if (std::memcmp(bytes, inFile.data(), n) != 0) return false;
            left -= n;
        }
        if (!whole) return left > 0;
        for (size_t k = n; k < size; ++k)
            if (bytes[k] != '\xFF') return false;
        return true;
    });
    if (readFailed) {
        OLOG(LOG_ERR, "%s:%d Fail to read [%s], errno=%m.", file);
        return -1;
    }
    if (rc < 0) return -1;
    // Stopped early without a difference: only when the file is done.
    if (rc == 0) return !whole && left == 0 ? 1 : 0;
    return left == 0 ? 1 : 0;  // the image is longer than the good blocks
}

// Writes at most limit bytes of the device's good blocks into file (made or
// emptied); trimErased: the erased bytes at their end left out. 0, or -1
// (logged).
int SaveGoodBytes(const char *device, const char *file, uint64_t limit, bool trimErased)
{
    if (!device || !*device || !file || !*file) {
        OLOG(LOG_ERR, "%s:%d Bad parameters");
        return -1;
    }
    UniqueFd out(open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) {
        OLOG(LOG_ERR, "%s:%d Fail to open [%s], errno=%m.", file);
        return -1;
    }
    uint64_t written = 0, end = 0;  // end: just after the last byte that is not erased
    bool writeFailed = false;
    const int rc = limit == 0 ? 1 : ReadGoodBlocks(device, [&](const char *bytes, size_t size) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(limit - written, size));
        if (!OLIBCFdWriteAll(out.get(), bytes, n)) {
            writeFailed = true;
            return false;
        }
        for (size_t k = n; k > 0; --k) {
            if (bytes[k - 1] != '\xFF') {
                end = written + k;
                break;
            }
        }
        written += n;
        return written < limit;
    });
    const bool complete = rc == 1 || (rc == 0 && !writeFailed && written == limit);
    if (!complete || (trimErased && ftruncate(out.get(), static_cast<off_t>(end)) != 0) || out.reset() != 0) {
        if (complete || writeFailed) OLOG(LOG_ERR, "%s:%d Fail to write [%s], errno=%m.", file);
        return -1;
    }
    return 0;
}

}  // namespace

int SzUPDTGetNandDeviceByName(const char *part, const char **device)
{
    if (device) *device = nullptr;
    if (!part || !device) {
        OLOG(LOG_ERR, "%s:%d Bad parameters");
        return -1;
    }
    for (const PartitionDevice *row = gNandDeviceMap; row->part; ++row) {
        if (std::strcmp(row->part, part) == 0) {
            *device = row->device;
            break;
        }
    }
    return 0;
}

int UPDTNandOpen(const char *device, UniqueFd *fd, UPDTNandInfo *info)
{
    *info = UPDTNandInfo{};
    info->device = device;
    fd->reset(open(device, O_RDONLY | O_CLOEXEC));
    struct mtd_info_user mtd;
    std::memset(&mtd, 0, sizeof mtd);
    if (!*fd || ioctl(fd->get(), MEMGETINFO, &mtd) != 0) {
        OLOG(LOG_ERR, "%s:%d Fail to get the geometry of MTD [%s], errno=%m.", device);
        fd->reset();
        return -1;
    }
    if (mtd.erasesize == 0) {
        OLOG(LOG_ERR, "%s:%d MTD [%s] reports no erase block size", device);
        fd->reset();
        return -1;
    }
    info->size = mtd.size;
    info->eraseSize = mtd.erasesize;
    info->pageSize = mtd.writesize ? mtd.writesize : 1;
    info->blocks = mtd.size / mtd.erasesize;
    // Only NAND flash has bad blocks.
    info->badBlocks = mtd.type == MTD_NANDFLASH || mtd.type == MTD_MLCNANDFLASH;
    return 0;
}

int UPDTNandIsBad(const UPDTNandInfo *info, int fd, uint32_t block)
{
    if (!info->badBlocks) return 0;
    const uint64_t at = uint64_t{block} * info->eraseSize;
    loff_t offset = static_cast<loff_t>(at);
    const int rc = ioctl(fd, MEMGETBADBLOCK, &offset);
    if (rc < 0) {
        OLOG(LOG_ERR, "%s:%d Fail to ask MTD [%s] whether the block at 0x%" PRIx64 " is bad, errno=%m.", info->device,
             at);
        return -1;
    }
    return rc > 0 ? 1 : 0;
}

int64_t UPDTNandNextGoodBlock(const UPDTNandInfo *info, int fd, uint32_t from)
{
    for (uint32_t b = from; b < info->blocks; ++b) {
        const int bad = UPDTNandIsBad(info, fd, b);
        if (bad < 0) return -1;
        if (bad == 0) return b;
    }
    return info->blocks;
}

int UPDTNandReadBlock(const UPDTNandInfo *info, int fd, uint32_t block, char *buffer)
{
    const uint64_t at = uint64_t{block} * info->eraseSize;
    if (pread(fd, buffer, info->eraseSize, static_cast<off_t>(at)) != static_cast<ssize_t>(info->eraseSize)) {
        OLOG(LOG_ERR, "%s:%d Fail to read MTD [%s] at 0x%" PRIx64 ", errno=%m.", info->device, at);
        return -1;
    }
    return 0;
}

int UPDTNandChangedByThisRun(const char *device)
{
    if (!device || !*device || gChangedOverflow) return 1;
    for (const auto &row : gChanged)
        if (std::strcmp(row, device) == 0) return 1;
    return 0;
}

int UPDTFlashErase(const char *device)
{
    if (!device || !*device) {
        OLOG(LOG_ERR, "%s:%d Bad parameter");
        return -1;
    }
    NoteChanged(device);
    CommandLine command;
    command.text(ORVA_NAND_ERASE_TOOL " ").word(device).text(" 0 0");
    if (UPDTShellStatus(command) != 0) {
        OLOG_RAW(LOG_ERR, "Fail to do command [%s]", command.c_str());
        return -1;
    }
    return 0;
}

int UPDTNandWrite(const char *device, const char *imageFile)
{
    if (!device || !*device || !imageFile || !*imageFile) {
        OLOG(LOG_ERR, "%s:%d Bad parameters");
        return -1;
    }
    NoteChanged(device);
    CommandLine command;
    command.text(ORVA_NAND_WRITE_TOOL " -p ").word(device).text(" ").word(imageFile);
    if (UPDTShellStatus(command) != 0) {
        OLOG(LOG_ERR, "%s:%d Failed do command [%s]", command.c_str());
        return -1;
    }
    return 0;
}

int UPDTNandHoldsFile(const char *device, const char *file) { return NandHolds(device, file, false); }

int UPDTNandHoldsContents(const char *device, const char *file) { return NandHolds(device, file, true); }

int UPDTNandRangeHasBadBlock(const char *device, uint64_t length)
{
    UniqueFd mtd;
    UPDTNandInfo info;
    if (OpenGiven(device, &mtd, &info) != 0) return -1;
    const uint64_t covered = (length + info.eraseSize - 1) / info.eraseSize;
    const uint32_t blocks = static_cast<uint32_t>(std::min<uint64_t>(covered, info.blocks));
    // The first good block at or after each one must be that block itself.
    for (uint32_t b = 0; b < blocks; ++b) {
        const int64_t good = UPDTNandNextGoodBlock(&info, mtd.get(), b);
        if (good < 0) return -1;
        if (good != b) return 1;
    }
    return 0;
}

int UPDTNandCopyGoodBytes(const char *device, const char *file, uint64_t length)
{
    return SaveGoodBytes(device, file, length, false);
}

int UPDTNandSaveContents(const char *device, const char *file) { return SaveGoodBytes(device, file, UINT64_MAX, true); }

int UPDTNandImageFits(const char *device, uint64_t imageSize)
{
    UniqueFd mtd;
    UPDTNandInfo info;
    if (OpenGiven(device, &mtd, &info) != 0) return -1;
    uint32_t good = 0;
    for (int64_t b = UPDTNandNextGoodBlock(&info, mtd.get(), 0); b < info.blocks;
         b = UPDTNandNextGoodBlock(&info, mtd.get(), static_cast<uint32_t>(b) + 1)) {
        if (b < 0) return -1;
        ++good;
    }
    const uint64_t goodBytes = uint64_t{good} * info.eraseSize;
    const uint32_t bad = info.blocks - good;
    // The write tool pads the last page.
    const uint64_t needed = (imageSize + info.pageSize - 1) / info.pageSize * info.pageSize;
    if (needed > goodBytes) {
        OLOG(LOG_ERR,
             "%s:%d An image of %" PRIu64 " bytes does not fit MTD [%s]: %" PRIu64 " bytes in good blocks (%" PRIu32
             " bad)",
             imageSize, device, goodBytes, bad);
        return 0;
    }
    return 1;
}
