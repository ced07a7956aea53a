// Verification of a boot file system against its checksum file, over a
// small directory that holds every kind of entry the verification knows:
// an empty file, files of 2 and 100 bytes, a file from the input, a
// symbolic link, a FIFO and a character device.
//
// Input: a flags byte (bit 0: the summary line is required), the checksum
// file, a NUL, and the content of the file "data".
//
// The checksum tool "/usr/bin/cksum" is the testbed's stand-in, bound over
// the path in a private mount namespace; "/tmp/cksum.tmp" is on the
// private /tmp.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "checksum/checksum.h"
#include "fuzz_support.h"

namespace {

const std::string kDir = "/tmp/boot";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::PrivateSystem();
    fuzz::BindFile(FUZZ_CKSUM_TOOL, ORVA_CKSUM_TOOL);
    fuzz::MakeDirs(kDir);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += static_cast<char>('A' + i % 26);
    if (!fuzz::WriteFile(kDir + "/empty", "") || !fuzz::WriteFile(kDir + "/two", "AB") ||
        !fuzz::WriteFile(kDir + "/hundred", hundred) || symlink("hundred", (kDir + "/link").c_str()) != 0 ||
        mkfifo((kDir + "/fifo").c_str(), 0644) != 0 ||
        mknod((kDir + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0)
        fuzz::Fail("set-up of the verified directory");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const auto parts = fuzz::Sections(data + 1, size - 1, 2);
    FUZZ_CHECK(fuzz::WriteFile(kDir + "/" + ORVA_CHECKSUM_FILE, parts[0]), "checksum file");
    FUZZ_CHECK(fuzz::WriteFile(kDir + "/data", parts.size() > 1 ? parts[1] : std::string_view()), "data");

    const int rc = ORVABootVerifyChecksumFile(kDir.c_str(), data[0] & 1);
    if (std::getenv("FUZZ_SHOW")) std::fprintf(stderr, "result 0x%04X\n", rc);
    switch (rc) {
    case ORVA_CKSUM_OK:
    case ORVA_CKSUM_ERR_OPEN:
    case ORVA_CKSUM_ERR_READ:
    case ORVA_CKSUM_ERR_SEEK:
    case ORVA_CKSUM_ERR_STAT:
    case ORVA_CKSUM_ERR_POSITION:
    case ORVA_CKSUM_ERR_MISMATCH:
    case ORVA_CKSUM_ERR_COMMAND: break;
    default: fuzz::Fail("result code", std::to_string(rc));
    }
    return 0;
}
