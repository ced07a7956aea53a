// Describing mounted file systems: where, what device, how much room, which
// kind, read-only or not.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mntent.h>
#include <sys/statfs.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

namespace {
// Closes the stream with endmntent rather than fclose, so every return from FSInfoGetAll releases
// the mount table that setmntent opened.
struct MountTableCloser {
    void operator()(FILE *fp) const { endmntent(fp); }
};
using MountTable = std::unique_ptr<FILE, MountTableCloser>;

// The file-system code, or -1 for a kind this library does not describe.
int32_t FsTypeOf(const char *mountType, uint32_t magic)
{
    // Matches on the mount type name are checked first and win over any magic number. A magic
    // number not listed gives -1, which makes FSInfoGetAll drop the record; mountType must not be
    // null.
    if (std::strcmp(mountType, "ext4") == 0) return FS_TYPE_EXT4;
    if (std::strcmp(mountType, "fuse.glusterfs") == 0) return FS_TYPE_GLUSTERFS;
    switch (magic) {
    case 0x4D44: return FS_TYPE_FAT;
    case 0xEF53:
    case 0x6969:
    case 0x01021994: return FS_TYPE_EXT3;
    case 0x9123683E: return FS_TYPE_BTRFS;
    case 0x2FC12FC1: return FS_TYPE_ZFS;
    case 0x5346544E:
    case 0x65735546: return FS_TYPE_NTFS;
    case 0xFF534D42: return FS_TYPE_CIFS;
    case 0x482B: return FS_TYPE_HFSPLUS;
    case 0x9660: return FS_TYPE_ISO9660;
    case 0x15013346: return FS_TYPE_UDF;
    case 0x24051905: return FS_TYPE_UBIFS;
    default: return -1;
    }
}

// Frees the first count slots, null ones included, and then the array. The out-of-memory path uses
// it so the caller receives nothing.
void FreeAll(FS_INFO **array, intptr_t count)
{
    for (intptr_t i = 0; i < count; ++i) std::free(array[i]);
    std::free(array);
}

// Copies at most size - 1 bytes and always ends with a terminator, cutting longer text, so size
// must be at least 1; with size 256, 255 characters are kept.
void CopyText(char *target, size_t size, const char *text)
{
    std::strncpy(target, text, size - 1);
    target[size - 1] = '\0';
}
}  // namespace

int FSInfoGetAll(const StrList *paths, FS_INFO ***result)
{
    if (!paths || !result) {
        OLOG(LOG_ERR, "%s:%d null input found in FSInfoGetAll()");
        return -1;
    }
    *result = nullptr;
    // The "e" in the mode opens the mount table close-on-exec, so started children do not inherit
    // it.
    MountTable table(setmntent("/proc/mounts", "re"));
    if (!table) {
        OLOG(LOG_ERR, "%s:%d Failed to open /proc/mounts, errno=%m");
        return -1;
    }
    const intptr_t count = paths->count;
    // At least one slot is allocated so that a list of zero items still gets an array. The loop
    // then never runs, and the caller receives an empty array and 0.
    auto **array = static_cast<FS_INFO **>(std::calloc(count > 0 ? static_cast<size_t>(count) : 1, sizeof(FS_INFO *)));
    if (!array) {
        OLOG(LOG_ERR, "%s:%d Failed to calloc for FS_INFO pointer array");
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }

    struct mntent entry {};
    char line[4096];
    intptr_t cursor = 0;  // where the previous search ended
    while (count > 0 && getmntent_r(table.get(), &entry, line, sizeof line)) {
        if (std::strcmp(entry.mnt_type, "aufs") == 0) continue;
        // A mount table in list order finds each path at the cursor.
        intptr_t slot = -1;
        // The modulo walks every index once, starting at the cursor: with count 3 and cursor 2 it
        // checks 2, 0, 1.
        for (intptr_t n = 0; n < count; ++n) {
            const intptr_t i = (cursor + n) % count;
            if (std::strcmp(paths->item[i], entry.mnt_dir) == 0) {
                slot = i;
                break;
            }
        }
        if (slot < 0) continue;
        // The next entry's search starts at the slot just matched.
        cursor = slot;

        // When a mount point occurs several times the last entry wins.
        std::free(array[slot]);
        array[slot] = static_cast<FS_INFO *>(std::calloc(1, sizeof(FS_INFO)));
        FS_INFO *info = array[slot];
        // On failure every record gathered so far is freed along with the array, and *result stays
        // null.
        if (!info) {
            OLOG(LOG_ERR, "%s:%d Failed to calloc for %s", paths->item[slot]);
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            FreeAll(array, count);
            return -1;
        }
        CopyText(info->szMountPath, sizeof info->szMountPath, paths->item[slot]);
        CopyText(info->szDevice, sizeof info->szDevice, entry.mnt_fsname);
        const char *options = entry.mnt_opts;
        // Options that start with "ro", or that contain "corrupt" anywhere, mark the file system
        // read-only; everything else counts as read-write.
        info->mountState =
            (std::strncmp(options, "ro", 2) == 0 || std::strstr(options, "corrupt")) ? FS_MOUNT_RO : FS_MOUNT_RW;
        struct statfs st {};
        // Only this path's record is dropped when statfs fails; the remaining mount entries are
        // still examined.
        if (statfs(paths->item[slot], &st) != 0) {
            OLOG(LOG_ERR, "%s:%d Failed to statfs %s", paths->item[slot]);
            std::free(info);
            array[slot] = nullptr;
            continue;
        }
        // The product is computed in 64 bits: 1,000,000 free blocks of 4096 bytes give
        // 4,096,000,000 bytes, which is more than 32 bits hold.
        const uint64_t blockSize = static_cast<uint64_t>(st.f_bsize);
        info->ullAvailBytes = static_cast<uint64_t>(st.f_bavail) * blockSize;
        info->ullTotalBytes = static_cast<uint64_t>(st.f_blocks) * blockSize;
        info->ullFreeInodes = static_cast<uint64_t>(st.f_ffree);
        info->ullTotalInodes = static_cast<uint64_t>(st.f_files);
        info->fsType = FsTypeOf(entry.mnt_type, static_cast<uint32_t>(st.f_type));
        // A kind without an FS_TYPE_* code leaves the slot null, so it is neither counted nor
        // returned.
        if (info->fsType < 0) {
            std::free(info);
            array[slot] = nullptr;
        }
    }

    // Count the slots that hold a record: a path mounted several times is
    // one path found.
    int found = 0;
    // Only slots that hold a record are counted, so the result can be less than count.
    for (intptr_t i = 0; i < count; ++i)
        if (array[i]) ++found;
    *result = array;
    return found;
}

int FSInfoGet(const char *path, FS_INFO **result)
{
    if (!path || !result) {
        OLOG(LOG_ERR, "%s:%d bad parameter");
        return -1;
    }
    *result = nullptr;
    // A 1024-byte block easily holds one path; OLIBCListAppend grows it when the path is longer.
    StrList *list = OLIBCListAlloc(1024);
    if (!list) return -1;
    if (OLIBCListAppend(&list, path) < 0) {
        OLIBCListFree(list);
        return -1;
    }
    FS_INFO **array = nullptr;
    const int rc = FSInfoGetAll(list, &array);
    // The array exists whenever FSInfoGetAll got past its allocation, but array[0] is null when
    // the path was not described.
    if (array) *result = array[0];
    else OLOG(LOG_ERR, "%s:%d FSInfoGetAll(): rgpFSInfo is NULL");
    // Only the pointer array is freed; ownership of the record passes to the caller.
    std::free(array);
    OLIBCListFree(list);
    return rc;
}

void FSInfoFree(FS_INFO *info) { std::free(info); }
