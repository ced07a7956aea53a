// The partition-table row that "/sbin/sfdisk -l -uS -N<n>" prints, read as
// the capacity check reads it: the first line, at most 255 characters.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "checks/capacity.h"
#include "fuzz_support.h"
#include "lib/olibc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string output(reinterpret_cast<const char *>(data), size);
    FILE *stream = fmemopen(output.data(), output.size(), "r");
    if (!stream) return 0;
    char line[256];
    const bool got = OLIBCProcFgets(line, sizeof line, stream) != nullptr;
    std::fclose(stream);
    if (!got) return 0;

    uint64_t start = 12345;
    uint32_t id = 678;
    const int64_t sectors = RCPartitionLineParse(line, &start, &id);
    if (sectors < 0) {
        FUZZ_CHECK(sectors == -1, std::to_string(sectors));
        FUZZ_CHECK(start == 12345 && id == 678, "a refused row set its results");
        return 0;
    }
    // Field 2 is the start sector: never negative, never a wrapped sign.
    const char *p = line;
    for (int field = 0; field < 1; ++field) {
        while (*p == ' ' || *p == '\t') ++p;
        while (*p && *p != ' ' && *p != '\t') ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    FUZZ_CHECK(*p != '-', line);
    return 0;
}
