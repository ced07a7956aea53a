// The stand-in for the appliance's "/usr/bin/cksum" against known CRC values.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>

#include "package_builder.h"
#include "sandbox.h"

namespace {

using testbed::RunProgram;
using testbed::WriteFile;

class CksumTool : public testing::Test {
protected:
    void SetUp() override
    {
        if (access(CksumStandIn().c_str(), X_OK) != 0) GTEST_SKIP() << "not built: " << CksumStandIn();
        dir_ = tmp_.path();
        ASSERT_FALSE(dir_.empty());
    }
    std::string file(const std::string &name, const std::string &content)
    {
        const std::string path = dir_ + "/" + name;
        EXPECT_TRUE(WriteFile(path, content));
        return path;
    }
    testbed::TempDir tmp_{"cksum-tool"};
    std::string dir_;
};

TEST_F(CksumTool, KnownValues)
{
    struct Case {
        const char *content;
        const char *withO3;  // "-o 3": CRC-32
        const char *plain;   // POSIX cksum
    };
    const Case cases[] = {
        {"123456789", "3421780262 9", "930766865 9"},  // 0xCBF43926
        {"", "0 0", "4294967295 0"},
        {"a", "3904355907 1", "1220704766 1"},
    };
    for (const Case &c : cases) {
        const std::string path = file("f", c.content);
        auto o3 = RunProgram({CksumStandIn(), "-o", "3", path});
        EXPECT_EQ(o3.status, 0);
        EXPECT_EQ(o3.out, std::string(c.withO3) + " " + path + "\n") << c.content;
        auto plain = RunProgram({CksumStandIn(), path});
        EXPECT_EQ(plain.status, 0);
        EXPECT_EQ(plain.out, std::string(c.plain) + " " + path + "\n") << c.content;
        // Standard input: no name.
        EXPECT_EQ(RunProgram({CksumStandIn(), "-o3"}, c.content).out, std::string(c.withO3) + "\n");
        EXPECT_EQ(RunProgram({CksumStandIn()}, c.content).out, std::string(c.plain) + "\n");
        // The builder's sums are the tool's.
        EXPECT_EQ(std::to_string(testbed::Crc32(c.content)) + " " + std::to_string(std::string(c.content).size()),
                  c.withO3);
        EXPECT_EQ(std::to_string(testbed::PosixCksum(c.content)) + " " + std::to_string(std::string(c.content).size()),
                  c.plain);
    }
}

// Without options the tool is POSIX cksum: the same lines as this machine's
// own cksum, over data longer than one read buffer.
TEST_F(CksumTool, PlainFormMatchesPosixCksum)
{
    if (access("/usr/bin/cksum", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/cksum here";
    std::mt19937 gen(7);
    std::string data(300000, '\0');
    for (char &c : data) c = static_cast<char>(gen());
    const std::string a = file("big", data), b = file("one", "\xff");
    auto host = RunProgram({"/usr/bin/cksum", a, b});
    ASSERT_EQ(host.status, 0) << host.err;
    auto ours = RunProgram({CksumStandIn(), a, b});
    EXPECT_EQ(ours.status, 0);
    EXPECT_EQ(ours.out, host.out);
    EXPECT_EQ(testbed::PosixCksum(data), std::stoul(ours.out));
}

TEST_F(CksumTool, UnreadableFilesAndBadOptions)
{
    const std::string good = file("g", "123456789");
    // A missing file and a folder are reported; the other files are summed.
    auto r = RunProgram({CksumStandIn(), "-o", "3", dir_ + "/missing", good, dir_});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "3421780262 9 " + good + "\n");
    EXPECT_NE(r.err.find(dir_ + "/missing"), std::string::npos) << r.err;
    // Only "-o 3" is known.
    for (const char *bad : {"1", "2", "x"}) {
        auto o = RunProgram({CksumStandIn(), "-o", bad, good});
        EXPECT_EQ(o.status, 1) << bad;
        EXPECT_EQ(o.out, "") << bad;
    }
    // A name is passed on as it is, whatever it holds.
    const std::string odd = file("a b;$(x)'\"", "123456789");
    EXPECT_EQ(RunProgram({CksumStandIn(), "-o", "3", odd}).out, "3421780262 9 " + odd + "\n");
}

}  // namespace
