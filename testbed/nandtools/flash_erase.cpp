// Stand-in for the appliance's "/usr/orva/bin/flash_erase" (mtd-utils):
//
//   flash_erase MTD_DEVICE START_OFFSET BLOCK_COUNT
//
// erases BLOCK_COUNT erase blocks from START_OFFSET (block-aligned); a count
// of 0 erases up to the device's end. Bad NAND blocks are skipped. Exit
// status 0, or 1 when anything failed. It takes no option: the program
// calls the appliance's tool with the device and "0 0" only, and an option
// beyond that may be one the appliance's version lacks.
#include <algorithm>
#include "mtd_device.h"

using namespace nandtools;

int main(int argc, char **argv)
{
    gProgram = "flash_erase";
    const int i = 1;
    uint64_t start = 0, count = 0;
    if (argc != 4 || argv[i][0] == '-' || !ParseNumber(argv[i + 1], &start) || !ParseNumber(argv[i + 2], &count)) {
        std::fprintf(stderr, "usage: flash_erase MTD_DEVICE START_OFFSET BLOCK_COUNT\n");
        return 1;
    }
    const char *path = argv[i];
    Device dev;
    if (!dev.Open(path, O_RDWR)) return 1;
    const uint64_t block = dev.info.erasesize;
    if (start % block) {
        Error("%s: start offset 0x%llx is not aligned to an erase block (0x%llx)", path,
              static_cast<unsigned long long>(start), static_cast<unsigned long long>(block));
        return 1;
    }
    const uint64_t blocks = (dev.info.size - std::min<uint64_t>(start, dev.info.size)) / block;
    if (count == 0) count = blocks;
    if (start >= dev.info.size || count > blocks) {
        Error("%s: %llu blocks at 0x%llx pass the device's end (0x%x)", path, static_cast<unsigned long long>(count),
              static_cast<unsigned long long>(start), dev.info.size);
        return 1;
    }
    for (uint64_t n = 0; n < count; ++n) {
        const uint64_t at = start + n * block;
        const int bad = dev.IsBad(at);
        if (bad < 0) {
            ErrorErrno(errno, "MTD get bad block failed", path);
            return 1;
        }
        if (bad) {
            std::printf("Skipping bad block at %08llx\n", static_cast<unsigned long long>(at));
            continue;
        }
        erase_info_user erase{static_cast<uint32_t>(at), static_cast<uint32_t>(block)};
        if (ioctl(dev.fd, MEMERASE, &erase) != 0) {
            const int err = errno;
            std::fprintf(stderr, "\n");
            ErrorErrno(err, "MTD Erase failure", path);
            return 1;
        }
        std::printf("\rErasing %llu Kibyte @ %llx -- %2llu %% complete ",
                        static_cast<unsigned long long>(block / 1024), static_cast<unsigned long long>(at),
                        static_cast<unsigned long long>((n + 1) * 100 / count));
    }
    std::printf("\n");
    return 0;
}
