// Shell command lines built in a fixed buffer, the one way the program
// writes a line that runs through the shell.
#pragma once
#include <cinttypes>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "core/command.h"
#include "lib/olibc_log.h"

// A command line of at most N - 1 characters: texts go in as they are,
// words quoted as one shell word each (UPDTShellWord), numbers in decimal.
// A line that does not fit is refused: fits() is false from the first piece
// that did not fit on, and the text keeps only the whole pieces before it
// (for a log line), never a cut one.
template <size_t N>
class UPDTCommandLine {
    static_assert(N > 1, "a command line needs room");

public:
    UPDTCommandLine() = default;
    explicit UPDTCommandLine(const char *head) { text(head); }

    // The text as it is (a null text is refused).
    UPDTCommandLine &text(const char *s)
    {
        if (!fits_ || !s) return Refuse();
        const size_t n = std::strlen(s);
        if (used_ + n >= N) return Refuse();
        std::memcpy(buffer_ + used_, s, n + 1);
        used_ += n;
        return *this;
    }
    // The argument as one shell word: unchanged when plain, else quoted.
    UPDTCommandLine &word(const char *s)
    {
        if (!fits_ || !s) return Refuse();
        const int n = UPDTShellWord(buffer_ + used_, N - used_, s);
        if (n < 0) return Refuse();
        used_ += static_cast<size_t>(n);
        return *this;
    }
    // Each argument as a word after a space.
    UPDTCommandLine &words(std::initializer_list<const char *> list)
    {
        for (const char *s : list) text(" ").word(s);
        return *this;
    }
    // The argument in double quotes, where they keep it literal; as a shell
    // word otherwise.
    UPDTCommandLine &quoted(const char *s)
    {
        if (!s || std::strpbrk(s, "\"$`\\\n")) return word(s);
        const size_t mark = used_;
        text("\"").text(s).text("\"");
        if (!fits_) {
            used_ = mark;
            buffer_[used_] = '\0';
        }
        return *this;
    }
    // The number in decimal.
    UPDTCommandLine &number(uint64_t v)
    {
        char digits[24];
        (void)std::snprintf(digits, sizeof digits, "%" PRIu64, v);
        return text(digits);
    }

    // Whether every piece so far fitted whole.
    bool fits() const { return fits_; }
    // The line: whole when fits(), else its whole pieces before the first
    // that did not fit.
    const char *c_str() const { return buffer_; }

private:
    UPDTCommandLine &Refuse()
    {
        fits_ = false;
        buffer_[used_] = '\0';
        return *this;
    }

    char buffer_[N] = "";
    size_t used_ = 0;
    bool fits_ = true;
};

// Runs a built line through the shell: UPDTShellStatus of it. A line that
// did not fit is never run: it is logged ("command line too long") and -1
// is returned.
template <size_t N>
int UPDTShellStatus(const UPDTCommandLine<N> &line)
{
    if (!line.fits()) {
        OLOG(LOG_ERR, "%s:%d command line too long [%.64s...]", line.c_str());
        return -1;
    }
    return UPDTShellStatus(line.c_str());
}
