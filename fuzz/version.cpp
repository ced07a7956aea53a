// The version records of a system tree and of an update, and the upgrade
// gate between them.
//
// Input: a flags byte, then the system's "orvainfo.conf", the system's
// "VERSION" and the update's "VERSION", separated by NULs. Flags: bit 0
// installer mode; bit 1 the system is the one on disk; bit 2 the update's
// VERSION lacks the owner-read bit; bit 3 the update's VERSION is a
// directory; bit 4 the system has no VERSION.
#include <sys/stat.h>

#include <string>

#include "checks/version.h"
#include "fuzz_support.h"

namespace {

const std::string kRoot = "/tmp/ver/root";
const std::string kUpdate = "/tmp/ver/upd";

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::PrivateSystem();
    fuzz::MakeDirs(kRoot + "/etc.defaults");
    fuzz::MakeDirs(kUpdate);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) return 0;
    const uint8_t flags = data[0];
    const auto parts = fuzz::Sections(data + 1, size - 1, 3);
    auto part = [&](size_t i) { return i < parts.size() ? parts[i] : std::string_view(); };

    const std::string conf = kRoot + "/etc.defaults/orvainfo.conf";
    const std::string systemVersion = kRoot + "/etc.defaults/VERSION";
    const std::string updateVersion = kUpdate + "/VERSION";
    fuzz::RemoveAll(systemVersion);
    fuzz::RemoveAll(updateVersion);
    FUZZ_CHECK(fuzz::WriteFile(conf, part(0)), conf);
    if (!(flags & 16)) FUZZ_CHECK(fuzz::WriteFile(systemVersion, part(1)), systemVersion);
    if (flags & 8) {
        fuzz::MakeDirs(updateVersion);
    } else {
        FUZZ_CHECK(fuzz::WriteFile(updateVersion, part(2)), updateVersion);
        if (flags & 4) chmod(updateVersion.c_str(), 0200);
    }

    SystemVersionInfo system{};
    PatchVersionInfo patch{};
    int systemCode = 0, patchCode = 0, gateCode = 0;
    const int s = UPDTGetSystemVersion(kRoot.c_str(), &system, &systemCode);
    const int p = UPDTGetPatchVersion(kUpdate.c_str(), &patch, &patchCode);
    FUZZ_CHECK(s == 0 ? systemCode == 0 : (systemCode == 6 || systemCode == 8), std::to_string(systemCode));
    FUZZ_CHECK(p == 0 ? patchCode == 0 : (patchCode == 7 || patchCode == 9), std::to_string(patchCode));
    if (p == 0) FUZZ_CHECK(patch.buildNumber != 0 && patch.vxmVersion > 99, "an invalid update was accepted");
    if (s == 0 && p == 0) {
        const int installer = flags & 1, onDisk = (flags >> 1) & 1;
        const int g = UPDTCheckVersion(&system, &patch, installer, onDisk, &gateCode);
        if (g == 0) {
            FUZZ_CHECK(system.majorVersion > 1 && patch.majorVersion > 1, "major version below 2 passed");
            FUZZ_CHECK(patch.buildNumber > system.buildNumber ||
                           ((installer || onDisk) && patch.buildNumber == system.buildNumber),
                       "build number does not rise");
            FUZZ_CHECK(installer || system.vxmVersion > 499, "too old a system passed");
        } else {
            FUZZ_CHECK(gateCode == 10 || gateCode == 13 || gateCode == 20, std::to_string(gateCode));
        }
    }
    // The gate's message and log line go to the private /tmp and /var/log.
    fuzz::RemoveAll("/tmp/update.message");
    fuzz::RemoveAll("/var/log/orvaupdate.log");
    return 0;
}
