// Does a key=value line carry a given key?
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

int OLIBCFileLineKeyMatch(char *line, const char *key)
{
    if (!line || !key) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    std::unique_ptr<char, FreeDeleter> work(static_cast<char *>(std::malloc(std::strlen(line) + 1)));
    if (!work) return 0;
    if (line[0] == '#' || line[0] == ';') return 0;

    // The key is the first non-empty piece before an "=": leading "="
    // characters are skipped. The line is split in place.
    char *save = nullptr;
    char *piece = strtok_r(line, "=", &save);
    if (!piece) return 0;
    if (OLIBCStrTrimSpace(piece, work.get()) < 0) return 0;
    return std::strcmp(work.get(), key) == 0 ? 1 : 0;
}
