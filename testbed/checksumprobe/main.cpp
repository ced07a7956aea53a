// checksum_probe OPERATION ARGS...: runs one operation and prints its result
// on standard output.
//
//   verify DIR               ORVABootVerifyPatch: "rc N" (N in hexadecimal, 0xNNNN)
//   verifyfile DIR REQUIRED  ORVABootVerifyChecksumFile
//   getcksum PATH            UPDTGetCksum: "rc N|checksum|size"
//   compare FILE LEN MTD     UPDTCompareMtdImage: "rc N"
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "checksum/checksum.h"

int main(int argc, char **argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "verify") == 0) {
        std::printf("rc 0x%04X\n", static_cast<unsigned>(ORVABootVerifyPatch(argv[2])));
    } else if (argc >= 4 && std::strcmp(argv[1], "verifyfile") == 0) {
        std::printf("rc 0x%04X\n", static_cast<unsigned>(ORVABootVerifyChecksumFile(argv[2], std::atoi(argv[3]))));
    } else if (argc >= 3 && std::strcmp(argv[1], "getcksum") == 0) {
        char sum[16] = "", size[16] = "";
        const int rc = UPDTGetCksum(argv[2], sum, size);
        std::printf("rc %d|%s|%s\n", rc, sum, size);
    } else if (argc >= 5 && std::strcmp(argv[1], "compare") == 0) {
        const int rc =
            UPDTCompareMtdImage(argv[2], static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), std::atoi(argv[4]));
        std::printf("rc %d\n", rc);
    } else {
        std::fprintf(stderr,
                     "usage: checksum_probe verify DIR | verifyfile DIR REQUIRED | getcksum PATH | "
                     "compare FILE LEN MTD\n");
        return 2;
    }
    return 0;
}
