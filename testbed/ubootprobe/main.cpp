// uboot_probe VOLUME UPDATEDIR GROUP: sets the run state (gszVolumePath,
// gszUpdateDir, gfGroupUpdate) as the driver would, runs
// UpdateUBootWithOrvabootPresent in the current directory and prints
// "rc N" on standard output.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "boot/uboot.h"
#include "core/run.h"

int main(int argc, char **argv)
{
    if (argc != 4 || std::strlen(argv[1]) >= sizeof gszVolumePath || std::strlen(argv[2]) >= sizeof gszUpdateDir) {
        std::fprintf(stderr, "usage: uboot_probe VOLUME UPDATEDIR GROUP\n");
        return 2;
    }
    std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", argv[1]);
    std::snprintf(gszUpdateDir, sizeof gszUpdateDir, "%s", argv[2]);
    gfGroupUpdate = std::atoi(argv[3]);
    std::printf("rc %d\n", UpdateUBootWithOrvabootPresent());
    return 0;
}
