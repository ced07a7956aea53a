// Stand-in for "/sbin/sfdisk" inside the simulated appliance.
//
//   sfdisk -l -uS -N<n> <disk>
//
// prints the table row of partition <n> of <disk> and exits with 0. The
// rows come from the table file /etc/testbed/sfdisk.table (or the file named
// by SFDISK_TABLE), one line per partition:
//
//   /dev/sda1=/dev/sda1            63    273104    273042  83  Linux
//
// The text after the first '=' is printed as it stands, followed by a line
// end, so a test can make the row empty, short or malformed. A partition
// without a line prints nothing and exits with 1. Every call is appended to
// /etc/testbed/sfdisk.log (one line, the arguments joined by spaces) when
// that folder exists.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr const char kDefaultTable[] = "/etc/testbed/sfdisk.table";
constexpr const char kCallLog[] = "/etc/testbed/sfdisk.log";

void LogCall(int argc, char **argv)
{
    FILE *log = std::fopen(kCallLog, "a");
    if (!log) return;
    for (int i = 1; i < argc; ++i) std::fprintf(log, "%s%s", i > 1 ? " " : "", argv[i]);
    std::fputc('\n', log);
    std::fclose(log);
}

int Usage()
{
    std::fprintf(stderr, "usage: sfdisk -l -uS -N<n> <disk>\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    LogCall(argc, argv);
    if (argc != 5 || std::strcmp(argv[1], "-l") != 0 || std::strcmp(argv[2], "-uS") != 0 ||
        std::strncmp(argv[3], "-N", 2) != 0)
        return Usage();
    char *end = nullptr;
    const long number = std::strtol(argv[3] + 2, &end, 10);
    if (end == argv[3] + 2 || *end != '\0' || number <= 0) return Usage();

    std::string partition = argv[4];
    if (!partition.empty() && partition.back() >= '0' && partition.back() <= '9') partition += 'p';
    partition += std::to_string(number);

    const char *tablePath = std::getenv("SFDISK_TABLE");
    FILE *table = std::fopen(tablePath && *tablePath ? tablePath : kDefaultTable, "r");
    if (!table) {
        std::fprintf(stderr, "sfdisk: %s: cannot read the partition table\n", argv[4]);
        return 1;
    }
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t got;
    int status = 1;
    while ((got = getline(&line, &capacity, table)) >= 0) {
        std::string text(line, static_cast<size_t>(got));
        if (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        const size_t eq = text.find('=');
        if (eq == std::string::npos || text.compare(0, eq, partition) != 0 || eq != partition.size()) continue;
        std::printf("%s\n", text.c_str() + eq + 1);
        status = 0;
        break;
    }
    std::free(line);
    std::fclose(table);
    if (status != 0) std::fprintf(stderr, "sfdisk: %s: no such partition\n", partition.c_str());
    return status;
}
