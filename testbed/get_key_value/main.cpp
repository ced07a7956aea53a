// get_key_value FILE KEY: writes the value of KEY in FILE as the first line
// of standard output. Exit status 0 when the key has a value, 1 when it has
// none, 2 for a usage error or an unreadable file. For the tests: when
// /tmp/get_key_value.signals exists, the signal mask and the ignored
// signals the tool was started with are appended to it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/olibc.h"
#include "lib/unique_fd.h"

namespace {
// Where a test asks for the signal state the tool was started with: when
// this file exists, the tool appends its "SigBlk:" and "SigIgn:" lines.
constexpr const char kSignalRecord[] = "/tmp/get_key_value.signals";

void RecordSignals()
{
    FILE *record = std::fopen(kSignalRecord, "r+");
    if (!record) return;
    std::unique_ptr<FILE, decltype(&std::fclose)> closer(record, &std::fclose);
    std::unique_ptr<FILE, decltype(&std::fclose)> status(std::fopen("/proc/self/status", "r"), &std::fclose);
    if (!status || std::fseek(record, 0, SEEK_END) != 0) return;
    char line[256];
    while (std::fgets(line, sizeof line, status.get())) {
        if (std::strncmp(line, "SigBlk:", 7) == 0 || std::strncmp(line, "SigIgn:", 7) == 0)
            (void)std::fputs(line, record);
    }
}
}  // namespace

int main(int argc, char **argv)
{
    RecordSignals();
    if (argc != 3) {
        (void)std::fprintf(stderr, "usage: %s FILE KEY\n", argv[0]);
        return 2;
    }
    const int needed = OLIBCFileGetKeyValue(argv[1], argv[2], nullptr, 0, 0);
    if (needed < 0) return 2;
    if (needed == 0) return 1;
    std::unique_ptr<char, FreeDeleter> value(static_cast<char *>(std::malloc(static_cast<size_t>(needed))));
    if (!value || OLIBCFileGetKeyValue(argv[1], argv[2], value.get(), needed, 0) != needed) return 2;
    std::printf("%s\n", value.get());
    return std::fflush(stdout) == 0 ? 0 : 2;
}
