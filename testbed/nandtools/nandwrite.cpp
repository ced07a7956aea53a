// Stand-in for the appliance's "/usr/orva/bin/nandwrite" (mtd-utils):
//
//   nandwrite -p MTD_DEVICE INPUTFILE
//
// writes the file to the device from its start, page by page, skipping bad
// NAND blocks; -p pads the last page with 0xFF. Nothing is erased: the
// pages written must be erased already. Exit status 0, or 1 when anything
// failed. It takes no other command line: the program calls the
// appliance's tool with exactly these, and anything beyond them may be
// what the appliance's version lacks.
#include <algorithm>
#include <string>

#include "mtd_device.h"

using namespace nandtools;

namespace {

int Usage()
{
    std::fprintf(stderr, "usage: nandwrite -p MTD_DEVICE INPUTFILE\n");
    return 1;
}

bool ReadInput(int fd, std::string *out)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        out->append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

int main(int argc, char **argv)
{
    gProgram = "nandwrite";
    if (argc != 4 || std::strcmp(argv[1], "-p") != 0 || argv[2][0] == '-' || !std::strcmp(argv[3], "-"))
        return Usage();
    const char *path = argv[2];
    const char *input = argv[3];

    std::string data;
    const int in = open(input, O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        ErrorErrno(errno, "open failed", input);
        return 1;
    }
    const bool got = ReadInput(in, &data);
    const int readErr = errno;
    close(in);
    if (!got) {
        ErrorErrno(readErr, "read failed", input);
        return 1;
    }

    Device dev;
    if (!dev.Open(path, O_RDWR)) return 1;
    const uint64_t page = dev.page, block = dev.info.erasesize;
    const uint64_t start = 0;
    // -p: the last page padded with erased bytes
    if (data.size() % page) data.append(page - data.size() % page, '\xFF');
    if (start + data.size() > dev.info.size) {
        Error("Image %s does not fit into device %s", input, path);
        return 1;
    }
    if (lseek(dev.fd, static_cast<off_t>(start), SEEK_SET) < 0) {
        ErrorErrno(errno, "seek failed", path);
        return 1;
    }

    uint64_t at = start;
    size_t done = 0;
    uint64_t checkedBlock = UINT64_MAX;
    while (done < data.size()) {
        // Entering a block: skip it (and the next ones) while bad.
        while (at / block != checkedBlock) {
            const uint64_t blockStart = at - at % block;
            const int bad = dev.IsBad(blockStart);
            if (bad < 0) {
                ErrorErrno(errno, "MTD get bad block failed", path);
                return 1;
            }
            if (!bad) {
                checkedBlock = at / block;
                std::printf("Writing data to block %llu at offset 0x%llx\n",
                                static_cast<unsigned long long>(at / block), static_cast<unsigned long long>(at));
                break;
            }
            std::printf("Bad block at %llx, will be skipped\n", static_cast<unsigned long long>(blockStart));
            at = blockStart + block;
            if (at + (data.size() - done) > dev.info.size) {
                Error("too many bad blocks, cannot complete request");
                return 1;
            }
            if (lseek(dev.fd, static_cast<off_t>(at), SEEK_SET) < 0) {
                ErrorErrno(errno, "seek failed", path);
                return 1;
            }
        }
        if (!WriteAll(dev.fd, data.data() + done, page)) {
            ErrorErrno(errno, "MTD write failure", path);
            return 1;
        }
        done += page;
        at += page;
    }
    return 0;
}
