// The spot check of one file, and the reading of the checksum tool's output.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "checksum/checksum.h"
#include "package_builder.h"
#include "sandbox.h"

namespace {

using testbed::BindOver;
using testbed::Exists;
using testbed::InPrivateNamespace;
using testbed::WriteFile;

// Each test gets its own temporary directory, and put() rewrites the same name from case to case.
class SampleFile : public testing::Test {
protected:
    void SetUp() override
    {
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty());
    }
    std::string put(const std::string &name, const std::string &content)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }
    testbed::TempDir tmp_{"sample-file"};
    std::string dir_;
};

// Bytes(n) holds 0, 1, ..., n-1, so the sum of a sample names the bytes it read.
std::string Bytes(int n)
{
    std::string s(static_cast<size_t>(n), '\0');
    for (int i = 0; i < n; ++i) s[static_cast<size_t>(i)] = static_cast<char>(i);
    return s;
}

TEST_F(SampleFile, RegularFiles)
{
    struct Case {
        const char *what;
        std::string content;
        int64_t position;
        int rc;
        int64_t sample;
    };
    // Position is offset plus file size, e.g. 110 on 100 bytes is offset 10, reading bytes 10..13
    // for 46; a position below the size is an error, and an offset far past the end leaves nothing
    // to read.
    const Case cases[] = {
        {"2 bytes, offset 0: both bytes", "ab", 2, 0, 'a' + 'b'},
        {"2 bytes, position 1", "ab", 1, ORVA_CKSUM_ERR_POSITION, -1},
        {"3 bytes, offset 0: all three", "abc", 3, 0, 'a' + 'b' + 'c'},
        {"100 bytes, offset 10: bytes 10..13", Bytes(100), 110, 0, 10 + 11 + 12 + 13},
        {"100 bytes, offset 96: bytes 96..99", Bytes(100), 196, 0, 96 + 97 + 98 + 99},
        {"100 bytes, offset 97: bytes 93..96", Bytes(100), 197, 0, 93 + 94 + 95 + 96},
        {"100 bytes, offset 99: bytes 95..98", Bytes(100), 199, 0, 95 + 96 + 97 + 98},
        {"5 bytes, offset 2: moved to 1", Bytes(5), 7, 0, 1 + 2 + 3 + 4},
        {"100 bytes, offset 1000: nothing to read", Bytes(100), 1100, ORVA_CKSUM_ERR_READ, -1},
        {"empty file, any position", "", 99, 0, ORVA_SAMPLE_EMPTY_FILE},
        {"empty file, negative position", "", -5, 0, ORVA_SAMPLE_EMPTY_FILE},
        // A negative position picks a random offset: a file of equal bytes
        // gives the same value wherever it is read.
        {"negative position, random offset", std::string(64, '\x10'), -1, 0, 4 * 0x10},
        {"bytes above 127 count as unsigned", "\xff\xfe\xfd\xfc", 4, 0, 0xff + 0xfe + 0xfd + 0xfc},
    };
    for (const Case &c : cases) {
        const std::string path = put("f", c.content);
        // Sentinel values, so a call that leaves its outputs unwritten is noticed.
        int64_t sample = -1;
        uint32_t size = 12345;
        EXPECT_EQ(ORVABootSampleFile(path.c_str(), c.position, &sample, &size), c.rc) << c.what;
        // On an error code the outputs are not checked.
        if (c.rc != 0) continue;
        EXPECT_EQ(sample, c.sample) << c.what;
        EXPECT_EQ(size, c.content.size()) << c.what;
        // The builder's spot check is the same.
        if (c.position >= static_cast<int64_t>(c.content.size()) && !c.content.empty()) {
            EXPECT_EQ(testbed::SpotCheckSample(c.content, c.position - static_cast<int64_t>(c.content.size())),
                      c.sample)
                << c.what;
        }
    }
}

TEST_F(SampleFile, ThingsNotRead)
{
    int64_t sample = 0;
    uint32_t size = 1;
    // A link is not followed: its own length, the offset as value.
    const std::string link = dir_ + "/lnk";
    // "/nonexistent/target" is 19 characters, so the link's size is 19 and position 26 is offset
    // 7, which comes back as the sample.
    ASSERT_EQ(symlink("/nonexistent/target", link.c_str()), 0);
    EXPECT_EQ(ORVABootSampleFile(link.c_str(), 19 + 7, &sample, &size), 0);
    EXPECT_EQ(sample, 7);
    EXPECT_EQ(size, 19u);
    // A position of 18 falls below the link's 19 characters.
    EXPECT_EQ(ORVABootSampleFile(link.c_str(), 18, &sample, &size), ORVA_CKSUM_ERR_POSITION);

    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // No writer ever opens this fifo, so a blocking open would hang here; the large position is
    // accepted and the fixed fifo value comes back with size 0.
    EXPECT_EQ(ORVABootSampleFile(fifo.c_str(), 1000, &sample, &size), 0);
    EXPECT_EQ(sample, ORVA_SAMPLE_FIFO);
    EXPECT_EQ(size, 0u);

    // A character device gets its own fixed value and size 0, with position 0.
    EXPECT_EQ(ORVABootSampleFile("/dev/null", 0, &sample, &size), 0);
    EXPECT_EQ(sample, ORVA_SAMPLE_CHAR_DEVICE);
    EXPECT_EQ(size, 0u);

    // A missing path and a null pointer both fail at the stat step.
    EXPECT_EQ(ORVABootSampleFile((dir_ + "/missing").c_str(), 0, &sample, &size), ORVA_CKSUM_ERR_STAT);
    EXPECT_EQ(ORVABootSampleFile(nullptr, 0, &sample, &size), ORVA_CKSUM_ERR_STAT);

    // A socket has no size: it counts as an empty file, never opened.
    const std::string sock = dir_ + "/sock";
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The socket file exists only once bind() succeeds; snprintf cuts a path longer than sun_path.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    EXPECT_EQ(ORVABootSampleFile(sock.c_str(), 0, &sample, &size), 0);
    EXPECT_EQ(sample, ORVA_SAMPLE_EMPTY_FILE);
    EXPECT_EQ(size, 0u);
    close(fd);
}

// The output file is at a fixed path under /tmp, so each case runs in a fresh sandbox.
class CksumOutput : public testing::Test {
protected:
    void SetUp() override
    {
        std::string why = SandboxUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(CksumOutput, FirstTwoFieldsOfFirstLine)
{
    struct Case {
        const char *content;  // null: no file
        const char *checksum, *size;
        int rc;
    };
    // The fields are compared as text, so "09" does not match "9", and only the first line counts:
    // the second line's "1 1" does not match; leading blanks and tabs are skipped.
    const Case cases[] = {
        {"3421780262 9 /tmp/pkg/a\n", "3421780262", "9", 0},
        {"3421780262 9\n", "3421780262", "9", 0},
        {" \t3421780262\t9 name\n", "3421780262", "9", 0},
        {"3421780262 9 /tmp/pkg/a\n", "3421780262", "09", ORVA_CKSUM_ERR_MISMATCH},
        {"3421780262 9 /tmp/pkg/a\n", "342178026", "9", ORVA_CKSUM_ERR_MISMATCH},
        {"3421780262 9 a\n1 1 b\n", "1", "1", ORVA_CKSUM_ERR_MISMATCH},
        // A first field of 16 characters is cut; its last becomes the second.
        {"1234567890123456 9\n", "123456789012345", "6", 0},
        {"", "0", "0", ORVA_CKSUM_ERR_MISMATCH},
        {"\n0 0\n", "0", "0", ORVA_CKSUM_ERR_MISMATCH},
        {nullptr, "0", "0", ORVA_CKSUM_ERR_OPEN},
    };
    for (const Case &c : cases) {
        auto got = InPrivateNamespace(
            [&] {
                // A null content writes no file, giving the open error.
                if (c.content) WriteFile(ORVA_CKSUM_OUTPUT, c.content);
                return std::to_string(ORVABootCheckCksumOutput(c.checksum, c.size));
            },
            Sandbox());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, std::to_string(c.rc)) << (c.content ? c.content : "(none)");
    }
}

using GetCksum = CksumOutput;

TEST_F(GetCksum, ToolNumbersForOneFile)
{
    auto got = InPrivateNamespace(
        [] {
            std::string out;
            // Buffers of 16 bytes, the size the first-field cut at 15 characters leaves room for.
            char sum[16] = "", size[16] = "";
            const std::string odd = "/tmp/a b;touch${IFS}m1 $(touch m2)";
            WriteFile(odd, "123456789");
            // Relative "touch m1" or "touch m2" run by a shell would leave markers in /tmp,
            // checked below.
            if (chdir("/tmp") != 0) return std::string("chdir");
            out += std::to_string(UPDTGetCksum(odd.c_str(), sum, size)) + " " + sum + " " + size + "\n";
            out += std::to_string(UPDTGetCksum("/dev/null", sum, size)) + " " + sum + " " + size + "\n";
            // No result: the texts are left alone.
            std::strcpy(sum, "keep");
            std::strcpy(size, "keep");
            out += std::to_string(UPDTGetCksum("/tmp/missing", sum, size)) + " " + sum + " " + size + "\n";
            if (Exists("/tmp/m1") || Exists("/tmp/m2")) out += "ran\n";
            return out;
        },
        Sandbox());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "0 930766865 9\n0 4294967295 0\n-1 keep keep\n");
}

// A tool that cannot be run, or that prints no two words, gives no checksum.
TEST_F(GetCksum, ToolWithoutResult)
{
    struct Case {
        const char *tool;  // script put over /usr/bin/cksum
        mode_t mode;
    };
    // One word only, no output, two words with exit status 1, and a file that is not executable:
    // each gives -1.
    const Case cases[] = {
        {"#!/bin/sh\necho 123\n", 0755},
        {"#!/bin/sh\nexit 0\n", 0755},
        {"#!/bin/sh\necho 1 2 \"$1\"; exit 1\n", 0755},
        {"not a program\n", 0644},
    };
    for (const Case &c : cases) {
        auto got = InPrivateNamespace(
            [&] {
                WriteFile("/tmp/tool", c.tool);
                chmod("/tmp/tool", c.mode);
                // The script replaces the tool at its fixed path inside the sandbox only.
                if (!BindOver("/tmp/tool", ORVA_CKSUM_TOOL)) return std::string("bind");
                char sum[16] = "", size[16] = "";
                return std::to_string(UPDTGetCksum("/dev/null", sum, size));
            },
            Sandbox());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, "-1") << c.tool;
    }
}

}  // namespace
