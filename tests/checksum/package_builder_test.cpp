// The package builder: its lines verify for every spot-check offset, and the
// command-line program writes what the library writes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "checksum/checksum.h"
#include "package_builder.h"
#include "sandbox.h"

namespace {

using testbed::InPrivateNamespace;
using testbed::ReadFile;
using testbed::RunProgram;
using testbed::WriteFile;

std::string Pkgbuild() { return std::string(TESTBED_BIN_DIR) + "/pkgbuild/pkgbuild"; }

// Every offset of files of several sizes, and links: the verifier accepts
// what the builder writes, with and without the summary line.
TEST(PackageBuilder, LinesVerifyAtEveryOffset)
{
    // The builder and the verifier both work under /tmp/pkg, so the whole loop needs a private
    // namespace whose /tmp is an empty tmpfs.
    if (std::string why = SandboxUnsupported(); !why.empty()) GTEST_SKIP() << why;
    auto got = InPrivateNamespace(
        [] {
            std::string failures;
            const std::string dir = "/tmp/pkg";
            // The sizes cover files shorter than, equal to and longer than four bytes, plus one of
            // 64.
            for (size_t size : {1u, 2u, 3u, 4u, 5u, 9u, 64u}) {
                std::string content(size, '\0');
                // The values wrap modulo 256, so the files hold bytes both above and below 127,
                // e.g. 0xF0 first and 0x15 second.
                for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(0xF0 + i * 37);
                // Offsets run up to size + 1, so each size is also tried with offsets at and past
                // its last byte.
                for (uint64_t offset = 0; offset < size + 2; ++offset) {
                    // A fresh builder each pass, so each checksum file describes only this size
                    // and offset.
                    testbed::PackageBuilder pkg(dir);
                    pkg.file("img", content)
                        .symlink("lnk", std::string(size, 't'))
                        .offset(offset)
                        .summary(offset % 2 == 0);
                    // Without a VERSION file the directory holds only "img", "lnk" and the
                    // checksum file.
                    pkg.options().writeVersion = false;
                    std::string error;
                    if (!pkg.build(&error)) return error;
                    const int rc = ORVABootVerifyChecksumFile(dir.c_str(), offset % 2 == 0);
                    // Each failure records size, offset, return code and the checksum file's text,
                    // so a single run reports every failing combination.
                    if (rc != 0)
                        failures += "size " + std::to_string(size) + " offset " + std::to_string(offset) + ": " +
                                    std::to_string(rc) + "\n" + ReadFile(dir + "/" ORVA_CHECKSUM_FILE).value_or("");
                }
            }
            // An empty string means every combination verified.
            return failures;
        },
        Sandbox());
    // No value means the sandbox itself could not be run.
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "");
}

class PkgbuildProgram : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(Pkgbuild().c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << Pkgbuild();
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty());
    }
    void put(const std::string &name, const std::string &content)
    {
        ASSERT_TRUE(WriteFile(dir_ + "/" + name, content));
    }
    testbed::TempDir tmp_{"pkgbuild"};
    std::string dir_;
};

TEST_F(PkgbuildProgram, WritesChecksumFileAndVersion)
{
    put("a", "123456789");
    put("b", "");
    ASSERT_EQ(mkdir((dir_ + "/folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink("a", (dir_ + "/c").c_str()), 0);
    // "-s" adds the summary line and "-o 0" fixes the spot-check offset; the trailing key=value
    // arguments end up quoted in VERSION, where an argument without "=" is a usage error.
    auto r = RunProgram({Pkgbuild(), "-s", "-o", "0", dir_, "buildnumber=4242", "newkey=x y"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Sorted, folders left out; summary of sizes 9+0+1, positions 9+0+1,
    // samples 202+2767+0.
    const std::string expected =
        "3421780262 9 a 9 202\n"
        "0 0 b 0 2767\n"
        "0 1 c 1 0\n"
        "#Orvacksum 10 10 2969\n";
    // The position column is offset plus size: 0 + 9 for "a", 0 + 1 for the link "c"; "a"'s sample
    // is '1'+'2'+'3'+'4' = 49+50+51+52 = 202.
    EXPECT_EQ(ReadFile(dir_ + "/checksum.orva").value_or(""), expected);
    const std::string version = ReadFile(dir_ + "/VERSION").value_or("");
    EXPECT_NE(version.find("buildnumber=\"4242\"\n"), std::string::npos) << version;
    EXPECT_EQ(version.find("buildnumber=\"5000\""), std::string::npos) << version;
    EXPECT_NE(version.find("\nnewkey=\"x y\"\n"), std::string::npos) << version;
    EXPECT_NE(version.find("unique=\""), std::string::npos) << version;

    // Built again: its own files are not listed; the library writes the same.
    ASSERT_EQ(RunProgram({Pkgbuild(), "-s", "-o", "0", "-V", dir_}).status, 0);
    EXPECT_EQ(ReadFile(dir_ + "/checksum.orva").value_or(""), expected);
    testbed::PackageOptions opts;
    opts.summary = true;
    opts.offset = 0;
    opts.writeVersion = false;
    std::string error;
    // The library call with the same options must give the same text.
    ASSERT_TRUE(testbed::BuildPackage(dir_, opts, &error)) << error;
    EXPECT_EQ(ReadFile(dir_ + "/checksum.orva").value_or(""), expected);

    // Chosen files in the given order, without VERSION or summary.
    ASSERT_EQ(RunProgram({Pkgbuild(), "-f", "c", "-f", "a", "-o", "4", "-V", dir_}).status, 0);
    EXPECT_EQ(ReadFile(dir_ + "/checksum.orva").value_or(""),
              "0 1 c 1 0\n3421780262 9 a 13 " + std::to_string('5' + '6' + '7' + '8') + "\n");
}

TEST_F(PkgbuildProgram, SeedChoosesOffsets)
{
    std::string big(4096, 'x');
    put("img", big);
    std::string first, again, other;
    // Without "-o" the offsets come from a seed; two runs without "-r" give the same file, and "-r
    // 99" gives another.
    ASSERT_EQ(RunProgram({Pkgbuild(), "-V", dir_}).status, 0);
    first = ReadFile(dir_ + "/checksum.orva").value_or("");
    ASSERT_EQ(RunProgram({Pkgbuild(), "-V", dir_}).status, 0);
    again = ReadFile(dir_ + "/checksum.orva").value_or("");
    ASSERT_EQ(RunProgram({Pkgbuild(), "-V", "-r", "99", dir_}).status, 0);
    other = ReadFile(dir_ + "/checksum.orva").value_or("");
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
}

TEST_F(PkgbuildProgram, RefusesWhatACheckumFileCannotHold)
{
    // A blank, a tab or a leading '#' cannot be held by a line whose fields are split on blanks
    // and tabs and where '#' starts the summary; each is refused with status 1 and the name on
    // standard error.
    for (const char *name : {"a b", "tab\there", "#hash"}) {
        put(name, "x");
        auto r = RunProgram({Pkgbuild(), "-f", name, dir_});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_NE(r.err.find(name), std::string::npos) << r.err;
    }
    // A missing file and a 256-character name fail with status 1, while usage errors (no
    // directory, a key without "=", a negative offset) give status 2.
    EXPECT_EQ(RunProgram({Pkgbuild(), "-f", "missing", dir_}).status, 1);
    EXPECT_EQ(RunProgram({Pkgbuild(), "-f", std::string(256, 'n'), dir_}).status, 1);
    EXPECT_EQ(RunProgram({Pkgbuild()}).status, 2);
    EXPECT_EQ(RunProgram({Pkgbuild(), dir_, "novalue"}).status, 2);
    EXPECT_EQ(RunProgram({Pkgbuild(), "-o", "-1", dir_}).status, 2);
}

}  // namespace
