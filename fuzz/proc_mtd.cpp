// The boot loader's search of the kernel's MTD table ("/proc/mtd"): the
// partition named "u-boot" (or a name from the input) and its device.
//
// Input: a byte with the size of the device-path buffer (1 to 64) and, in
// its top bit, whether the name looked for is the first line of the table
// rather than "u-boot"; then the table.
#include <cstdio>
#include <cstring>
#include <string>

#include "boot/uboot.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const size_t cbDevice = (data[0] & 63) + 1;
    std::string table(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::string part = UBOOT_PART_NAME;
    if (data[0] & 128) {
        const size_t end = table.find('\n');
        part = table.substr(0, end);
        table = end == std::string::npos ? std::string() : table.substr(end + 1);
        part = part.c_str();  // the name ends at a NUL
    }

    FILE *file = fmemopen(table.data(), table.size(), "r");
    if (!file) return 0;  // an empty table cannot be opened this way
    std::string device(cbDevice + 8, '\x5A');
    int number = -7;
    const int rc = UBootFindMtdPartition(file, part.c_str(), device.data(), cbDevice, &number);
    std::fclose(file);
    FUZZ_CHECK(rc == -1 || rc == 0 || rc == 1, std::to_string(rc));
    FUZZ_CHECK(device.compare(cbDevice, 8, std::string(8, '\x5A')) == 0, "wrote past the device buffer");
    if (rc == 1) {
        FUZZ_CHECK(number >= 0, std::to_string(number));
        FUZZ_CHECK(device.c_str() == "/dev/mtd" + std::to_string(number), device.c_str());
    } else {
        FUZZ_CHECK(number == -7, "number set without a match");
    }
    return 0;
}
