// Trimming of keys and values: white space at both ends, then one pair of
// enclosing double quotes.
#include <cstring>

#include "lib/olibc.h"

namespace {
bool IsTrimSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

int OLIBCStrTrimSpace(char *source, char *destination)
{
    if (!source) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t length = std::strlen(source);
    // A target that starts inside the text after its first byte would be
    // overwritten before it is read.
    if (destination && destination > source && destination <= source + length) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *target = destination ? destination : source;

    const char *begin = source;
    while (*begin && IsTrimSpace(*begin)) ++begin;
    if (!*begin) {
        target[0] = '\0';
        return 0;
    }
    const char *end = source + length;  // one past the last kept character
    while (end > begin && IsTrimSpace(end[-1])) --end;
    if (end - begin >= 2 && begin[0] == '"' && end[-1] == '"') {
        ++begin;
        --end;
    }
    const size_t span = static_cast<size_t>(end - begin);
    std::memmove(target, begin, span);
    target[span] = '\0';
    return static_cast<int>(span);
}
