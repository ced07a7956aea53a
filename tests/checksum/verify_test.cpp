// Verification of a directory against its checksum file: the format's edge
// cases over small fixtures, each run in a sandbox whose "/usr/bin/cksum" is
// the project's stand-in.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <functional>

#include "checksum/checksum.h"
#include "package_builder.h"
#include "sandbox.h"

namespace {

using testbed::BindOver;
using testbed::Exists;
using testbed::InPrivateNamespace;
using testbed::ReadFile;
using testbed::WriteFile;

const std::string kDir = "/tmp/pkg";
const std::string kWork = "/tmp/work";  // the working directory of a case
const char *const kMarkers[] = {"m1", "m2", "m3", "m4", "m5", "m6"};

std::string At(const std::string &name) { return kDir + "/" + name; }
void Put(const std::string &name, const std::string &content) { WriteFile(At(name), content); }

// The builder's line for a file of kDir, spot check at offset.
testbed::ChecksumLine LineOf(const std::string &name, uint64_t offset = 0)
{
    std::string error;
    auto line = testbed::MakeChecksumLine(kDir, name, offset, &error);
    return line ? *line : testbed::ChecksumLine{"?", "?", error, 0, 0};
}

std::string Text(const std::vector<testbed::ChecksumLine> &lines)
{
    std::string text;
    for (const auto &l : lines) text += l.text();
    return text;
}

// Three images as a package holds them.
std::vector<testbed::ChecksumLine> Images()
{
    std::string ramdisk(1000, '\0');
    for (size_t i = 0; i < ramdisk.size(); ++i) ramdisk[i] = static_cast<char>(i * 7);
    Put("zImage", "kernel image bytes");
    Put("rd.bin", ramdisk);
    Put("vendor", "v");
    return {LineOf("zImage", 5), LineOf("rd.bin", 700), LineOf("vendor")};
}

// "123456789" as "a": "3421780262 9 a 9 202" (offset 0: "1234").
std::string FileA()
{
    Put("a", "123456789");
    return "3421780262 9 a ";
}

std::string Hundred()
{
    std::string s(100, '\0');
    for (int i = 0; i < 100; ++i) s[i] = static_cast<char>(i);
    Put("h", s);
    return "";
}

std::string BlockDevice()
{
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir("/dev"), closedir);
    while (d && true) {
        const dirent *e = readdir(d.get());
        if (!e) break;
        struct stat st;
        const std::string path = std::string("/dev/") + e->d_name;
        if (lstat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) return path;
    }
    return "";
}

// Binds a host device node into kDir under name.
bool BindDevice(const std::string &device, const std::string &name)
{
    Put(name, "");
    return BindOver(device, At(name));
}

struct VerifyCase {
    const char *name;
    int summaryRequired;
    int expected;
    // Prepares kDir; returns the checksum file's text, "NOFILE" for none, or
    // "SKIP why".
    std::function<std::string()> prepare;
};

const VerifyCase kCases[] = {
    // Summary line.
    {"AllMatchNoSummary", 0, 0, [] { return Text(Images()); }},
    {"SummaryRequiredButMissing", 1, ORVA_CKSUM_ERR_MISMATCH, [] { return Text(Images()); }},
    {"SummaryRequiredAndPresent", 1, 0,
     [] {
         auto l = Images();
         return Text(l) + testbed::SummaryLine(l);
     }},
    {"SummaryNotRequiredButChecked", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         return Text(l) + "#Orvacksum 1 2 3\n";
     }},
    {"SummaryBlanksAfterHash", 1, 0,
     [] {
         auto l = Images();
         return Text(l) + "# \t" + testbed::SummaryLine(l).substr(1);
     }},
    {"SummaryFirstWithZeroTotals", 0, ORVA_CKSUM_ERR_MISMATCH, [] { return "#Orvacksum 0 0 0\n" + Text(Images()); }},
    {"LinesAfterSummaryNeverRead", 1, 0,
     [] {
         auto l = Images();
         return Text(l) + testbed::SummaryLine(l) + "\n" + "garbage\n" + "1 2 missing 3 4\n";
     }},
    {"SummarySizeTotalDiffers", 1, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         auto wrong = l;
         wrong[2].size = "2";  // one more than the file's size
         return Text(l) + testbed::SummaryLine(wrong);
     }},
    {"SummarySampleTotalDiffers", 1, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         auto wrong = l;
         wrong[0].sample += 1;
         return Text(l) + testbed::SummaryLine(wrong);
     }},
    {"SummaryTagCaseDiffers", 1, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         return Text(l) + "#OrvaCksum" + testbed::SummaryLine(l).substr(10);
     }},
    {"SummaryNumberMissing", 1, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         std::string s = testbed::SummaryLine(l);
         return Text(l) + s.substr(0, s.rfind(' ')) + "\n";
     }},
    // 32-bit totals wrap: two links whose positions and samples pass 2^31.
    {"SummaryTotalsWrap", 1, 0,
     [] {
         symlink("x", At("l1").c_str());
         symlink("y", At("l2").c_str());
         std::vector<testbed::ChecksumLine> l = {{"0", "1", "l1", 2000000001, 2000000000},
                                                 {"0", "1", "l2", 2000000001, 2000000000}};
         return Text(l) + "#Orvacksum 2 -294967294 -294967296\n";
     }},
    // Line structure.
    {"BlankLineBetweenLines", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         return l[0].text() + "\n" + l[1].text();
     }},
    {"EmptyChecksumFile", 0, ORVA_CKSUM_ERR_MISMATCH, [] { return std::string(); }},
    {"NoChecksumFile", 0, ORVA_CKSUM_ERR_OPEN, [] { return std::string("NOFILE"); }},
    {"LastLineWithoutNewline", 0, 0,
     [] {
         std::string t = Text(Images());
         return t.substr(0, t.size() - 1);
     }},
    {"FieldMissing", 0, ORVA_CKSUM_ERR_MISMATCH, [] { return FileA() + "9\n"; }},
    // The 16th character of the checksum becomes the size, and "9" the name.
    {"ChecksumFieldOf16Characters", 0, ORVA_CKSUM_ERR_STAT,
     [] {
         FileA();
         return std::string("0000003421780262 9 a 9 202\n");
     }},
    // A field longer than 15 characters is cut and its rest is the next
    // field: the sample reads as 202, the rest "0" is a sixth field.
    {"SampleFieldCutAt15", 0, 0, [] { return FileA() + "9 0000000000002020\n"; }},
    {"BlanksAndTabsBetweenFields", 0, 0,
     [] {
         FileA();
         return std::string("  3421780262\t 9  a\t9 202\n");
     }},
    {"TextAfterFifthFieldNotRead", 0, 0, [] { return FileA() + "9 202" + std::string(400, ' ') + "x y z\n"; }},
    // A line longer than 511 characters is read as two; the rest is a line
    // of blanks with empty fields.
    {"LineLongerThan511", 0, ORVA_CKSUM_ERR_MISMATCH, [] { return FileA() + "9 202" + std::string(520, ' ') + "\n"; }},
    // Content and tool output.
    {"ChecksumDiffers", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         FileA();
         return std::string("3421780263 9 a 9 202\n");
     }},
    {"SizeDiffers", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         FileA();
         return std::string("3421780262 8 a 9 202\n");
     }},
    {"SizeTextDiffersFromToolOutput", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         FileA();
         return std::string("3421780262 09 a 9 202\n");
     }},
    {"OneByteOfAnImageChanged", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         auto l = Images();
         std::string rd = ReadFile(At("rd.bin")).value_or("");
         rd[123] ^= 1;  // far from the spot check at 700
         Put("rd.bin", rd);
         return Text(l);
     }},
    {"FolderListed", 0, ORVA_CKSUM_ERR_COMMAND,
     [] {
         mkdir(At("sub").c_str(), 0755);
         return std::string("0 0 sub 0 0\n");
     }},
    {"MissingFile", 0, ORVA_CKSUM_ERR_STAT, [] { return Text(Images()) + "1 1 nothere 1 0\n"; }},
    // The joined path would pass 255 characters; cut there it names another
    // file, which matches the line. It is refused, not verified in its place.
    {"PathLongerThan255IsNotCut", 0, ORVA_CKSUM_ERR_STAT,
     [] {
         const std::string name(250, 'n');
         const std::string cut = name.substr(0, 255 - (kDir.size() + 1));
         Put(cut, "123456789");
         return "3421780262 9 " + name + " 9 202\n";
     }},
    // A name that climbs out of the folder is refused before anything is
    // read there, even when what it names would match.
    {"NameClimbingOutOfTheFolder", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         WriteFile("/tmp/outside", "123456789");
         return std::string("3421780262 9 ../outside 9 202\n");
     }},
    {"NameClimbingThroughASubfolder", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         FileA();
         mkdir(At("sub").c_str(), 0755);
         return std::string("3421780262 9 sub/../a 9 202\n");
     }},
    {"NameThroughALinkedFolder", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         mkdir("/tmp/outside", 0755);
         WriteFile("/tmp/outside/a", "123456789");
         (void)!symlink("/tmp/outside", At("sub").c_str());  // without it "sub/a" is not found at all
         return std::string("3421780262 9 sub/a 9 202\n");
     }},
    {"NameThroughARealFolder", 0, 0,
     [] {
         mkdir(At("sub").c_str(), 0755);
         Put("sub/a", "123456789");
         return std::string("3421780262 9 sub//a 9 202\n");
     }},
    {"NameWithDotsInIt", 0, 0,
     [] {
         Put("a..b", "123456789");
         return std::string("3421780262 9 ./a..b 9 202\n");
     }},
    // Spot checks.
    {"TwoByteFileOffset0", 0, 0,
     [] {
         Put("two", "ab");
         return LineOf("two").checksum + " 2 two 2 195\n";
     }},
    {"TwoByteFilePositionBelowSize", 0, ORVA_CKSUM_ERR_POSITION,
     [] {
         Put("two", "ab");
         return LineOf("two").checksum + " 2 two 1 195\n";
     }},
    {"HundredBytesOffset99ReadsBytes95To98", 0, 0,
     [] {
         Hundred();
         return LineOf("h").checksum + " 100 h 199 386\n";
     }},
    {"HundredBytesOffset99NotTheLastFour", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         Hundred();
         return LineOf("h").checksum + " 100 h 199 390\n";
     }},
    {"EmptyFileAnyPosition", 0, 0,
     [] {
         Put("e", "");
         return std::string("0 0 e 12345 2767\n");
     }},
    {"EmptyFileWrongSample", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         Put("e", "");
         return std::string("0 0 e 0 0\n");
     }},
    {"SymlinkPositionSizePlus7", 0, 0,
     [] {
         symlink("some/target", At("lnk").c_str());
         return std::string("0 11 lnk 18 7\n");
     }},
    {"SymlinkChecksumNotZero", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] {
         symlink("some/target", At("lnk").c_str());
         return std::string("1 11 lnk 18 7\n");
     }},
    {"CharacterDevice", 0, 0,
     [] { return BindDevice("/dev/null", "null") ? "0 0 null 0 1814\n" : "SKIP cannot bind /dev/null"; }},
    {"CharacterDeviceWrongSample", 0, ORVA_CKSUM_ERR_MISMATCH,
     [] { return BindDevice("/dev/null", "null") ? "0 0 null 0 2552\n" : "SKIP cannot bind /dev/null"; }},
    {"BlockDevice", 0, 0,
     [] {
         const std::string dev = BlockDevice();
         if (dev.empty()) return std::string("SKIP no block device here");
         return BindDevice(dev, "blk") ? std::string("0 0 blk 0 2552\n") : "SKIP cannot bind " + dev;
     }},
    {"Fifo", 0, 0,
     [] {
         mkfifo(At("fifo").c_str(), 0644);
         return std::string("0 0 fifo 77 1824\n");
     }},
    // Names that a shell would take apart run nothing: each is one argument.
    {"NamesAShellWouldRun", 1, 0,
     [] {
         std::vector<testbed::ChecksumLine> l;
         for (const char *name : {"x;touch${IFS}m1", "$(touch${IFS}m2)", "`touch${IFS}m3`", "q'\"q", "a&&touch${IFS}m4",
                                  "b|touch${IFS}m5>m6"}) {
             Put(name, name);
             l.push_back(LineOf(name, 3));
         }
         return Text(l) + testbed::SummaryLine(l);
     }},
};

void PrintTo(const VerifyCase &c, std::ostream *os) { *os << c.name; }

class VerifyChecksumFile : public testing::TestWithParam<VerifyCase> {
protected:
    void SetUp() override
    {
        std::string why = SandboxUnsupported();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_P(VerifyChecksumFile, Result)
{
    const VerifyCase &c = GetParam();
    auto got = InPrivateNamespace(
        [&] {
            mkdir(kDir.c_str(), 0755);
            mkdir(kWork.c_str(), 0755);
            if (chdir(kWork.c_str()) != 0) return std::string("no work dir");
            const std::string text = c.prepare();
            if (text.rfind("SKIP", 0) == 0) return text;
            if (text != "NOFILE") WriteFile(At(ORVA_CHECKSUM_FILE), text);
            std::string out = std::to_string(ORVABootVerifyChecksumFile(kDir.c_str(), c.summaryRequired));
            for (const char *m : kMarkers)
                if (Exists(kWork + "/" + m)) out += std::string(" ran:") + m;
            return out;
        },
        Sandbox());
    ASSERT_TRUE(got.has_value());
    if (got->rfind("SKIP", 0) == 0) GTEST_SKIP() << *got;
    EXPECT_EQ(*got, std::to_string(c.expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, VerifyChecksumFile, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<VerifyCase> &info) { return std::string(info.param.name); });

TEST(VerifyPatch, NoDirectory)
{
    EXPECT_EQ(ORVABootVerifyPatch(nullptr), ORVA_CKSUM_ERR_NO_DIR);
    EXPECT_EQ(ORVABootVerifyPatch(""), ORVA_CKSUM_ERR_NO_DIR);
}

// The driver's entry point: a summary is not required, and a directory whose
// path holds shell syntax is checked as it is.
TEST(VerifyPatch, ChecksDirectoryWithoutRequiringSummary)
{
    std::string why = SandboxUnsupported();
    if (!why.empty()) GTEST_SKIP() << why;
    auto got = InPrivateNamespace(
        [] {
            const std::string dir = "/tmp/boot mnt;touch${IFS}m1";
            mkdir("/tmp/work", 0755);
            if (chdir("/tmp/work") != 0) return std::string("no work dir");
            testbed::PackageBuilder pkg(dir);
            pkg.file("zImage", std::string(5000, 'k')).file("rd.bin", "ramdisk").options().writeVersion = false;
            std::string error;
            if (!pkg.build(&error)) return error;
            std::string out = std::to_string(ORVABootVerifyPatch(dir.c_str()));
            out += " " + std::to_string(ORVABootVerifyChecksumFile(dir.c_str(), 1));
            // The tool's answer for the last file checked stays in place.
            out += " " + ReadFile(ORVA_CKSUM_OUTPUT).value_or("");
            if (Exists("/tmp/work/m1")) out += " ran";
            return out;
        },
        Sandbox());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "0 14336 " + std::to_string(testbed::Crc32(std::string(5000, 'k'))) +
                        " 5000 /tmp/boot mnt;touch${IFS}m1/zImage\n");
}

}  // namespace
