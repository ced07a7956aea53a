// Listing the system patch files of an update directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/olibc.h"
#include "private_namespace.h"

namespace {

// rc is what system_patch_file_get returned, count is what it wrote back (still -1 if it never
// wrote it), and names holds the first count entries, sorted.
struct Listing {
    int rc;
    int count;
    std::vector<std::string> names;
};

// The size passed is in bytes, entries * SYSTEM_PATCH_NAME_SIZE. With entries 3 the function sees
// room for exactly three names, even though the local array has 20 rows.
Listing List(const std::string &dir, size_t entries)
{
    char names[20][SYSTEM_PATCH_NAME_SIZE];
    Listing out{};
    // The -1 start lets a test tell a count the function wrote from one it left untouched.
    out.count = -1;
    out.rc = system_patch_file_get(dir.c_str(), names, entries * SYSTEM_PATCH_NAME_SIZE, &out.count);
    // Copying stops at whichever is smaller, count or the 20 local rows. Sorting makes the
    // comparison independent of the order the directory yields.
    for (int i = 0; i < out.count && i < 20; ++i) out.names.emplace_back(names[i]);
    std::sort(out.names.begin(), out.names.end());
    return out;
}

// Of the eight regular files, only zImage, rd.bin and VERSION are expected. The file under
// packages/ and the symlink to zImage are not listed either.
TEST(SystemPatchFileGet, RegularFilesButTheStagedOnes)
{
    testbed::TempDir dir("patch-files");
    for (const char *name : {"zImage", "rd.bin", "VERSION", "hda1.tgz", "indexdb.tgz", "orvahdpack_img.tgz",
                             "RedBoot.msys", "packages/a.opk"}) {
        ASSERT_TRUE(dir.write(name, "x"));
    }
    ASSERT_EQ(symlink("zImage", (dir / "link").c_str()), 0);
    const Listing l = List(dir.path(), 16);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.names, (std::vector<std::string>{"VERSION", "rd.bin", "zImage"}));
}

// The count holds what was stored when the array runs out.
TEST(SystemPatchFileGet, Failures)
{
    testbed::TempDir dir("patch-files");
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(dir.write("f" + std::to_string(i), "x"));
    // Four files with room for three gives -7, and count shows the three names stored before the
    // array ran out.
    Listing l = List(dir.path(), 3);
    EXPECT_EQ(l.rc, -7);
    EXPECT_EQ(l.count, 3);
    EXPECT_EQ(List(dir.path(), 4).rc, 0);

    // A folder that does not exist gives -5.
    l = List(dir / "missing", 4);
    EXPECT_EQ(l.rc, -5);
    EXPECT_EQ(l.count, -1) << "untouched before the folder is open";

    char names[1][SYSTEM_PATCH_NAME_SIZE];
    int count = 0;
    // A null path, a zero size, a null name array or a null count each give -1.
    EXPECT_EQ(system_patch_file_get(nullptr, names, sizeof names, &count), -1);
    EXPECT_EQ(system_patch_file_get(dir.path().c_str(), names, 0, &count), -1);
    EXPECT_EQ(system_patch_file_get(dir.path().c_str(), nullptr, sizeof names, &count), -1);
    EXPECT_EQ(system_patch_file_get(dir.path().c_str(), names, sizeof names, nullptr), -1);
}

// A name longer than 63 characters is refused, not cut: 63 fit.
TEST(SystemPatchFileGet, LongNamesAreRefused)
{
    testbed::TempDir dir("patch-files");
    // A name of 63 characters is listed whole.
    ASSERT_TRUE(dir.write(std::string(63, 'a'), "x"));
    Listing l = List(dir.path(), 4);
    EXPECT_EQ(l.rc, 0);
    EXPECT_EQ(l.names, std::vector<std::string>{std::string(63, 'a')});
    ASSERT_TRUE(dir.write(std::string(64, 'b'), "x"));
    l = List(dir.path(), 4);
    // Once a 64-character name is present the call fails with -7. Any names already stored can
    // only be the 63-character one.
    EXPECT_EQ(l.rc, -7);
    for (const std::string &n : l.names) EXPECT_EQ(n, std::string(63, 'a'));
}

}  // namespace
