// Which kind of volume does a path name, and its number.
#include <climits>
#include <cstring>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

namespace {
struct Prefix {
    const char *text;
    int kind;
};
// Longer prefixes first: "/volume" is the start of all of them.
// clang-format off: one row a prefix
constexpr Prefix kPrefixes[] = {
    {"/volumeX", VOLUME_KIND_X},       {"/volumeUSB", VOLUME_KIND_USB},
    {"/volumeSATA", VOLUME_KIND_SATA}, {"/volumeGluster", VOLUME_KIND_GLUSTER},
    {"/volume", VOLUME_KIND_INTERNAL},
};
// clang-format on

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal value of the leading digits (0 when there are none); a value
// too large for an int stays at INT_MAX.
int LeadingNumber(const char *text, const char **end)
{
    long long value = 0;
    while (IsDigit(*text)) {
        if (value < INT_MAX) value = value * 10 + (*text - '0');
        ++text;
    }
    *end = text;
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}
}  // namespace

int OLIBCVolumePathParse(const char *path, VOLUME_PATH_INFO *result)
{
    if (!path || !result) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (const Prefix &prefix : kPrefixes) {
        const size_t length = std::strlen(prefix.text);
        if (std::strncmp(path, prefix.text, length) != 0) continue;
        const char *end = nullptr;
        const int number = LeadingNumber(path + length, &end);
        if ((prefix.kind == VOLUME_KIND_INTERNAL || prefix.kind == VOLUME_KIND_X) && *end != '\0' && *end != '/') break;
        result->number = number;
        result->kind = prefix.kind;
        return 1;
    }
    OLOG(LOG_DEBUG, "%s:%d NOT supported volume path: %s", path);
    return 0;
}
