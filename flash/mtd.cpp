// MTD device access (see mtd.h).
#include "flash/mtd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

namespace {

// Size of one FIS directory record; a read of any other length fails the directory walk.
constexpr int32_t kFisRecordSize = 256;

// O_CLOEXEC is added to every open so the descriptor is not inherited across exec; UniqueFd closes
// it on each return path.
UniqueFd OpenDevice(const char *szDevice, int flags) { return UniqueFd(open(szDevice, flags | O_CLOEXEC)); }

}  // namespace

int ORVAMTDGetDeviceInfo(const char *szDevice, void *pBuffer, int32_t cbBuffer)
{
    static const char kName[] = "ORVAMTDGetDeviceInfo";
    // The buffer must hold a whole mtd_info_user, since MEMGETINFO writes that many bytes into it.
    if (!szDevice || !pBuffer || cbBuffer < (int32_t)sizeof(struct mtd_info_user)) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    // The whole buffer is cleared first, so bytes past the mtd_info_user read as zero, and a
    // failed request leaves zeros instead of old contents.
    memset(pBuffer, 0, (size_t)cbBuffer);
    UniqueFd fd = OpenDevice(szDevice, O_RDONLY);
    if (!fd) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kName, __LINE__, errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMGETINFO, pBuffer) == -1) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", kName, __LINE__, errno);
        return -1;
    }
    return 0;
}

int ORVAMTDGetPartitionInfo(const char *szDevice, FIS_DIR_ENTRY *pBuffer, int32_t cbBuffer, int32_t *pcbUsed)
{
    static const char kName[] = "ORVAMTDGetPartitionInfo";
    // Exactly two modes are allowed: counting, with no buffer and cbBuffer 0, or copying, with a
    // buffer and a positive cbBuffer; any other mix is a parameter error.
    if (!szDevice || !pcbUsed || (!pBuffer && cbBuffer != 0) || (pBuffer && cbBuffer <= 0)) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    UniqueFd fd = OpenDevice(szDevice, O_RDONLY);
    if (!fd) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", kName, __LINE__, errno);
        return -1;
    }
    FIS_DIR_ENTRY record;
    int32_t count = 0;
    for (;;) {
        // The record and errno are reset before each read, so a short read logs a fresh errno and
        // leaves no bytes from the previous record.
        memset(&record, 0, sizeof(record));
        errno = 0;
        ssize_t got = read(fd.get(), &record, sizeof(record));
        // A short read, including a device that ends before any erased record, fails the whole
        // call instead of returning a partial count.
        if (got != kFisRecordSize) {
            OLOG_RAW(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", kName, __LINE__, szDevice, errno);
            return -1;
        }
        // The first record whose name starts with 0xFF marks the unused rest of the directory. For
        // example, three records followed by an erased one give 3 and a *pcbUsed of 768.
        if ((unsigned char)record.name[0] == 0xFF) {
            *pcbUsed = count * kFisRecordSize;
            return count;
        }
        // Stops before count * 256 could pass INT32_MAX, so *pcbUsed stays representable.
        if (count == INT32_MAX / kFisRecordSize) {
            // More records than a byte count can describe.
            OLOG_RAW(LOG_ERR, "%s(%d): not enough memory", kName, __LINE__);
            return -1;
        }
        ++count;
        if (pBuffer) {
            // Checked in 64 bits after the count is raised, since each record needs room for all
            // 256 bytes; for example, a cbBuffer of 600 takes two records and fails on the third.
            if ((int64_t)count * kFisRecordSize > (int64_t)cbBuffer) {
                OLOG_RAW(LOG_ERR, "%s(%d): not enough memory", kName, __LINE__);
                return -1;
            }
            memcpy(&pBuffer[count - 1], &record, sizeof(record));
        }
    }
}

int ORVAMTDModifyPartitionSize(const char *szDevice, uint32_t start, uint32_t size)
{
    static const char kName[] = "ORVAMTDModifyPartitionSize";
    if (!szDevice) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    UniqueFd fd = OpenDevice(szDevice, O_RDWR);
    if (!fd) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kName, __LINE__, szDevice, errno);
        return -1;
    }
    // start and size go to the driver as given; only the ioctl's answer decides success.
    MTD_PART_RANGE range;
    range.start = start;
    range.size = size;
    if (ioctl(fd.get(), MEMSETPARTRANGE, &range) == -1) {
        OLOG_RAW(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

int ORVAMTDModifyFISEntry(const char *szDevice, const MTD_FIS_UPDATE *pEntry)
{
    static const char kName[] = "ORVAMTDModifyFISEntry";
    if (!szDevice || !pEntry) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    // The driver reads the name as a C string: never send one without its end.
    MTD_FIS_UPDATE entry;
    // Works on a copy, so the caller's entry stays as given; a name filling all 16 bytes reaches
    // the driver cut to 15 characters.
    memcpy(&entry, pEntry, sizeof(entry));
    entry.name[sizeof(entry.name) - 1] = '\0';
    UniqueFd fd = OpenDevice(szDevice, O_RDWR);
    if (!fd) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kName, __LINE__, szDevice, errno);
        return -1;
    }
    if (ioctl(fd.get(), MEMSETFISENTRY, &entry) == -1) {
        OLOG_RAW(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", kName, szDevice, errno);
        return -1;
    }
    return 0;
}

namespace {

// Opens the device read-write and asks its geometry, for the erase and lock
// operations. Returns an empty descriptor after logging on failure (a null
// device is a parameter error).
UniqueFd OpenForErase(const char *kName, const char *szDevice, struct mtd_info_user *info)
{
    if (!szDevice) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return UniqueFd();
    }
    UniqueFd fd = OpenDevice(szDevice, O_RDWR);
    if (!fd) {
        OLOG_RAW(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", kName, __LINE__, szDevice, errno);
        return fd;
    }
    // Cleared before the request, so fields the ioctl does not fill read as zero.
    memset(info, 0, sizeof(*info));
    if (ioctl(fd.get(), MEMGETINFO, info) != 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", kName, __LINE__, szDevice, errno);
        // On a failed request the descriptor is closed here and an empty one is returned, so
        // callers need only test for an empty descriptor.
        fd.reset();
    }
    return fd;
}

// No alignment or bounds check is made here; the range goes to MEMERASE exactly as given.
int EraseRange(int fd, const char *szDevice, uint32_t start, uint32_t length)
{
    struct erase_info_user erase;
    erase.start = start;
    erase.length = length;
    if (ioctl(fd, MEMERASE, &erase) == -1) {
        OLOG_RAW(LOG_ERR, "Could not erase MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

}  // namespace

int ORVAMTDErasePartitionRange(const char *szDevice, uint32_t start, uint32_t length)
{
    static const char kName[] = "ORVAMTDErasePartitionRange";
    // A zero length is refused before the device is opened.
    if (length == 0) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    struct mtd_info_user info;
    UniqueFd fd = OpenForErase(kName, szDevice, &info);
    if (!fd) return -1;
    // Checked in 64 bits: start + length must not wrap past the end.
    if (start >= info.size || length > info.size || (uint64_t)start + length > info.size) {
        OLOG_RAW(LOG_ERR, "%s(%d): parameter error", kName, __LINE__);
        return -1;
    }
    return EraseRange(fd.get(), szDevice, start, length);
}

int ORVAMTDErasePartition(const char *szDevice)
{
    static const char kName[] = "ORVAMTDErasePartition";
    struct mtd_info_user info;
    UniqueFd fd = OpenForErase(kName, szDevice, &info);
    if (!fd) return -1;
    // Erases from 0 to the size MEMGETINFO reported, which is the range the device addresses at
    // that moment.
    return EraseRange(fd.get(), szDevice, 0, info.size);
}

int ORVAMTDILock(const char *szDevice, int lock)
{
    static const char kName[] = "ORVAMTDILock";
    struct mtd_info_user info;
    UniqueFd fd = OpenForErase(kName, szDevice, &info);
    if (!fd) return -1;
    struct erase_info_user range;
    range.start = 0;
    range.length = info.size;
    // Covers the whole device; any lock value other than 1 unlocks.
    if (ioctl(fd.get(), lock == 1 ? MEMLOCK : MEMUNLOCK, &range) == -1) {
        OLOG_RAW(LOG_ERR, "Could not lock/unlock MTD device: %s, errno = %d\n", szDevice, errno);
        return -1;
    }
    return 0;
}

int ORVAMTDUnlock(const char *szDevice) { return ORVAMTDILock(szDevice, 0); }

void ORVAMTDInitFISUpdate(MTD_FIS_UPDATE *pEntry, const char *szName, uint32_t flashBase, uint32_t size,
                          uint32_t dataLength)
{
    // A null entry is ignored without a message.
    if (!pEntry) return;
    // Zero-filling first and then copying at most 15 name bytes leaves the last name byte 0
    // whatever the length of szName; a null name leaves the name all zeros.
    memset(pEntry, 0, sizeof(*pEntry));
    if (szName) strncpy(pEntry->name, szName, sizeof(pEntry->name) - 1);
    pEntry->flashBase = flashBase;
    pEntry->size = size;
    pEntry->dataLength = dataLength;
}
