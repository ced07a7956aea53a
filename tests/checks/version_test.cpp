// Version records of a system tree and of an update, and the upgrade gate.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "checks/version.h"
#include "private_namespace.h"
#include "core/report.h"

namespace {

using testbed::ReadFile;
using testbed::TempDir;

// Preset into the code output so each test can tell whether the function wrote to it.
constexpr int kUntouched = -99;

// Quoted values are read without their quotes: version 5.2, phase 3, build 4321, which makes
// vxmVersion 502.
const std::string kGoodVersion = "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"4321\"\n";

// ------------------------------------------------------------ system record

struct SystemCase {
    const char *what;
    const char *conf;     // etc.defaults/orvainfo.conf; null: absent
    std::string version;  // etc.defaults/VERSION; "<dir>": a directory; "<none>": absent
    // 0 when the record is accepted. Otherwise -1, and code is the value expected in the code
    // output: 8 for a missing or bad orvainfo.conf, 6 for a bad VERSION.
    int rc;
    int code;
    // vxmVersion is major times 100 plus minor modulo 100, so 4 and 105 give 405, and 5 and -1
    // give 499.
    int32_t major = 0, minor = 0, vxm = 0, phase = 0, build = 0;  // checked when rc is 0
};

class SystemVersion : public testing::TestWithParam<SystemCase> {};

TEST_P(SystemVersion, ReadsOrRefuses)
{
    const SystemCase &c = GetParam();
    TempDir root;
    ASSERT_FALSE(root.path().empty());
    if (c.conf) root.write("etc.defaults/orvainfo.conf", c.conf);
    // A VERSION that is a directory is made by writing a file inside it.
    if (c.version == "<dir>") root.write("etc.defaults/VERSION/x", "");
    else if (c.version != "<none>") root.write("etc.defaults/VERSION", c.version);

    SystemVersionInfo info{};
    int code = kUntouched;
    EXPECT_EQ(UPDTGetSystemVersion(root.path().c_str(), &info, &code), c.rc);
    // The code is written only on refusal; on success it must still hold kUntouched.
    EXPECT_EQ(code, c.rc == 0 ? kUntouched : c.code);
    if (c.rc != 0) return;
    EXPECT_STREQ(info.unique, "ORVA-DS410");
    EXPECT_EQ(info.majorVersion, c.major);
    EXPECT_EQ(info.minorVersion, c.minor);
    EXPECT_EQ(info.vxmVersion, c.vxm);
    EXPECT_EQ(info.buildPhase, c.phase);
    EXPECT_EQ(info.buildNumber, c.build);
}

const char kConf[] = "unique=\"ORVA-DS410\"\nsupportraid=\"no\"\n";
// A unique value of 128 characters is kept whole; 129 characters is refused with code 8.
const std::string kUnique128 = "unique=" + std::string(128, 'u') + "\n";
const std::string kUnique129 = "unique=" + std::string(129, 'u') + "\n";

// VERSION values take an optional sign and stop at the first non-digit, and CR LF line ends are
// accepted. Code 6 covers a missing key, a major of five characters, a build number of nine digits
// or of 0, major 0 (0.99) and a negative major. A missing conf file, a missing or empty unique, or
// an overlong unique gives code 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemVersion,
    testing::Values(
        SystemCase{"plain", kConf, kGoodVersion, 0, 0, 5, 2, 502, 3, 4321},
        SystemCase{"minor over 99 counts two digits", kConf,
                   "majorversion=4\nminorversion=105\nbuildphase=0\nbuildnumber=10\n", 0, 0, 4, 105, 405, 0, 10},
        SystemCase{"CR LF line ends", kConf, "majorversion=5\r\nminorversion=0\r\nbuildphase=1\r\nbuildnumber=77\r\n",
                   0, 0, 5, 0, 500, 1, 77},
        SystemCase{"signs and trailing text", kConf,
                   "majorversion=+5\nminorversion=-1\nbuildphase=7rc\nbuildnumber=12ab\n", 0, 0, 5, -1, 499, 7, 12},
        SystemCase{"eight-digit build number fits", kConf,
                   "majorversion=5\nminorversion=0\nbuildphase=0\nbuildnumber=99999999\n", 0, 0, 5, 0, 500, 0,
                   99999999},
        SystemCase{"version 1.0 is still a readable record", kConf,
                   "majorversion=1\nminorversion=0\nbuildphase=0\nbuildnumber=5\n", 0, 0, 1, 0, 100, 0, 5},
        SystemCase{"no configuration file", nullptr, kGoodVersion, -1, 8},
        SystemCase{"no unique key", "supportraid=no\n", kGoodVersion, -1, 8},
        SystemCase{"empty unique", "unique=\n", kGoodVersion, -1, 8},
        SystemCase{"unique of 129 characters", kUnique129.c_str(), kGoodVersion, -1, 8},
        SystemCase{"no VERSION", kConf, "<none>", -1, 6}, SystemCase{"VERSION is a directory", kConf, "<dir>", -1, 6},
        SystemCase{"empty VERSION", kConf, "", -1, 6},
        SystemCase{"no minor version", kConf, "majorversion=5\nbuildphase=0\nbuildnumber=10\n", -1, 6},
        SystemCase{"no build phase", kConf, "majorversion=5\nminorversion=0\nbuildnumber=10\n", -1, 6},
        SystemCase{"major of five characters", kConf,
                   "majorversion=10000\nminorversion=0\nbuildphase=0\nbuildnumber=10\n", -1, 6},
        SystemCase{"nine-digit build number", kConf,
                   "majorversion=5\nminorversion=0\nbuildphase=0\nbuildnumber=100000000\n", -1, 6},
        SystemCase{"build number 0", kConf, "majorversion=5\nminorversion=0\nbuildphase=0\nbuildnumber=0\n", -1, 6},
        SystemCase{"non-numeric build number", kConf, "majorversion=5\nminorversion=0\nbuildphase=0\nbuildnumber=abc\n",
                   -1, 6},
        SystemCase{"version 0.99", kConf, "majorversion=0\nminorversion=99\nbuildphase=0\nbuildnumber=10\n", -1, 6},
        SystemCase{"negative major", kConf, "majorversion=-5\nminorversion=0\nbuildphase=0\nbuildnumber=10\n", -1, 6}),
    [](const testing::TestParamInfo<SystemCase> &info) { return std::to_string(info.index); });

// Build number 0 makes the record refused with code 6. Even so, unique, vxmVersion 501 and
// buildPhase 2 are already filled in, so a filled record cannot be taken as accepted.
TEST(SystemVersionRecord, KeepsAUniqueOf128CharactersAndFillsARefusedRecord)
{
    TempDir root;
    root.write("etc.defaults/orvainfo.conf", kUnique128);
    root.write("etc.defaults/VERSION", "majorversion=5\nminorversion=1\nbuildphase=2\nbuildnumber=0\n");
    SystemVersionInfo info{};
    int code = kUntouched;
    EXPECT_EQ(UPDTGetSystemVersion(root.path().c_str(), &info, &code), -1);
    EXPECT_EQ(code, 6);
    // The refused record is filled all the same.
    EXPECT_EQ(std::string(info.unique), std::string(128, 'u'));
    EXPECT_EQ(info.vxmVersion, 501);
    EXPECT_EQ(info.buildPhase, 2);
}

TEST(SystemVersionRecord, RootTooLongForThePathIsUnreadable)
{
    // The file paths are formed in 128 bytes. A root that leaves no room for
    // the whole suffix must not read whatever file the cut path names.
    TempDir base;
    // deep grows by "/d" until it has at least 104 characters, so adding
    // "//etc.defaults/orvainfo.conf" gives at least 132. Cut to 127 characters, the name ends in
    // "orvainfo" or "orvainf". The test writes a valid configuration at that name, and a refusal
    // with code 8 shows it is not read.
    std::string deep = base.path();
    while (deep.size() < 104) deep += "/d";
    const std::string rel = deep.substr(base.path().size() + 1);
    base.write(rel + "/etc.defaults/orvainfo.conf", kConf);
    base.write(rel + "/etc.defaults/VERSION", kGoodVersion);
    const std::string cutConf = (deep + "//etc.defaults/orvainfo.conf").substr(0, 127);
    // The cut must fall inside the file name, so that the extra file lands in etc.defaults.
    ASSERT_NE(cutConf.find("/etc.defaults/orva"), std::string::npos);
    base.write(cutConf.substr(base.path().size() + 1), kConf);
    SystemVersionInfo info{};
    int code = kUntouched;
    EXPECT_EQ(UPDTGetSystemVersion(deep.c_str(), &info, &code), -1);
    EXPECT_EQ(code, 8);
}

TEST(SystemVersionRecord, MissingArgumentsLeaveTheCode)
{
    SystemVersionInfo info{};
    int code = kUntouched;
    // A null root or info gives -1 and leaves the code alone; a null code pointer also gives -1.
    EXPECT_EQ(UPDTGetSystemVersion(nullptr, &info, &code), -1);
    EXPECT_EQ(UPDTGetSystemVersion("/nonexistent", nullptr, &code), -1);
    EXPECT_EQ(code, kUntouched);
    EXPECT_EQ(UPDTGetSystemVersion("/nonexistent", &info, nullptr), -1);
}

// ------------------------------------------------------------- patch record

const std::string kGoodPatch =
    "unique=\"ORVA-DS410\"\n"
    "majorversion=\"5\"\nminorversion=\"2\"\nbuildphase=\"3\"\nbuildnumber=\"4400\"\n"
    "extractsize=\"5000000000\"\npackageextractsize=\"123456\"\n"
    "indexdbextractsize=\"789\"\norvahdpackimgextractsize=\"42\"\n";

// The good file with one key's line replaced (or removed, for an empty line).
std::string PatchWith(const std::string &key, const std::string &line)
{
    std::string out;
    size_t pos = 0;
    while (pos < kGoodPatch.size()) {
        // kGoodPatch ends with a newline, so find always succeeds and pos reaches the size exactly
        // after the last line.
        const size_t end = kGoodPatch.find('\n', pos);
        const std::string l = kGoodPatch.substr(pos, end - pos);
        pos = end + 1;
        // The match is on the key plus "=" at the start of the line, so "extractsize" does not
        // catch "packageextractsize" or the other size keys.
        if (l.compare(0, key.size() + 1, key + "=") == 0) {
            if (!line.empty()) out += line + "\n";
        } else {
            out += l + "\n";
        }
    }
    return out;
}

struct PatchCase {
    const char *what;
    std::string content;  // "<dir>", "<none>"
    // Permission bits for the written VERSION.
    unsigned mode;
    int rc;
    // Expected code on refusal: 7 for the file itself or a version or size field, 9 for the unique
    // key.
    int code;
};

class PatchVersion : public testing::TestWithParam<PatchCase> {};

TEST_P(PatchVersion, Refuses)
{
    const PatchCase &c = GetParam();
    TempDir dir;
    // As in the system cases, a VERSION that is a directory is made by writing a file inside it.
    if (c.content == "<dir>") dir.write("VERSION/x", "");
    else if (c.content != "<none>") dir.write("VERSION", c.content, c.mode);
    PatchVersionInfo info{};
    int code = kUntouched;
    EXPECT_EQ(UPDTGetPatchVersion(dir.path().c_str(), &info, &code), c.rc) << c.what;
    EXPECT_EQ(code, c.rc == 0 ? kUntouched : c.code) << c.what;
}

// Mode 0400 is read and 0044 is refused, so it is the owner-read bit that counts. A signed build
// number of -17 passes here, while 0 and nine digits are refused. Each of the four size keys must
// be present, and an extract size of 128 characters is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, PatchVersion,
    testing::Values(PatchCase{"good", kGoodPatch, 0644, 0, 0}, PatchCase{"owner-read only", kGoodPatch, 0400, 0, 0},
                    PatchCase{"missing", "<none>", 0644, -1, 7}, PatchCase{"a directory", "<dir>", 0644, -1, 7},
                    PatchCase{"empty", "", 0644, -1, 7}, PatchCase{"no owner-read bit", kGoodPatch, 0044, -1, 7},
                    PatchCase{"no unique", PatchWith("unique", ""), 0644, -1, 9},
                    PatchCase{"unique too long", PatchWith("unique", "unique=" + std::string(129, 'x')), 0644, -1, 9},
                    PatchCase{"no major", PatchWith("majorversion", ""), 0644, -1, 7},
                    PatchCase{"no build phase", PatchWith("buildphase", ""), 0644, -1, 7},
                    PatchCase{"build number of nine digits", PatchWith("buildnumber", "buildnumber=123456789"), 0644,
                              -1, 7},
                    PatchCase{"build number 0", PatchWith("buildnumber", "buildnumber=0"), 0644, -1, 7},
                    PatchCase{"signed build number", PatchWith("buildnumber", "buildnumber=-17"), 0644, 0, 0},
                    PatchCase{"no extract size", PatchWith("extractsize", ""), 0644, -1, 7},
                    PatchCase{"extract size of 128 characters",
                              PatchWith("extractsize", "extractsize=" + std::string(128, '1')), 0644, -1, 7},
                    PatchCase{"no package size", PatchWith("packageextractsize", ""), 0644, -1, 7},
                    PatchCase{"no indexdb size", PatchWith("indexdbextractsize", ""), 0644, -1, 7},
                    PatchCase{"no hdpack size", PatchWith("orvahdpackimgextractsize", ""), 0644, -1, 7},
                    PatchCase{"version 0.5", PatchWith("majorversion", "majorversion=0"), 0644, -1, 7}),
    [](const testing::TestParamInfo<PatchCase> &info) { return std::to_string(info.index); });

TEST(PatchVersionRecord, ReadsEveryField)
{
    TempDir dir;
    // Comment lines, blanks around "=", quotes, trailing blanks and CR LF are all accepted, and
    // the unique keeps its lower case. Minor 103 gives vxmVersion 503. Sizes take a sign (-12),
    // stop at a non-digit ("789kb" gives 789) and read plain text as 0.
    dir.write("VERSION",
              "# update\r\nunique = \"orva-ds410\" \r\nmajorversion=5\r\nminorversion=103\r\nbuildphase=3\r\n"
              "buildnumber=4400\r\nextractsize=5000000000\r\npackageextractsize=-12\r\n"
              "indexdbextractsize=789kb\r\norvahdpackimgextractsize=x\r\n");
    PatchVersionInfo info{};
    int code = kUntouched;
    ASSERT_EQ(UPDTGetPatchVersion(dir.path().c_str(), &info, &code), 0);
    EXPECT_STREQ(info.unique, "orva-ds410");
    EXPECT_EQ(info.majorVersion, 5);
    EXPECT_EQ(info.minorVersion, 103);
    EXPECT_EQ(info.vxmVersion, 503);
    EXPECT_EQ(info.buildPhase, 3);
    EXPECT_EQ(info.buildNumber, 4400);
    EXPECT_EQ(info.extractSize, 5000000000LL);
    EXPECT_EQ(info.packageExtractSize, -12);
    EXPECT_EQ(info.indexdbExtractSize, 789);
    EXPECT_EQ(info.hdpackExtractSize, 0);
    EXPECT_EQ(code, kUntouched);
}

TEST(PatchVersionRecord, HugeSizesAreHeldNotWrapped)
{
    TempDir dir;
    // Forty nines are beyond int64_t, and the size is clamped to INT64_MAX instead of wrapping.
    dir.write("VERSION", PatchWith("extractsize", "extractsize=" + std::string(40, '9')));
    PatchVersionInfo info{};
    int code = kUntouched;
    ASSERT_EQ(UPDTGetPatchVersion(dir.path().c_str(), &info, &code), 0);
    EXPECT_EQ(info.extractSize, INT64_MAX);
}

TEST(PatchVersionRecord, MissingArgumentsLeaveTheCode)
{
    PatchVersionInfo info{};
    int code = kUntouched;
    // A null dir or info gives -1 and leaves the code alone.
    EXPECT_EQ(UPDTGetPatchVersion(nullptr, &info, &code), -1);
    EXPECT_EQ(UPDTGetPatchVersion("/nonexistent", nullptr, &code), -1);
    EXPECT_EQ(code, kUntouched);
}

// ------------------------------------------------------------ upgrade gate

struct GateCase {
    const char *what;
    int32_t sysMajor, sysMinor, sysPhase, sysBuild;
    int32_t newMajor, newBuild;
    // The two mode flags handed to UPDTCheckVersion.
    int installer, onDisk;
    int rc, code;
    // On refusal, the code is compared only when rc is -1.
    const char *message;  // "extramsg" written, or null for no message file
};

SystemVersionInfo SystemRecord(const GateCase &c)
{
    SystemVersionInfo s{};
    std::snprintf(s.unique, sizeof s.unique, "ORVA-DS410");
    s.majorVersion = c.sysMajor;
    s.minorVersion = c.sysMinor;
    // Built by the same rule the reader uses: major times 100 plus minor modulo 100.
    s.vxmVersion = c.sysMajor * 100 + c.sysMinor % 100;
    s.buildPhase = c.sysPhase;
    s.buildNumber = c.sysBuild;
    return s;
}

PatchVersionInfo PatchRecord(const GateCase &c)
{
    PatchVersionInfo p{};
    std::snprintf(p.unique, sizeof p.unique, "ORVA-DS410");
    p.majorVersion = c.newMajor;
    // Minor 2 and phase 1 are fixed, which is why the expected log line has the form "%d.2.1.%d".
    p.minorVersion = 2;
    p.vxmVersion = c.newMajor * 100 + 2;
    p.buildPhase = 1;
    p.buildNumber = c.newBuild;
    return p;
}

class Gate : public testing::TestWithParam<GateCase> {
protected:
    void SetUp() override
    {
        const std::string why = testbed::PrivateNamespaceUnsupported(testbed::PrivateTmpAndLog());
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_P(Gate, DecidesWithCodeAndMessage)
{
    const GateCase &c = GetParam();
    // The gate runs with empty private /tmp and /var/log, so the message and log files seen
    // afterwards come only from this call. The four results are joined with "|".
    auto got = testbed::InPrivateNamespace(
        [&] {
            const SystemVersionInfo s = SystemRecord(c);
            const PatchVersionInfo p = PatchRecord(c);
            int code = kUntouched;
            const int rc = UPDTCheckVersion(&s, &p, c.installer, c.onDisk, &code);
            return std::to_string(rc) + "|" + std::to_string(code) + "|" +
                   ReadFile(UPDT_MESSAGE_FILE).value_or("<none>") + "|" + ReadFile(UPDT_LOG_FILE).value_or("<none>");
        },
        testbed::PrivateTmpAndLog());
    ASSERT_TRUE(got.has_value());
    // A refusal that carries a message writes the single line extramsg="..." to UPDT_MESSAGE_FILE;
    // otherwise that file is absent.
    const std::string message = c.message ? std::string("extramsg=\"") + c.message + "\"\n" : "<none>";
    const std::string prefix =
        std::to_string(c.rc) + "|" + std::to_string(c.rc == 0 ? kUntouched : c.code) + "|" + message + "|";
    ASSERT_EQ(got->substr(0, prefix.size()), prefix) << c.what;
    const std::string log = got->substr(prefix.size());
    // A refusal writes no log.
    if (c.rc != 0) {
        EXPECT_EQ(log, "<none>") << c.what;
        return;
    }
    // One dated line: "YYYY/MM/DD hh:mm:ss<TAB>Upgrade from version ..."
    char expected[128];
    std::snprintf(expected, sizeof expected, "\tUpgrade from version %d.%d.%d.%d to version %d.2.1.%d\n", c.sysMajor,
                  c.sysMinor, c.sysPhase, c.sysBuild, c.newMajor, c.newBuild);
    // The 19 characters of "YYYY/MM/DD hh:mm:ss" come first, so the slash sits at index 4 and the
    // first colon at index 13.
    ASSERT_EQ(log.size(), 19 + std::string(expected).size()) << log;
    EXPECT_EQ(log.substr(19), expected);
    EXPECT_EQ(log[4], '/');
    EXPECT_EQ(log[13], ':');
}

// 2.0 needs 2.1, 2.1 and 4.2 need 4.3, and 4.3 and 4.99 need 5.0, each refused with code 20 and a
// message; installer mode waives this, onDisk does not. Major 1 on either side, and update major
// 0, give code 13 before builds are compared, even in installer mode. A build not above the
// system's gives code 10, but an equal build passes in installer or onDisk mode; a lower build
// fails with both flags set.
INSTANTIATE_TEST_SUITE_P(
    Table, Gate,
    testing::Values(GateCase{"5.0 rises", 5, 0, 2, 100, 5, 101, 0, 0, 0, 0, nullptr},
                    GateCase{"4.3 needs 5.0", 4, 3, 0, 100, 5, 101, 0, 0, -1, 20, "Please upgrade to VXM 5.0 first."},
                    GateCase{"4.99 needs 5.0", 4, 99, 0, 100, 5, 101, 0, 0, -1, 20, "Please upgrade to VXM 5.0 first."},
                    GateCase{"4.2 needs 4.3", 4, 2, 0, 100, 5, 101, 0, 0, -1, 20, "Please upgrade to VXM 4.3 first."},
                    GateCase{"2.1 needs 4.3", 2, 1, 0, 100, 5, 101, 0, 0, -1, 20, "Please upgrade to VXM 4.3 first."},
                    GateCase{"2.0 needs 2.1", 2, 0, 0, 100, 5, 101, 0, 0, -1, 20, "Please upgrade to VXM 2.1 first."},
                    GateCase{"4.3 against the disk still needs 5.0", 4, 3, 0, 100, 5, 101, 0, 1, -1, 20,
                             "Please upgrade to VXM 5.0 first."},
                    GateCase{"installer waives the minimum", 4, 3, 0, 100, 5, 101, 1, 0, 0, 0, nullptr},
                    GateCase{"system major 1", 1, 9, 0, 100, 5, 101, 0, 0, -1, 13, nullptr},
                    GateCase{"system major 1 in installer mode", 1, 9, 0, 100, 5, 101, 1, 0, -1, 13, nullptr},
                    GateCase{"update major 1", 5, 0, 0, 100, 1, 101, 0, 0, -1, 13, nullptr},
                    GateCase{"update major 0 before the build rule", 5, 0, 0, 100, 0, 50, 0, 0, -1, 13, nullptr},
                    GateCase{"equal build refused", 5, 0, 0, 100, 5, 100, 0, 0, -1, 10, nullptr},
                    GateCase{"equal build in installer mode", 5, 0, 0, 100, 5, 100, 1, 0, 0, 0, nullptr},
                    GateCase{"equal build against the disk", 5, 0, 0, 100, 5, 100, 0, 1, 0, 0, nullptr},
                    GateCase{"lower build against the disk", 5, 0, 0, 100, 5, 99, 0, 1, -1, 10, nullptr},
                    GateCase{"lower build in installer mode", 5, 0, 0, 100, 5, 99, 1, 1, -1, 10, nullptr}),
    [](const testing::TestParamInfo<GateCase> &info) { return std::to_string(info.index); });

TEST(GateArguments, MissingRecordsOrCode)
{
    SystemVersionInfo s{};
    PatchVersionInfo p{};
    int code = kUntouched;
    // Null records give -1 with the code untouched; a null code pointer also gives -1.
    EXPECT_EQ(UPDTCheckVersion(nullptr, &p, 0, 0, &code), -1);
    EXPECT_EQ(UPDTCheckVersion(&s, nullptr, 0, 0, &code), -1);
    EXPECT_EQ(code, kUntouched);
    EXPECT_EQ(UPDTCheckVersion(&s, &p, 0, 0, nullptr), -1);
}

}  // namespace
