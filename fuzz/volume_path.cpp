// The volume-path classifier on any text.
#include <climits>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "lib/olibc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string path(reinterpret_cast<const char *>(data), size);  // cut at a NUL by the parser
    VOLUME_PATH_INFO info{-1, -1};
    const int rc = OLIBCVolumePathParse(path.c_str(), &info);
    if (rc == 0) return 0;
    FUZZ_CHECK(rc == 1, path);
    FUZZ_CHECK(std::strncmp(path.c_str(), "/volume", 7) == 0, path);
    FUZZ_CHECK(info.number >= 0, path);
    const int kinds[] = {1, 2, 4, 8, 64};
    bool known = false;
    for (int k : kinds) known = known || info.kind == k;
    FUZZ_CHECK(known, path + " kind " + std::to_string(info.kind));
    if (info.kind == 1 || info.kind == 2) {
        // "/volume" or "/volumeX", digits, then the end or "/".
        const char *p = path.c_str() + (info.kind == 1 ? 7 : 8);
        while (*p >= '0' && *p <= '9') ++p;
        FUZZ_CHECK(*p == '\0' || *p == '/', path);
    }
    return 0;
}
