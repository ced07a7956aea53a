// Stand-in for the appliance's "/usr/orva/bin/nanddump" (mtd-utils), taking
// exactly the options the updater may give it and nothing more:
//
//   nanddump -l LENGTH -f FILE MTD_DEVICE
//
// (options in any order, as getopt takes them) dumps the device's data (no
// out-of-band bytes) from its start for LENGTH bytes (0: to the device's
// end) to FILE. The dump is made of whole pages: a length that ends inside
// a page dumps that page whole. A bad NAND block is dumped as 0xFF bytes
// and counts towards LENGTH, as mtd-utils does by default. Any other option
// (--bb=, -s, -q, ...), or a missing one, is refused with the usage text.
// Exit status 0, or 1 when anything failed.
#include <getopt.h>

#include <algorithm>
#include <vector>

#include "mtd_device.h"

using namespace nandtools;

namespace {

int Usage()
{
    (void)std::fprintf(stderr, "usage: nanddump -l LENGTH -f FILE MTD_DEVICE\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    gProgram = "nanddump";
    uint64_t length = 0;
    const char *output = nullptr;
    bool haveLength = false;
    opterr = 0;
    for (int c; (c = getopt(argc, argv, "l:f:")) != -1;) {
        if (c == 'l' && ParseNumber(optarg, &length)) haveLength = true;
        else if (c == 'f') output = optarg;
        else return Usage();
    }
    if (!haveLength || !output || argc - optind != 1) return Usage();
    const char *path = argv[optind];

    Device dev;
    if (!dev.Open(path, O_RDONLY)) return 1;
    const uint64_t page = dev.page, block = dev.info.erasesize;
    uint64_t end = length;
    if (length == 0 || end > dev.info.size) end = dev.info.size;

    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        ErrorErrno(errno, "open failed", output);
        return 1;
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0) close(fd);
        }
    } closer{out};

    (void)std::fprintf(stderr, "Block size %u, page size %llu, OOB size %u\n", dev.info.erasesize,
                       static_cast<unsigned long long>(page), dev.info.oobsize);
    (void)std::fprintf(stderr, "Dumping data starting at 0x%08llx and ending at 0x%08llx...\n", 0ULL,
                       static_cast<unsigned long long>(end));
    std::vector<char> buffer(page);
    int bad = 0;
    for (uint64_t at = 0; at < end; at += page) {
        if (at % block == 0) {
            bad = dev.IsBad(at);
            if (bad < 0) {
                ErrorErrno(errno, "MTD get bad block failed", path);
                return 1;
            }
        }
        const uint64_t n = std::min<uint64_t>(page, dev.info.size - at);
        if (bad) {
            std::fill(buffer.begin(), buffer.end(), '\xFF');
        } else if (!ReadAll(dev.fd, buffer.data(), n, at)) {
            ErrorErrno(errno, "MTD read failure", path);
            return 1;
        }
        if (!WriteAll(out, buffer.data(), n)) {
            ErrorErrno(errno, "write failed", output);
            return 1;
        }
    }
    closer.fd = -1;
    if (close(out) != 0) {
        ErrorErrno(errno, "write failed", output);
        return 1;
    }
    return 0;
}
