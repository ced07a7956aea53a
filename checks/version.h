// Version records of a system tree and of an update, and the upgrade gate.
#pragma once
#include <cstdint>

// The version of an installed system: "unique" of its
// "/etc.defaults/orvainfo.conf" (the model), and the numbers of its
// "/etc.defaults/VERSION".
typedef struct SystemVersionInfo {
    char unique[129];      // model identifier, at most 128 characters
    int32_t majorVersion;  // "majorversion"
    int32_t minorVersion;  // "minorversion"
    int32_t vxmVersion;    // majorVersion x 100 + the last two digits of minorVersion (5.1 is 501)
    int32_t buildNumber;   // "buildnumber"
    int32_t buildPhase;    // "buildphase"
} SystemVersionInfo;

// The version of an update, from its "VERSION" file, with the unpacked
// sizes of its pieces that the staging weighs.
typedef struct PatchVersionInfo {
    char unique[129];            // model identifier the update is for
    int32_t majorVersion;        // "majorversion"
    int32_t minorVersion;        // "minorversion"
    int32_t buildPhase;          // "buildphase"
    int32_t buildNumber;         // "buildnumber"
    int32_t vxmVersion;          // as SystemVersionInfo's
    int64_t extractSize;         // KiB, "extractsize": hda1.tgz unpacked
    int64_t packageExtractSize;  // KiB, "packageextractsize"
    int64_t indexdbExtractSize;  // KiB, "indexdbextractsize"
    int64_t hdpackExtractSize;   // KiB, "orvahdpackimgextractsize"
} PatchVersionInfo;

// Reads the version of the system tree at root (its
// "/etc.defaults/orvainfo.conf" and "/etc.defaults/VERSION") into *info.
// Returns 0. Returns -1 with *code set: UPDT_ERR_SYSTEM_UNIQUE (8) when
// "unique" cannot be read, UPDT_ERR_SYSTEM_VERSION (6) when a version value
// cannot be read (missing, or longer than its buffer: major and minor 4
// characters, phase 16, build 8) or the build number is 0 or the version
// below 1.0 (*info is then filled). Returns -1 without touching *code for
// a null argument. Every failure is logged; *info is written only once all
// values were read.
int UPDTGetSystemVersion(const char *root, SystemVersionInfo *info, int *code);
// Reads "<updateDir>/VERSION" (a non-empty, readable regular file) into
// *info. Returns 0. Returns -1 with *code set: UPDT_ERR_PATCH_UNIQUE (9)
// when "unique" cannot be read, UPDT_ERR_PATCH_VERSION (7) for anything
// else (file missing or not regular, a value missing or too long, the
// build number 0 or the version below 1.0, *info then filled). Returns -1
// without touching *code for a null argument. Failures are logged (but the
// missing "unique").
int UPDTGetPatchVersion(const char *updateDir, PatchVersionInfo *info, int *code);
// The upgrade gate: may the update *patch go onto the system *system?
// installerMode: the run is the installer's (network-install mode), which
// waives the intermediate-release rule; onDiskTarget: *system is the system
// installed on a disk (check-only mode). Either lets an equal build number
// pass; otherwise the update's build must be higher. Returns 0 and appends
// "Upgrade from version ... to version ..." to the update log. Returns -1
// with *code set: UPDT_ERR_MAJOR_VERSION (13) when either major version is
// 1 or less; UPDT_ERR_INTERMEDIATE (20) when, outside installerMode, the
// system is older than 5.0 (the message file then names the release to
// install first: 2.1, 4.3 or 5.0); UPDT_ERR_BUILD_NUMBER (10) for a build
// that does not rise. Returns -1 without touching *code for a null
// argument. Logs the build numbers compared.
int UPDTCheckVersion(const SystemVersionInfo *system, const PatchVersionInfo *patch, int installerMode,
                     int onDiskTarget, int *code);
