// Version records of a system tree and of an update, and the upgrade gate.
#include "checks/version.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include <span>

#include "lib/olibc.h"
#include "lib/olibc_log.h"
#include "core/command.h"
#include "core/report.h"
#include "core/run.h"

namespace {

constexpr const char kConfSuffix[] = "/etc.defaults/orvainfo.conf";
constexpr const char kVersionSuffix[] = "/etc.defaults/VERSION";
constexpr const char kVersionFile[] = "VERSION";

// Buffer sizes of the values read: a longer value does not fit and counts
// as unreadable.
constexpr int kUniqueSize = 129;
constexpr int kMajorSize = 5;
constexpr int kMinorSize = 5;
constexpr int kPhaseSize = 17;
constexpr int kBuildSize = 9;
constexpr int kSizeValueSize = 128;

constexpr int kSystemPathSize = 128;
constexpr int kPatchPathSize = 512;

// Decimal text to integer as atoi/atoll read it (leading blanks, a sign,
// digits up to the first other character, 0 without digits), but a value
// out of range is held at the range's end instead of being undefined.
int32_t ToInt32(const char *text)
{
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

int64_t ToInt64(const char *text) { return static_cast<int64_t>(std::strtoll(text, nullptr, 10)); }

// Only the last two decimal digits of the minor version count; the
// remainder keeps the sign of the minor version.
int32_t VxmVersion(int32_t major, int32_t minor)
{
    return static_cast<int32_t>(static_cast<int64_t>(major) * 100 + minor % 100);
}

// Reads one value; true when the key is there with a value that fits.
bool ReadValue(const char *path, const char *key, char *buffer, int size)
{
    return OLIBCFileGetKeyValue(path, key, buffer, size, 0) >= 1;
}

// One value of a version file: its key, the buffer it is read into, and
// what the log says when it cannot be read.
struct VersionField {
    const char *key;
    char *value;
    int size;
    const char *failure;
};

// The first of fields that cannot be read from path, or null when every
// one is read.
const VersionField *FirstUnreadable(const char *path, std::span<const VersionField> fields)
{
    for (const VersionField &field : fields)
        if (!ReadValue(path, field.key, field.value, field.size)) return &field;
    return nullptr;
}

}  // namespace

int UPDTGetSystemVersion(const char *root, SystemVersionInfo *info, int *code)
{
    if (!root || !info || !code) {
        OLOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }

    // A root too long for the path buffer cannot be read: the cut path
    // would name some other file.
    char confPath[kSystemPathSize];
    char unique[kUniqueSize] = "";
    const bool confFits = OLIBCPathJoin(confPath, sizeof confPath, root, kConfSuffix);
    if (!confFits || !ReadValue(confPath, "unique", unique, sizeof unique)) {
        OLOG(LOG_ERR, "%s:%d fail to read company in %s", confPath);
        *code = UPDT_ERR_SYSTEM_UNIQUE;
        return -1;
    }

    char versionPath[kSystemPathSize];
    char major[kMajorSize] = "", minor[kMinorSize] = "", phase[kPhaseSize] = "", build[kBuildSize] = "";
    const bool versionFits = OLIBCPathJoin(versionPath, sizeof versionPath, root, kVersionSuffix);
    const VersionField fields[] = {
        {"majorversion", major, sizeof major, "fail to read major version in"},
        {"minorversion", minor, sizeof minor, "fail to read minor version in"},
        {"buildphase", phase, sizeof phase, "fail to read buildphase in"},
        {"buildnumber", build, sizeof build, "fail to read buildnumber in"},
    };
    // A path that does not fit reads as the first value missing.
    const VersionField *failed = versionFits ? FirstUnreadable(versionPath, fields) : &fields[0];
    if (failed) {
        OLOG(LOG_ERR, "%s:%d %s %s", failed->failure, versionPath);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }

    info->majorVersion = ToInt32(major);
    info->minorVersion = ToInt32(minor);
    info->vxmVersion = VxmVersion(info->majorVersion, info->minorVersion);
    info->buildPhase = ToInt32(phase);
    info->buildNumber = ToInt32(build);
    (void)std::snprintf(info->unique, sizeof info->unique, "%s", unique);

    if (info->buildNumber == 0 || info->vxmVersion <= 99) {
        OLOG(LOG_ERR, "%s:%d bad buildnumber or version of system in [%s]: %s, %s, %s", root, build, major, minor);
        *code = UPDT_ERR_SYSTEM_VERSION;
        return -1;
    }
    return 0;
}

int UPDTGetPatchVersion(const char *updateDir, PatchVersionInfo *info, int *code)
{
    if (!updateDir || !info || !code) {
        OLOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }

    char path[kPatchPathSize];
    const bool fits = OLIBCPathJoin(path, sizeof path, updateDir, kVersionFile);
    struct stat st;
    if (!fits || stat(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0 || !(st.st_mode & S_IRUSR)) {
        OLOG(LOG_ERR, "%s:%d the file [%s]", path);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    char unique[kUniqueSize] = "";
    if (!ReadValue(path, "unique", unique, sizeof unique)) {
        *code = UPDT_ERR_PATCH_UNIQUE;
        return -1;
    }

    char major[kMajorSize] = "", minor[kMinorSize] = "", phase[kPhaseSize] = "", build[kBuildSize] = "";
    char extract[kSizeValueSize] = "", package[kSizeValueSize] = "", indexdb[kSizeValueSize] = "",
         hdpack[kSizeValueSize] = "";
    const VersionField fields[] = {
        {"majorversion", major, sizeof major, "Fail to read new major version"},
        {"minorversion", minor, sizeof minor, "Fail to read new minor version"},
        {"buildphase", phase, sizeof phase, "Fail to read new build phase"},
        {"buildnumber", build, sizeof build, "Fail to read new build number"},
        {"extractsize", extract, sizeof extract, "Fail to get patch size"},
        {"packageextractsize", package, sizeof package, "Fail to get package size"},
        {"indexdbextractsize", indexdb, sizeof indexdb, "Fail to get indexdb size"},
        {"orvahdpackimgextractsize", hdpack, sizeof hdpack, "Fail to get orvahdpack size"},
    };
    if (const VersionField *failed = FirstUnreadable(path, fields)) {
        OLOG(LOG_ERR, "%s:%d %s", failed->failure);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }

    (void)std::snprintf(info->unique, sizeof info->unique, "%s", unique);
    info->majorVersion = ToInt32(major);
    info->minorVersion = ToInt32(minor);
    info->buildPhase = ToInt32(phase);
    info->buildNumber = ToInt32(build);
    info->extractSize = ToInt64(extract);
    info->packageExtractSize = ToInt64(package);
    info->indexdbExtractSize = ToInt64(indexdb);
    info->hdpackExtractSize = ToInt64(hdpack);
    info->vxmVersion = VxmVersion(info->majorVersion, info->minorVersion);

    if (info->buildNumber == 0 || info->vxmVersion <= 99) {
        OLOG(LOG_ERR, "%s:%d bad buildnumber or version of patch in [%s]: %s, %s, %s", path, build, major, minor);
        *code = UPDT_ERR_PATCH_VERSION;
        return -1;
    }
    return 0;
}

int UPDTCheckVersion(const SystemVersionInfo *system, const PatchVersionInfo *patch, int installerMode,
                     int onDiskTarget, int *code)
{
    if (!system || !patch || !code) {
        OLOG(LOG_ERR, "%s:%d bad parameters");
        return -1;
    }

    if (system->majorVersion <= 1 || patch->majorVersion <= 1) {
        OLOG(LOG_ERR, "%s:%d orgMajorVersion=%d, patch version: %d", system->majorVersion, patch->majorVersion);
        *code = UPDT_ERR_MAJOR_VERSION;
        return -1;
    }

    if (!installerMode && system->vxmVersion <= 499) {
        OLOG(LOG_ERR, "%s:%d orgVXMVersion=%d", system->vxmVersion);
        const char *text;
        if (system->vxmVersion <= 200) text = "Please upgrade to VXM 2.1 first.";
        else if (system->vxmVersion <= 402) text = "Please upgrade to VXM 4.3 first.";
        else text = "Please upgrade to VXM 5.0 first.";
        UPDTSetExtraMessage(text);
        *code = UPDT_ERR_INTERMEDIATE;
        return -1;
    }

    const bool equalAllowed = installerMode || onDiskTarget;
    const bool buildOk =
        equalAllowed ? patch->buildNumber >= system->buildNumber : patch->buildNumber > system->buildNumber;
    OLOG(LOG_ERR, "%s:%d orgBuildNumber = %d, newBuildNumber=%d", system->buildNumber, patch->buildNumber);
    if (!buildOk) {
        *code = UPDT_ERR_BUILD_NUMBER;
        return -1;
    }

    char line[256];
    (void)std::snprintf(line, sizeof line, "Upgrade from version %d.%d.%d.%d to version %d.%d.%d.%d",
                        system->majorVersion, system->minorVersion, system->buildPhase, system->buildNumber,
                        patch->majorVersion, patch->minorVersion, patch->buildPhase, patch->buildNumber);
    UPDTLogAppend(line);
    return 0;
}
