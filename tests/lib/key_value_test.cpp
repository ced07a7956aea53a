// Key=value files: trimming, line matching, reading and the rewrite.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <dirent.h>

#include "lib/olibc.h"
#include "private_namespace.h"
#include "core/report.h"

namespace {

using testbed::InPrivateNamespace;
using testbed::PrivateNamespaceUnsupported;
using testbed::ReadFile;
using testbed::TempDir;
using testbed::WriteFile;

// A literal with its embedded NUL bytes, without the terminator.
template <size_t N>
std::string Bytes(const char (&text)[N])
{
    // N counts the terminator that the compiler appends, so N - 1 keeps every byte written in the
    // literal, embedded NULs included: Bytes("a\0b") gives three bytes, where std::string("a\0b")
    // would stop after one.
    return std::string(text, N - 1);
}

// One row of the trim table: the input and the text that must remain, whose length is also the
// expected return value.
struct TrimCase {
    const char *in;
    const char *out;
};

TEST(StrTrimSpace, TrimsTheSetAndOnePairOfQuotes)
{
    // Only space, tab, CR and LF are stripped. After that, one pair of double quotes is removed
    // only when both ends carry one, so "\"\"a\"\"" keeps its inner pair, a lone quote and single
    // quotes stay, and spaces inside the quotes survive.
    const TrimCase cases[] = {
        {"  a b  ", "a b"}, {"\t\r\nv\n\r\t", "v"}, {"\"x\"", "x"}, {" \" in side \" ", " in side "}, {"\"\"", ""},
        {"\"", "\""},       {"\"a", "\"a"},         {"'a'", "'a'"}, {"\"\"a\"\"", "\"a\""},           {" \t\r\n", ""},
        {"", ""},           {"a\v", "a\v"},  // only the four are white space
        {"\fa", "\fa"},
    };
    for (const TrimCase &c : cases) {
        std::string inPlace = c.in;
        // With a null target the text is trimmed in place and the new length comes back: "  a b  "
        // becomes "a b" and returns 3.
        EXPECT_EQ(OLIBCStrTrimSpace(inPlace.data(), nullptr), static_cast<int>(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(inPlace.c_str(), c.out) << c.in;

        std::string src = c.in;
        char dst[64];
        // Filling dst with 'Z' makes the STREQ below pass only if the function wrote its own
        // terminator.
        std::memset(dst, 'Z', sizeof dst);
        EXPECT_EQ(OLIBCStrTrimSpace(src.data(), dst), static_cast<int>(std::strlen(c.out)));
        EXPECT_STREQ(dst, c.out);
        EXPECT_EQ(src, c.in) << "a separate target leaves the source alone";
    }
}

TEST(StrTrimSpace, RefusesNullAndTargetsInsideTheSource)
{
    // Clearing the error record first means the code checked afterwards can only come from this
    // call.
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);

    char text[] = "  abc  ";
    const size_t len = std::strlen(text);
    // Offsets 1 and 3 and len put the target inside the source, up to its terminator. Each must be
    // refused before anything is written, as the unchanged text shows.
    for (size_t offset : {size_t{1}, size_t{3}, len}) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCStrTrimSpace(text, text + offset), -1) << offset;
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
        EXPECT_STREQ(text, "  abc  ");
    }
    // The source itself, and a target before it, are fine.
    char buf[16] = "xx  abc ";
    // The source at buf + 2 is "  abc "; its trimmed 3 bytes "abc" land two bytes earlier, at buf
    // itself, overlapping where the source began.
    EXPECT_EQ(OLIBCStrTrimSpace(buf + 2, buf), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(FileLineKeyMatch, ComparesTheTrimmedKeyOfNonComments)
{
    // A line matches (1) when the trimmed text before its '=' equals the key, case-sensitively. A
    // first character of '#' or ';' makes a comment, but a leading space turns " #key" into an
    // ordinary key. A line without '=' is compared whole, and the empty key matches neither "" nor
    // "=".
    struct Case {
        const char *line;
        const char *key;
        int match;
    } cases[] = {
        {"key=value\n", "key", 1},
        {"  key  = v\n", "key", 1},
        {"\"key\"=v", "key", 1},
        {"Key=v", "key", 0},
        {"#key=v", "key", 0},
        {";key=v", "key", 0},
        {" #key=v", "#key", 1},
        {"key\n", "key", 1},
        {"==key=v", "key", 1},
        {"keys=v", "key", 0},
        {"", "", 0},
        {"=", "", 0},
    };
    for (const Case &c : cases) {
        // The line is copied because the function writes into it, as the split check below shows.
        std::string line = c.line;
        EXPECT_EQ(OLIBCFileLineKeyMatch(line.data(), c.key), c.match) << c.line;
    }
    char line[] = "a=b";
    OLIBCFileLineKeyMatch(line, "a");
    EXPECT_STREQ(line, "a") << "the line is split in place at its first '='";

    OLIBCErrSet(0, nullptr, 0);
    // A null line returns 0, the same as a miss, so only the error code tells a bad argument
    // apart.
    EXPECT_EQ(OLIBCFileLineKeyMatch(nullptr, "a"), 0);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
}

// Each test gets a fresh temporary directory; the settings file inside it does not exist until a
// test writes it.
class KeyValueFile : public ::testing::Test {
protected:
    TempDir dir;
    // Built from dir, so dir must be declared above it: members are initialised in declaration
    // order.
    std::string file = dir / "settings.conf";
};

struct ReadCase {
    std::string content;
    const char *key;
    // When found, the value's length plus its terminator, i.e. the buffer size it needs: "value"
    // gives 6, the empty value 1.
    int result;         // 0: absent
    const char *value;  // expected buffer content when found
};

TEST_F(KeyValueFile, ReaderTable)
{
    // Lines tens of thousands of bytes long are read whole: 100000 bytes plus the terminator gives
    // the expected 100001, which the 200000-byte buffer holds.
    const std::string longValue(100000, 'x');
    // "key=" with nothing after it counts as absent, yet a quoted empty value or only spaces is
    // found with result 1. With flag 0 the first match wins. CR before LF is dropped, an embedded
    // NUL ends the value at "ab" (3), and unreadable lines before the key are skipped.
    const ReadCase cases[] = {
        {"key=value\n", "key", 6, "value"},
        {"key=\n", "key", 0, nullptr},
        {"key\n", "key", 0, nullptr},
        {"key=\"\"\n", "key", 1, ""},
        {"key=   \n", "key", 1, ""},
        {"  key  =  \" a b \"  \n", "key", 6, " a b "},
        {"key=a=b==\n", "key", 6, "a=b=="},
        {"#key=x\n;key=y\nkey=z\n", "key", 2, "z"},
        {" #key=x\n", "#key", 2, "x"},
        {"key=first\nkey=second\n", "key", 6, "first"},
        {"key=last-line", "key", 10, "last-line"},
        {"a=1\r\nkey=crlf\r\n", "key", 5, "crlf"},
        {"KEY=v\nkeys=v\n", "key", 0, nullptr},
        {"==key=v\n", "key", 2, "v"},
        {Bytes("key=ab\0cd\nz=1\n"), "key", 3, "ab"},
        {Bytes("\xff\xfe\x01garbage\0\0\x80\n\x1b[0m=\nkey=ok\n"), "key", 3, "ok"},
        {"pad=" + std::string(70000, 'p') + "\nkey=" + longValue + "\n", "key", 100001, longValue.c_str()},
        {"", "key", 0, nullptr},
    };
    for (const ReadCase &c : cases) {
        ASSERT_TRUE(WriteFile(file, c.content));
        // Pre-filled with '#' so that STREQ proves the reader terminated the value itself.
        std::string buffer(200000, '#');
        OLIBCErrSet(0, nullptr, 0);
        const int rc = OLIBCFileGetKeyValue(file.c_str(), c.key, buffer.data(), static_cast<int>(buffer.size()), 0);
        EXPECT_EQ(rc, c.result) << c.content.substr(0, 40);
        if (c.result == 0) {
            EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_KEY_NOT_FOUND);
        } else {
            EXPECT_STREQ(buffer.c_str(), c.value);
            EXPECT_EQ(OLIBCErrGet(), 0u) << "success leaves the record alone";
        }
        // Size query without a buffer gives the same answer.
        EXPECT_EQ(OLIBCFileGetKeyValue(file.c_str(), c.key, nullptr, 0, 0), c.result);
    }
}

TEST_F(KeyValueFile, ValueMustFitTheBufferWholeOrTheBufferStaysAsItWas)
{
    ASSERT_TRUE(WriteFile(file, "key=12345\n"));
    char buf[8];
    std::memset(buf, '#', sizeof buf);
    // "12345" needs exactly 6 bytes, so a size of 6 is enough.
    EXPECT_EQ(OLIBCFileGetKeyValue(file.c_str(), "key", buf, 6, 0), 6);
    EXPECT_STREQ(buf, "12345");

    std::memset(buf, '#', sizeof buf);
    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileGetKeyValue(file.c_str(), "key", buf, 5, 0), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BUFFER_SMALL);
    // Comparing all 8 bytes as a std::string, not with STREQ, also catches a partial copy that was
    // left without a terminator.
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(8, '#'));
}

TEST_F(KeyValueFile, LastMatchWinsWithFlagBitZero)
{
    ASSERT_TRUE(WriteFile(file, "key=first\nkey=second-one\n"));
    char buf[32];
    // Flag bit 0 selects the last match: "second-one" is 10 bytes, and 11 with its terminator.
    EXPECT_EQ(OLIBCFileGetKeyValue(file.c_str(), "key", buf, sizeof buf, 1), 11);
    EXPECT_STREQ(buf, "second-one");
}

TEST_F(KeyValueFile, ReaderRejectsBadArgumentsAndUnreadableTargets)
{
    ASSERT_TRUE(WriteFile(file, "key=v\n"));
    char buf[8];
    struct Case {
        const char *path;
        const char *key;
        char *buf;
        int size;
        int flags;
        uint32_t code;
    } cases[] = {
        {nullptr, "key", buf, 8, 0, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), nullptr, buf, 8, 0, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "key", nullptr, 8, 0, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "key", buf, 8, -1, OLIBC_ERR_BAD_PARAMETER},
        {file.c_str(), "key", buf, -1, 0, OLIBC_ERR_BAD_PARAMETER},
        {"/nonexistent/settings.conf", "key", buf, 8, 0, OLIBC_ERR_OPEN},
        {dir.path().c_str(), "key", buf, 8, 0, OLIBC_ERR_OPEN},
        {file.c_str(), "key", buf, 0, 0, OLIBC_ERR_BUFFER_SMALL},
    };
    for (const Case &c : cases) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileGetKeyValue(c.path, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(OLIBCErrGet(), c.code);
        // The error record also names the source file that set it, so every one of these failures
        // must come from the reader itself.
        EXPECT_STREQ(OLIBCErrGetFile(), "file_get_key_value.cpp");
    }
}

struct WriteCase {
    // The row label shown on failure. A null format writes the plain key=value form, and after is
    // the whole expected file.
    const char *name;
    std::string before;
    const char *key;
    const char *value;
    const char *format;
    std::string after;
};

TEST_F(KeyValueFile, WriterTable)
{
    const std::string longLine = "long=" + std::string(50000, 'L') + "\n";
    // A NUL, a '=' and bytes above 0x7f in lines that do not match the key must be copied through
    // byte for byte.
    const std::string binary = Bytes("\xff\x00\x01=\x80\r\n#c\n");
    // The rewrite keeps the key's own text up to '=', drops every later line with the same key,
    // and appends at the end when none exists. It ends an unterminated last line first. Percent
    // signs are written literally, UPDT_MESSAGE_FORMAT wraps the value in double quotes, and the
    // replaced line ends in "\n" even where it had "\r\n".
    const WriteCase cases[] = {
        {"replace", "a=1\nkey=old\nb=2\n", "key", "new", nullptr, "a=1\nkey=new\nb=2\n"},
        {"keeps key text", "  key = old\n", "key", "new", nullptr, "  key =new\n"},
        {"duplicates dropped", "key=1\nx=2\nkey=3\n key =4\n", "key", "v", nullptr, "key=v\nx=2\n"},
        {"comments kept", "#key=c\n;key=c\n", "key", "v", nullptr, "#key=c\n;key=c\nkey=v\n"},
        {"append after open line", "a=1", "key", "v", nullptr, "a=1\nkey=v\n"},
        {"empty file", "", "key", "v", nullptr, "key=v\n"},
        {"open matching line", "a=1\nkey=old", "key", "v", nullptr, "a=1\nkey=v\n"},
        {"line without =", "key\n", "key", "v", nullptr, "key=v\n"},
        {"percent literal", "key=1\n", "key", "100%s %n %d", nullptr, "key=100%s %n %d\n"},
        {"quoted format", "extramsg=\"old\"\n", "extramsg", "Hi there", UPDT_MESSAGE_FORMAT, "extramsg=\"Hi there\"\n"},
        {"crlf kept", "a=1\r\nkey=2\r\n", "key", "v", nullptr, "a=1\r\nkey=v\n"},
        {"binary kept", binary, "key", "v", nullptr, binary + "key=v\n"},
        {"long lines kept", longLine + longLine, "key", "v", nullptr, longLine + longLine + "key=v\n"},
    };
    for (const WriteCase &c : cases) {
        ASSERT_TRUE(WriteFile(file, c.before));
        EXPECT_EQ(OLIBCFileSetKeyValue(file.c_str(), c.key, c.value, c.format), 1) << c.name;
        EXPECT_EQ(ReadFile(file).value_or("<none>"), c.after) << c.name;
    }
    // Nothing else is left in the directory: the temporary file was renamed.
    DIR *d = opendir(dir.path().c_str());
    ASSERT_NE(d, nullptr);
    int entries = 0;
    // Skipping names that start with '.' leaves out "." and "..".
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') ++entries;
    closedir(d);
    EXPECT_EQ(entries, 1);
}

TEST_F(KeyValueFile, WrittenValueReadsBack)
{
    ASSERT_TRUE(WriteFile(file, "a=1\n"));
    // The quoted form round-trips: the reader splits at the first '=' and strips one outer pair of
    // quotes, so the inner '=' and quotes come back unchanged.
    ASSERT_EQ(OLIBCFileSetKeyValue(file.c_str(), "extramsg", "with spaces = and \"quotes\"", UPDT_MESSAGE_FORMAT), 1);
    char buf[64];
    EXPECT_GT(OLIBCFileGetKeyValue(file.c_str(), "extramsg", buf, sizeof buf, 0), 0);
    EXPECT_STREQ(buf, "with spaces = and \"quotes\"");
}

TEST_F(KeyValueFile, WriterCreatesAMissingFileAndRefusesADirectory)
{
    // A missing file is created, but a path that is a directory or lies under a missing directory
    // fails to open.
    EXPECT_EQ(OLIBCFileSetKeyValue(file.c_str(), "key", "v", nullptr), 1);
    EXPECT_EQ(ReadFile(file).value_or(""), "key=v\n");

    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileSetKeyValue(dir.path().c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN);

    OLIBCErrSet(0, nullptr, 0);
    EXPECT_EQ(OLIBCFileSetKeyValue((dir / "no/such/dir").c_str(), "key", "v", nullptr), -1);
    EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_OPEN);

    // Each pass makes one of the three arguments null: i == 0 the path, 1 the key, 2 the value.
    for (int i = 0; i < 3; ++i) {
        const char *path = i == 0 ? nullptr : file.c_str();
        const char *key = i == 1 ? nullptr : "k";
        const char *value = i == 2 ? nullptr : "v";
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCFileSetKeyValue(path, key, value, nullptr), -1);
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
    }
    // None of the failed calls above touched the file that the first call created.
    EXPECT_EQ(ReadFile(file).value_or(""), "key=v\n");
}

TEST_F(KeyValueFile, WriterKeepsOwnerGroupAndSetIdBits)
{
    // Only root can chown to 1234:5678. Mode 07751 adds setuid, setgid and the sticky bit to 0751,
    // and all of it must survive the rewrite.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    ASSERT_TRUE(WriteFile(file, "key=old\n"));
    ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(file.c_str(), 07751), 0);
    ASSERT_EQ(OLIBCFileSetKeyValue(file.c_str(), "key", "new", nullptr), 1);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 07751u);
    EXPECT_EQ(ReadFile(file).value_or(""), "key=new\n");
}

// Failures of the rewrite, provoked inside a private mount namespace: the
// old file stays byte for byte and no temporary file is left.
TEST_F(KeyValueFile, FailedRewriteLeavesTheTargetUntouched)
{
    if (std::string why = PrivateNamespaceUnsupported(); !why.empty()) GTEST_SKIP() << why;
    const std::string root = dir.path();
    // The lambda runs in the forked child, so its outcomes come back packed in the returned text
    // and are compared in the parent.
    auto result = InPrivateNamespace([&]() -> std::string {
        std::string report;
        // Counts the names not starting with '.' in d, or gives 0 when the directory cannot be
        // opened.
        auto count = [](const std::string &d) {
            int n = 0;
            if (DIR *h = opendir(d.c_str())) {
                while (dirent *e = readdir(h))
                    if (e->d_name[0] != '.') ++n;
                closedir(h);
            }
            return n;
        };
        // 1. The rename fails: the target is a mount point (busy).
        const std::string target = root + "/busy.conf", other = root + "/other.conf";
        // The NUL and the 0xff byte make "same" below a byte-for-byte comparison, not just a
        // textual one.
        const std::string old = Bytes("a=1\nkey=old\n\0\xff");
        WriteFile(target, "placeholder");
        WriteFile(other, old);
        // The bind mount makes target a mount point showing other's content, so reading target
        // yields old, and replacing it by rename must fail.
        if (mount(other.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind failed";
        OLIBCErrSet(0, nullptr, 0);
        const int rc1 = OLIBCFileSetKeyValue(target.c_str(), "key", "new", nullptr);
        report += "rename:" + std::to_string(rc1) + ":" + std::to_string(OLIBCErrGet()) + ":" +
                  (ReadFile(target).value_or("") == old ? "same" : "changed") + ":" + std::to_string(count(root)) + ";";

        // 2. Writing the copy fails: the file system is full.
        const std::string small = root + "/small";
        mkdir(small.c_str(), 0755);
        if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0) return "tmpfs failed";
        const std::string full = small + "/full.conf";
        // 8 + 40000 + 1 = 40009 bytes fits in the 64 KiB tmpfs once, but not twice, so writing the
        // new copy beside the old one runs out of space.
        const std::string big = "key=old\n" + std::string(40000, 'x') + "\n";
        WriteFile(full, big);
        OLIBCErrSet(0, nullptr, 0);
        const int rc2 = OLIBCFileSetKeyValue(full.c_str(), "key", "new", nullptr);
        report += "full:" + std::to_string(rc2) + ":" + std::to_string(OLIBCErrGet()) + ":" +
                  (ReadFile(full).value_or("") == big ? "same" : "changed") + ":" + std::to_string(count(small));
        return report;
    });
    // Empty when the child could not be set up or did not exit with status 0.
    ASSERT_TRUE(result.has_value());
    // The busy target: rename fails (0x2800), the directory holds the two files only.
    EXPECT_EQ(*result, "rename:-1:" + std::to_string(OLIBC_ERR_RENAME) +
                           ":same:2;full:-1:" + std::to_string(OLIBC_ERR_IO) + ":same:1");
}

}  // namespace
