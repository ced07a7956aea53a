// Reading the value of a key from a key=value file.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

namespace {
using CharPtr = std::unique_ptr<char, FreeDeleter>;
}

// With a null buffer and a size of 0, it only counts: it returns the value's length plus one. It
// returns 0 when no line matches. Flag bit 0 keeps scanning so that the last matching line
// decides, not the first.
int OLIBCFileGetKeyValue(const char *path, const char *key, char *buffer, int size, int flags)
{
    if (!path || !key || flags < 0 || size < 0 || (!buffer && size != 0)) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    UniqueFile fp(std::fopen(path, "re"));
    if (!fp) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }
    struct stat st {};
    // fopen can open a directory for reading, so fstat rejects one here.
    if (fstat(fileno(fp.get()), &st) != 0 || S_ISDIR(st.st_mode)) {
        OLIBC_ERR_SET(OLIBC_ERR_OPEN);
        return -1;
    }

    int result = 0;
    CharPtr value;  // the value that decides the result
    char *raw = nullptr;
    size_t capacity = 0;
    CharPtr line;
    for (;;) {
        const ssize_t got = getline(&raw, &capacity, fp.get());
        (void)line.release();  // getline owns the buffer now, and may have moved it
        line.reset(raw);
        if (got < 0) break;

        // Matching is done on a copy, because OLIBCFileLineKeyMatch splits its line in place.
        CharPtr copy(strdup(raw));
        if (!copy) continue;
        if (!OLIBCFileLineKeyMatch(copy.get(), key)) continue;

        char *save = nullptr;
        if (!strtok_r(raw, "=", &save)) continue;
        // Leading "=" characters are skipped, and the value runs from after the first "=" that
        // follows the key to the line end. For example, "a=b=c\n" gives "b=c".
        char *rest = strtok_r(nullptr, "\n", &save);
        // A matching line with nothing after its "=" ends the search with 0, even when the last
        // match is wanted.
        if (!rest) {
            result = 0;
            value.reset();
            break;
        }
        // Trims rest in place, so "  abc \n" becomes "abc" with a length of 3 and a result of 4.
        const int length = OLIBCStrTrimSpace(rest, nullptr);
        if (length < 0) continue;
        value.reset(strdup(rest));
        if (!value) {
            OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
            return -1;
        }
        result = length + 1;
        if (!(flags & 1)) break;
    }

    // A buffer too small for the value and its NUL fails and is left untouched.
    if (buffer && result > size) {
        OLIBC_ERR_SET(OLIBC_ERR_BUFFER_SMALL);
        return -1;
    }
    if (buffer && value) std::memcpy(buffer, value.get(), static_cast<size_t>(result));
    // A missing key sets the error code but returns 0, not -1.
    if (result == 0) OLIBC_ERR_SET(OLIBC_ERR_KEY_NOT_FOUND);
    return result;
}
