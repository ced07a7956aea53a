// ubi_probe OPERATION ARGS...: runs one operation and prints its result on
// standard output.
//
//   erase DEV                      UPDTFlashErase result
//   write DEV FILE                 UPDTNandWrite result
//   fits DEV SIZE                  UPDTNandImageFits result
//   device PART|-                  SzUPDTGetNandDeviceByName: "RC DEVICE" ("-" for
//                                  none; PART "-" passes no name)
//   install MOUNT RECORD...        ORVAUbifsVolumeInstallPatch result
//   verify MOUNT RECORD...         ORVAUbifsVolumeVerifyPatch result
//   restore VOLUME RECORD...       ORVAUbifsVolumeRestorePatch result, with
//                                  gszVolumePath VOLUME
//
// A RECORD is PART:FILE:NEEDUPDATE, e.g. "rd.gz:rd.bin:1"; the records make
// the image list (gPatchInfo for restore).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "boot/ubi_volume.h"
#include "flash/nand.h"
#include "core/run.h"

namespace {

// The texts the records point at live as long as the program.
std::vector<std::string> gTexts;

bool ParseRecords(int argc, char **argv, int first)
{
    gPatchInfoCount = 0;
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    gTexts.reserve(size_t{2} * UPDT_PATCH_INFO_MAX);
    for (int i = first; i < argc; ++i) {
        if (gPatchInfoCount >= UPDT_PATCH_INFO_MAX) return false;
        const std::string r = argv[i];
        const size_t a = r.find(':'), b = r.rfind(':');
        if (a == std::string::npos || b == a) return false;
        gTexts.push_back(r.substr(0, a));
        const char *part = gTexts.back().c_str();
        gTexts.push_back(r.substr(a + 1, b - a - 1));
        PatchInfo &p = gPatchInfo[gPatchInfoCount++];
        p.part = part;
        p.file = gTexts.back().c_str();
        p.fneedupdate = static_cast<int>(std::strtol(r.c_str() + b + 1, nullptr, 10));
        p.frequired = 1;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3) return 2;
    const std::string op = argv[1];
    if (op == "erase" && argc == 3) {
        std::printf("%d\n", UPDTFlashErase(argv[2]));
    } else if (op == "write" && argc == 4) {
        std::printf("%d\n", UPDTNandWrite(argv[2], argv[3]));
    } else if (op == "fits" && argc == 4) {
        std::printf("%d\n", UPDTNandImageFits(argv[2], std::strtoull(argv[3], nullptr, 10)));
    } else if (op == "device" && argc == 3) {
        const char *device = "unset";
        const int rc = SzUPDTGetNandDeviceByName(std::strcmp(argv[2], "-") ? argv[2] : nullptr, &device);
        std::printf("%d %s\n", rc, device ? device : "-");
    } else if ((op == "install" || op == "verify") && ParseRecords(argc, argv, 3)) {
        std::printf("%d\n", op == "install" ? ORVAUbifsVolumeInstallPatch(gPatchInfo, gPatchInfoCount, argv[2])
                                            : ORVAUbifsVolumeVerifyPatch(gPatchInfo, gPatchInfoCount, argv[2]));
    } else if (op == "restore" && ParseRecords(argc, argv, 3)) {
        (void)std::snprintf(gszVolumePath, sizeof gszVolumePath, "%s", argv[2]);
        std::printf("%d\n", ORVAUbifsVolumeRestorePatch());
    } else {
        return 2;
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
