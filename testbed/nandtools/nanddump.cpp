// Stand-in for the appliance's "/usr/orva/bin/nanddump" (mtd-utils):
//
//   nanddump [-q] [--bb=padbad|dumpbad|skipbad] [-s START] [-l LENGTH] [-f FILE] MTD_DEVICE
//
// dumps the device's data (no out-of-band bytes) from START (page-aligned)
// for LENGTH bytes (0 or none: to the device's end) to FILE or standard
// output. The dump is made of whole pages: a length that ends inside a
// page dumps that page whole. Bad NAND blocks, as mtd-utils treats them:
// padbad (the default) dumps them as 0xFF; dumpbad dumps what they hold;
// skipbad leaves them out of the dump and moves the end one block further
// for each one skipped (not past the device's end), so LENGTH counts good
// bytes. Exit status 0, or 1 when anything failed.
#include <algorithm>
#include <string>
#include <vector>

#include "mtd_device.h"

using namespace nandtools;

namespace {

int Usage()
{
    std::fprintf(stderr,
                 "usage: nanddump [-q] [--bb=padbad|dumpbad|skipbad] [-s START] [-l LENGTH] [-f FILE] MTD_DEVICE\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    gProgram = "nanddump";
    bool quiet = false;
    uint64_t start = 0, length = 0;
    const char *output = nullptr;
    enum { kPadBad, kDumpBad, kSkipBad } badBlocks = kPadBad;
    auto method = [&](const std::string &m) {
        if (m == "padbad") badBlocks = kPadBad;
        else if (m == "dumpbad") badBlocks = kDumpBad;
        else if (m == "skipbad") badBlocks = kSkipBad;
        else return false;
        return true;
    };
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
        const std::string a = argv[i];
        if (a == "-q" || a == "--quiet") quiet = true;
        else if ((a == "-s" || a == "--startaddress") && i + 1 < argc) {
            if (!ParseNumber(argv[++i], &start)) return Usage();
        } else if ((a == "-l" || a == "--length") && i + 1 < argc) {
            if (!ParseNumber(argv[++i], &length)) return Usage();
        } else if (a.rfind("--bb=", 0) == 0) {
            if (!method(a.substr(5))) return Usage();
        } else if (a == "--bb" && i + 1 < argc) {
            if (!method(argv[++i])) return Usage();
        } else if ((a == "-f" || a == "--file") && i + 1 < argc) {
            output = argv[++i];
        } else return Usage();
    }
    if (argc - i != 1) return Usage();
    const char *path = argv[i];

    Device dev;
    if (!dev.Open(path, O_RDONLY)) return 1;
    const uint64_t page = dev.page, block = dev.info.erasesize;
    if (start % page) {
        Error("the start address (-s parameter) is not page-aligned!\nThe pagesize of this NAND Flash is 0x%llx.",
              static_cast<unsigned long long>(page));
        return 1;
    }
    uint64_t end = start + length;
    if (length == 0 || end > dev.info.size) end = dev.info.size;

    int out = 1;
    if (output) {
        out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) {
            ErrorErrno(errno, "open failed", output);
            return 1;
        }
    }
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd > 1) close(fd);
        }
    } closer{out};

    if (!quiet) {
        std::fprintf(stderr, "Block size %u, page size %llu, OOB size %u\n", dev.info.erasesize,
                     static_cast<unsigned long long>(page), dev.info.oobsize);
        std::fprintf(stderr, "Dumping data starting at 0x%08llx and ending at 0x%08llx...\n",
                     static_cast<unsigned long long>(start), static_cast<unsigned long long>(end));
    }
    std::vector<char> buffer(page);
    int bad = 0;
    for (uint64_t at = start; at < end; at += page) {
        if (at == start || at % block == 0) {
            bad = dev.IsBad(at - at % block);
            if (bad < 0) {
                ErrorErrno(errno, "MTD get bad block failed", path);
                return 1;
            }
            if (bad && badBlocks == kSkipBad) {
                end = std::min<uint64_t>(end + block, dev.info.size);
                at = at - at % block + block - page;
                continue;
            }
        }
        const uint64_t n = std::min<uint64_t>(page, dev.info.size - at);
        if (bad && badBlocks == kPadBad) {
            std::fill(buffer.begin(), buffer.end(), '\xFF');
        } else if (!ReadAll(dev.fd, buffer.data(), n, at)) {
            ErrorErrno(errno, "MTD read failure", path);
            return 1;
        }
        if (!WriteAll(out, buffer.data(), n)) {
            ErrorErrno(errno, "write failed", output ? output : "standard output");
            return 1;
        }
    }
    if (out > 1 && close(out) != 0) {
        closer.fd = -1;
        ErrorErrno(errno, "write failed", output);
        return 1;
    }
    closer.fd = -1;
    return 0;
}
