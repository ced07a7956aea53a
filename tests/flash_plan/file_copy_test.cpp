// Chunked copy onto an existing file and comparison, on plain files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "flash/file_copy.h"
#include "testbed/fixture/private_namespace.h"

namespace {

// The bytes are masked with 0xFF, so unlike in the block tests they can be 0xFF. Different seeds
// give different contents of the same length.
std::string Pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return s;
}

// Each test gets its own temporary directory. Get returns an empty string when the read fails.
class FileCopyTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
    std::string Path(const char *name) const { return dir_ / name; }
    void Put(const char *name, const std::string &bytes) const { EXPECT_TRUE(testbed::WriteFile(Path(name), bytes)); }
    std::string Get(const char *name) const { return testbed::ReadFile(Path(name)).value_or(""); }
    testbed::TempDir dir_{"file_copy"};
};

// "image" is the real length of the image file, while "expected" is the length passed to the copy
// and the verify.
struct CopyCase {
    const char *what;
    size_t image;
    int64_t expected;
    size_t destination;  // bytes already in the destination (0xFF)
};

TEST_F(FileCopyTest, CopyThenVerify)
{
    // The copy chunk is 16384 bytes, so 16385 needs a second chunk of one byte. In the 9999 and
    // 10001 cases, exactly the file's own length is copied and counted, not the expected length,
    // and both calls still succeed.
    const CopyCase cases[] = {
        {"exactly one chunk", 16384, 16384, 65536},
        {"one chunk and one byte", 16385, 16385, 65536},
        {"one byte shorter than expected: copied whole, success", 9999, 10000, 65536},
        {"longer than expected: copied whole, success", 10001, 10000, 65536},
        {"destination the image's own size", 40000, 40000, 40000},
        {"one byte", 1, 1, 16},
    };
    for (const CopyCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = Pattern(c.image);
        Put("image", image);
        // The destination is filled in advance because the copy opens an existing file and does
        // not create one (see RefusedAndFailingCalls).
        Put("device", std::string(c.destination, '\xFF'));
        const uint64_t before = gFlashWorkDone;
        ASSERT_EQ(UPDTCopyFile(Path("image").c_str(), Path("device").c_str(), c.expected, 16384), 0);
        // The global counter grows by the bytes actually copied, which is c.image and not
        // c.expected.
        EXPECT_EQ(gFlashWorkDone - before, c.image);
        const std::string dev = Get("device");
        // When the destination equals the image size (40000), its size does not change. Otherwise
        // it keeps its longer original size.
        ASSERT_EQ(dev.size(), std::max(c.destination, c.image));
        EXPECT_EQ(dev.substr(0, c.image), image);
        // Neither created nor truncated: the bytes after the copy stay.
        EXPECT_EQ(dev.substr(c.image), std::string(dev.size() - c.image, '\xFF'));
        // Verify uses 8192-byte chunks. It adds the image length to the global counter once more,
        // which gives twice the image size.
        ASSERT_EQ(UPDTVerifyFile(Path("image").c_str(), Path("device").c_str(), c.expected, 8192), 0);
        EXPECT_EQ(gFlashWorkDone - before, 2 * c.image);
        // Told where to count (or not to), they count there alone.
        uint64_t work = 0;
        // With a counter pointer, both calls add to *work only. The check at the end of the loop
        // shows the global count did not move.
        ASSERT_EQ(UPDTCopyFile(Path("image").c_str(), Path("device").c_str(), c.expected, 16384, &work), 0);
        ASSERT_EQ(UPDTVerifyFile(Path("image").c_str(), Path("device").c_str(), c.expected, 8192, &work), 0);
        EXPECT_EQ(work, 2 * c.image);
        // A null counter drops the progress, so the global count still shows only the first copy
        // and verify.
        ASSERT_EQ(UPDTCopyFile(Path("image").c_str(), Path("device").c_str(), c.expected, 16384, nullptr), 0);
        ASSERT_EQ(UPDTVerifyFile(Path("image").c_str(), Path("device").c_str(), c.expected, 8192, nullptr), 0);
        EXPECT_EQ(gFlashWorkDone - before, 2 * c.image);
    }
}

// The image is 3 * 8192 + 100 = 24676 bytes: three full 8192-byte chunks and a 100-byte fourth
// one.
TEST_F(FileCopyTest, VerifyFindsDifferences)
{
    const std::string image = Pattern(3 * 8192 + 100);
    Put("image", image);
    struct {
        const char *what;
        std::string other;
        int rc;
        // Only chunks that match in full are counted before a failure. A difference at 16383 (the
        // end of chunk 1) leaves 8192 bytes counted. A difference at byte 0 leaves 0. A difference
        // in the last byte, or a device one byte short, leaves the three full chunks, 24576 bytes.
        uint64_t counted;  // bytes counted into the work before the result
    } cases[] = {
        {"equal, then erased bytes", image + std::string(5000, '\xFF'), 0, image.size()},
        {"last byte of the second chunk",
         [&] {
             std::string s = image;
             s[2 * 8192 - 1] ^= 1;
             return s;
         }(),
         -1, 8192},
        {"very first byte",
         [&] {
             std::string s = image;
             s[0] ^= 0x80;
             return s;
         }(),
         -1, 0},
        {"last byte of the image",
         [&] {
             std::string s = image;
             s[image.size() - 1] ^= 1;
             return s;
         }(),
         -1, 3 * 8192},
        {"device ends before the image", image.substr(0, image.size() - 1), -1, 3 * 8192},
        {"empty device", std::string(), -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Put("device", c.other);
        const uint64_t before = gFlashWorkDone;
        // The expected length is the exact image size, so only real differences or a short device
        // can fail.
        EXPECT_EQ(
            UPDTVerifyFile(Path("image").c_str(), Path("device").c_str(), static_cast<int64_t>(image.size()), 8192),
            c.rc);
        EXPECT_EQ(gFlashWorkDone - before, c.counted);
    }
}

TEST_F(FileCopyTest, RefusedAndFailingCalls)
{
    Put("image", Pattern(100));
    Put("device", std::string(200, '\xFF'));
    const std::string image = Path("image"), device = Path("device"), missing = Path("missing");
    const uint64_t before = gFlashWorkDone;

    // A null path, an expected length of 0 or a chunk size of 0 is each refused with -1. Neither
    // counter nor device is touched, as the checks below show.
    EXPECT_EQ(UPDTCopyFile(nullptr, device.c_str(), 100, 16384), -1);
    EXPECT_EQ(UPDTCopyFile(image.c_str(), nullptr, 100, 16384), -1);
    EXPECT_EQ(UPDTCopyFile(image.c_str(), device.c_str(), 0, 16384), -1);
    EXPECT_EQ(UPDTCopyFile(image.c_str(), device.c_str(), 100, 0), -1);
    EXPECT_EQ(UPDTVerifyFile(nullptr, device.c_str(), 100, 8192), -1);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), nullptr, 100, 8192), -1);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), device.c_str(), 0, 8192), -1);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), device.c_str(), 100, 0), -1);
    EXPECT_EQ(Get("device"), std::string(200, '\xFF'));

    // A destination that does not exist is an open error, not a new file.
    EXPECT_EQ(UPDTCopyFile(image.c_str(), missing.c_str(), 100, 16384), -1);
    // access confirms that the failed copy left no file behind at the missing path.
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    EXPECT_EQ(UPDTCopyFile(missing.c_str(), device.c_str(), 100, 16384), -1);
    EXPECT_EQ(UPDTVerifyFile(missing.c_str(), device.c_str(), 100, 8192), -1);
    EXPECT_EQ(UPDTVerifyFile(image.c_str(), missing.c_str(), 100, 8192), -1);
    // None of the refused or failed calls added anything to the global counter.
    EXPECT_EQ(gFlashWorkDone, before);
}

// The image is larger than one 16384-byte chunk, so the copy reaches at least one write before it
// fails.
TEST_F(FileCopyTest, WriteFailureFails)
{
    // /dev/full takes no byte: every write fails with ENOSPC.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    Put("image", Pattern(20000));
    // The write error has to come back as -1, not as a short or successful copy.
    EXPECT_EQ(UPDTCopyFile(Path("image").c_str(), "/dev/full", 20000, 16384), -1);
}

// The descriptors are counted before and after 50 rounds. Each round has two successes, a failed
// verify and an open failure. An equal count means every one of those paths closes what it opened.
TEST_F(FileCopyTest, ReleasesItsDescriptors)
{
    Put("image", Pattern(50000));
    Put("device", std::string(60000, '\xFF'));
    Put("other", Pattern(50000, 2));
    auto openFds = [] {
        int n = 0;
        // F_GETFD fails with -1 on a closed descriptor, so n counts the open ones among 0..1023.
        for (int fd = 0; fd < 1024; ++fd) n += fcntl(fd, F_GETFD) != -1;
        return n;
    };
    const int before = openFds();
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(UPDTCopyFile(Path("image").c_str(), Path("device").c_str(), 50000, 16384), 0);
        ASSERT_EQ(UPDTVerifyFile(Path("image").c_str(), Path("device").c_str(), 50000, 8192), 0);
        // The "other" file has the same length as the image but a different seed, so the verify
        // reaches a mismatch and fails.
        ASSERT_EQ(UPDTVerifyFile(Path("image").c_str(), Path("other").c_str(), 50000, 8192), -1);
        ASSERT_EQ(UPDTCopyFile(Path("image").c_str(), Path("nothing").c_str(), 50000, 16384), -1);
    }
    EXPECT_EQ(openFds(), before);
}

}  // namespace
