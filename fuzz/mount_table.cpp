// The mount-table reader: mount points enumerated with a filter, described
// one by one, and classified as volume paths.
//
// Input: a flags byte, then the mount table, which this process sees as its
// "/proc/mounts" (a file bound over it in a private mount namespace).
// Flags: bits 0-1 the option selection; bit 2 the prefix "/volume"; bit 3
// no filter at all.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lib/olibc.h"

namespace {

const std::string kTable = "/tmp/mounts";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::PrivateSystem();
    if (!fuzz::WriteFile(kTable, "")) fuzz::Fail("write", kTable);
    // "/proc/mounts" is a link to "self/mounts": this process's own table.
    fuzz::BindFile(kTable, "/proc/self/mounts");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    FUZZ_CHECK(fuzz::WriteFile(kTable, std::string_view(reinterpret_cast<const char *>(data) + 1, size - 1)), kTable);

    FS_PATH_FILTER filter{(flags & 4) ? "/volume" : nullptr, flags & 3};
    StrList *list = OLIBCListAlloc(1024);
    FUZZ_CHECK(list != nullptr, "list");
    const int rc = FSPathEnum((flags & 8) ? nullptr : &filter, &list);
    FUZZ_CHECK(rc == 0, "enumeration of a readable table failed");
    for (intptr_t i = 0; i < list->count; ++i) {
        const char *path = OLIBCListGet(list, static_cast<int>(i));
        FUZZ_CHECK(path != nullptr, "item " + std::to_string(i));
        if (!(flags & 8) && filter.prefix)
            FUZZ_CHECK(std::strncmp(path, filter.prefix, std::strlen(filter.prefix)) == 0, path);
        VOLUME_PATH_INFO info{};
        const int kind = OLIBCVolumePathParse(path, &info);
        FUZZ_CHECK(kind == 0 || kind == 1, path);
    }

    FS_INFO **records = nullptr;
    const int found = FSInfoGetAll(list, &records);
    FUZZ_CHECK(found >= 0 && records != nullptr, "description of a readable table failed");
    int filled = 0;
    for (intptr_t i = 0; i < list->count; ++i) {
        if (!records[i]) continue;
        ++filled;
        FUZZ_CHECK(std::strncmp(records[i]->szMountPath, list->item[i], sizeof records[i]->szMountPath - 1) == 0,
                   list->item[i]);
        FUZZ_CHECK(records[i]->mountState == FS_MOUNT_RW || records[i]->mountState == FS_MOUNT_RO, list->item[i]);
        FSInfoFree(records[i]);
    }
    std::free(records);
    FUZZ_CHECK(filled == found, "count " + std::to_string(found) + " records " + std::to_string(filled));
    OLIBCListFree(list);

    FS_INFO *root = nullptr;
    FUZZ_CHECK(FSInfoGet("/", &root) >= 0, "/");
    FSInfoFree(root);
    return 0;
}
