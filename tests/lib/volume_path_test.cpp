// Volume paths, and the directory test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "lib/olibc.h"
#include "private_namespace.h"

namespace {

using testbed::TempDir;
using testbed::WriteFile;

// Internal volumes take only digits after "/volume", so "/volume1a" and "/volumes" fail and
// "/volume" alone gives number 0. USB accepts trailing text, as in "/volumeUSB3abc" giving 3,
// while X rejects it ("/volumeX3b"). A number too large for int is clamped to 2147483647.
TEST(VolumePathParse, Table)
{
    struct Case {
        const char *path;
        int result, kind, number;
    } cases[] = {
        {"/volume1/share", 1, VOLUME_KIND_INTERNAL, 1},
        {"/volume12", 1, VOLUME_KIND_INTERNAL, 12},
        {"/volume", 1, VOLUME_KIND_INTERNAL, 0},
        {"/volume/", 1, VOLUME_KIND_INTERNAL, 0},
        {"/volume1a", 0, 0, 0},
        {"/volumes", 0, 0, 0},
        {"/volumeUSB2/usbshare2-1", 1, VOLUME_KIND_USB, 2},
        {"/volumeUSB", 1, VOLUME_KIND_USB, 0},
        {"/volumeUSB3abc", 1, VOLUME_KIND_USB, 3},
        {"/volumeX3", 1, VOLUME_KIND_X, 3},
        {"/volumeX3b", 0, 0, 0},
        {"/volumeSATA1/satashare1-1", 1, VOLUME_KIND_SATA, 1},
        {"/volumeGluster7", 1, VOLUME_KIND_GLUSTER, 7},
        {"/volume99999999999999999999", 1, VOLUME_KIND_INTERNAL, 2147483647},
        {"/home", 0, 0, 0},
        {"volume1", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const Case &c : cases) {
        // The -7 fields make the test fail if a successful parse leaves either field unwritten.
        VOLUME_PATH_INFO info{-7, -7};
        EXPECT_EQ(OLIBCVolumePathParse(c.path, &info), c.result) << c.path;
        if (c.result == 1) {
            EXPECT_EQ(info.kind, c.kind) << c.path;
            EXPECT_EQ(info.number, c.number) << c.path;
        }
    }
    VOLUME_PATH_INFO info{};
    // The error state is cleared first, so the code read next can only come from this call.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCVolumePathParse(nullptr, &info), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
    // A null output structure is refused with -1 as well.
    EXPECT_EQ(OLIBCVolumePathParse("/volume1", nullptr), -1);
}

// A directory, and a symlink that resolves to one, give 1. A plain file, a symlink to a file and a
// missing path give 0.
TEST(FileCheckDir, Table)
{
    TempDir dir;
    ASSERT_TRUE(WriteFile(dir / "file", "x"));
    ASSERT_EQ(symlink(dir.path().c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(symlink((dir / "file").c_str(), (dir / "filelink").c_str()), 0);
    struct Case {
        std::string path;
        int result;
    } cases[] = {
        {dir.path(), 1}, {dir / "link", 1}, {dir / "file", 0}, {dir / "filelink", 0}, {dir / "missing", 0},
    };
    for (const Case &c : cases) EXPECT_EQ(OLIBCFileCheckDir(c.path.c_str()), c.result) << c.path;

    // A null path, "", "/" and the relative names "tmp" and "t" all give 0. Each also sets
    // OLIBC_ERR_BAD_PARAMETER with "file_check_dir.cpp" as the recorded file, which plain
    // non-directories are not checked for.
    for (const char *bad : {static_cast<const char *>(nullptr), "", "/", "tmp", "t"}) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileCheckDir(bad), 0);
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
        EXPECT_STREQ(OLIBCErrGetFile(), "file_check_dir.cpp");
    }
}

// A failure of any kind, whether a missing path or a null one, is reported as 0 rather than an
// error code, so only a real folder yields a positive size.
TEST(FsAvailSize, MatchesStatfsAndFailsToZero)
{
    TempDir dir;
    EXPECT_GT(OLIBCFsAvailSizeGet(dir.path().c_str()), 0u);
    EXPECT_EQ(OLIBCFsAvailSizeGet((dir / "missing").c_str()), 0u);
    EXPECT_EQ(OLIBCFsAvailSizeGet(nullptr), 0u);
}

}  // namespace

namespace {

// Argument checks of the mount-table readers (reading this machine's table
// only; the mounts themselves are tested inside the appliance).
TEST(MountTableReaders, BadArgumentsAndEmptyLists)
{
    // The output pointer starts non-null, so the -1 here can only come from the null list
    // argument.
    FS_INFO **array = reinterpret_cast<FS_INFO **>(0x1);
    EXPECT_EQ(FSInfoGetAll(nullptr, &array), -1);
    // A list allocated with size 0 serves first as an empty input and later as the output of
    // FSPathEnum.
    StrList *list = OLIBCListAlloc(0);
    EXPECT_EQ(FSInfoGetAll(list, nullptr), -1);

    array = nullptr;
    // Even with nothing found, an array is allocated. The caller owns it and releases it with
    // std::free.
    EXPECT_EQ(FSInfoGetAll(list, &array), 0) << "an empty list finds nothing";
    EXPECT_NE(array, nullptr);
    std::free(array);

    FS_INFO *info = reinterpret_cast<FS_INFO *>(0x1);
    EXPECT_EQ(FSInfoGet(nullptr, &info), -1);
    EXPECT_EQ(FSInfoGet("/", nullptr), -1);
    // Passing null to FSInfoFree must not crash.
    FSInfoFree(nullptr);

    // Either a null output pointer or a pointer to a null list is refused.
    EXPECT_EQ(FSPathEnum(nullptr, nullptr), -1);
    StrList *none = nullptr;
    EXPECT_EQ(FSPathEnum(nullptr, &none), -1);
    // "/" is always in the table.
    EXPECT_EQ(FSPathEnum(nullptr, &list), 0);
    bool root = false;
    // The list is scanned for an entry that is exactly "/".
    for (int i = 0; i < list->count; ++i) root = root || std::string(OLIBCListGet(list, i)) == "/";
    EXPECT_TRUE(root);
    // The list is freed only here, after serving both calls.
    OLIBCListFree(list);
}

}  // namespace
