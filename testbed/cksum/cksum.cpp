// The appliance's checksum tool, as far as the updater relies on it:
//
//   cksum [-o 3] [file...]
//
// For each file (standard input when none is named) one line "CRC SIZE NAME"
// ("CRC SIZE" for standard input), the CRC and the byte count in decimal.
// With "-o 3" the CRC is the 32-bit CRC of ISO/IEC 8802-3 as zlib computes
// it; without options it is the CRC of POSIX cksum (the length folded in,
// the result complemented). A file that cannot be read is reported on
// standard error and makes the exit status 1; the other files are still
// summed.
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

enum class Algorithm { Posix, Crc32 };

uint32_t gPosixTable[256];

void InitPosixTable()
{
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i << 24;
        for (int k = 0; k < 8; ++k) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : (c << 1);
        gPosixTable[i] = c;
    }
}

uint32_t PosixUpdate(uint32_t crc, const unsigned char *p, size_t n)
{
    for (size_t i = 0; i < n; ++i) crc = (crc << 8) ^ gPosixTable[((crc >> 24) ^ p[i]) & 0xFF];
    return crc;
}

uint32_t PosixFinish(uint32_t crc, uint64_t length)
{
    // The length, least significant byte first, without trailing zero bytes.
    for (; length != 0; length >>= 8) {
        const unsigned char b = static_cast<unsigned char>(length & 0xFF);
        crc = PosixUpdate(crc, &b, 1);
    }
    return ~crc;
}

// Sums one descriptor to its end; false with errno on a read error.
bool Sum(int fd, Algorithm algorithm, uint32_t *crcOut, uint64_t *lengthOut)
{
    static unsigned char buffer[1 << 16];
    uint32_t crc = 0;
    uLong zcrc = crc32(0L, Z_NULL, 0);
    uint64_t length = 0;
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        if (algorithm == Algorithm::Crc32) zcrc = crc32(zcrc, buffer, static_cast<uInt>(n));
        else crc = PosixUpdate(crc, buffer, static_cast<size_t>(n));
        length += static_cast<uint64_t>(n);
    }
    *crcOut = algorithm == Algorithm::Crc32 ? static_cast<uint32_t>(zcrc) : PosixFinish(crc, length);
    *lengthOut = length;
    return true;
}

int Usage()
{
    std::fprintf(stderr, "usage: cksum [-o 3] [file ...]\n");
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    Algorithm algorithm = Algorithm::Posix;
    int opt;
    while ((opt = getopt(argc, argv, "+o:")) != -1) {
        if (opt != 'o') return Usage();
        if (std::strcmp(optarg, "3") != 0) {
            std::fprintf(stderr, "cksum: unsupported algorithm -o %s\n", optarg);
            return Usage();
        }
        algorithm = Algorithm::Crc32;
    }
    InitPosixTable();

    int status = 0;
    uint32_t crc = 0;
    uint64_t length = 0;
    if (optind >= argc) {
        if (!Sum(0, algorithm, &crc, &length)) {
            std::fprintf(stderr, "cksum: -: %s\n", std::strerror(errno));
            return 1;
        }
        std::printf("%" PRIu32 " %" PRIu64 "\n", crc, length);
        return std::fflush(stdout) == 0 ? 0 : 1;
    }
    for (int i = optind; i < argc; ++i) {
        const int fd = open(argv[i], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(errno));
            status = 1;
            continue;
        }
        const bool ok = Sum(fd, algorithm, &crc, &length);
        const int savedErrno = errno;
        close(fd);
        if (!ok) {
            std::fprintf(stderr, "cksum: %s: %s\n", argv[i], std::strerror(savedErrno));
            status = 1;
            continue;
        }
        std::printf("%" PRIu32 " %" PRIu64 " %s\n", crc, length, argv[i]);
    }
    if (std::fflush(stdout) != 0) status = 1;
    return status;
}
