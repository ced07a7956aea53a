// The shell command-line builder: words quoted so the shell reads each as
// one word, and a line that does not fit refused as a whole.
#include <gtest/gtest.h>

#include <string>

#include "core/command_line.h"

namespace {

TEST(CommandLine, WordsAreQuotedOnlyWhenTheShellWouldReadThemOtherwise)
{
    struct Case {
        const char *word;
        const char *line;
    } cases[] = {
        {"/volume1/upd@te/hda1.tgz", "/bin/mv -f /volume1/upd@te/hda1.tgz"},
        {"a b", "/bin/mv -f 'a b'"},
        {"it's", "/bin/mv -f 'it'\\''s'"},
        {"$(touch x)", "/bin/mv -f '$(touch x)'"},
        {"", "/bin/mv -f ''"},
    };
    for (const Case &c : cases) {
        UPDTCommandLine<64> line("/bin/mv -f");
        line.words({c.word});
        EXPECT_TRUE(line.fits()) << c.word;
        EXPECT_STREQ(line.c_str(), c.line);
    }
    UPDTCommandLine<64> dd("/bin/dd if=");
    dd.quoted("/dev/mtd2").text(" of=").quoted("a\"b").text(" bs=").number(16384);
    EXPECT_STREQ(dd.c_str(), "/bin/dd if=\"/dev/mtd2\" of='a\"b' bs=16384");
}

// A line exactly as long as the buffer holds fits; one character more is
// refused, and stays refused whatever follows; the text keeps only the whole
// pieces before the one that did not fit.
TEST(CommandLine, ALineThatDoesNotFitIsRefused)
{
    const std::string fill(10, 'x');  // "echo " + 10 + NUL = 16
    UPDTCommandLine<16> exact("echo ");
    exact.word(fill.c_str());
    EXPECT_TRUE(exact.fits());
    EXPECT_EQ(std::string(exact.c_str()), "echo " + fill);

    struct Case {
        const char *what;
        void (*build)(UPDTCommandLine<16> &);
    } cases[] = {
        {"a plain word one too long", [](UPDTCommandLine<16> &l) { l.word("xxxxxxxxxxx").text(" ;"); }},
        {"a word whose quotes do not fit", [](UPDTCommandLine<16> &l) { l.word("xxxxxxx y").word("z"); }},
        {"a text one too long", [](UPDTCommandLine<16> &l) { l.text("xxxxxxxxxxx").word("z"); }},
        {"a double-quoted word whose closing quote does not fit",
         [](UPDTCommandLine<16> &l) { l.quoted("xxxxxxxxx").text("z"); }},
        {"a number", [](UPDTCommandLine<16> &l) { l.number(12345678901ull); }},
        {"no word at all", [](UPDTCommandLine<16> &l) { l.word(nullptr).text("z"); }},
    };
    for (const Case &c : cases) {
        UPDTCommandLine<16> line("echo ");
        c.build(line);
        EXPECT_FALSE(line.fits()) << c.what;
        EXPECT_STREQ(line.c_str(), "echo ") << c.what;
    }
}

}  // namespace
