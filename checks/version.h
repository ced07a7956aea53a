// Version records of a system tree and of an update, and the upgrade gate.
#pragma once
#include <cstdint>

typedef struct SystemVersionInfo {
    char unique[129];
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t vxmVersion;
    int32_t buildNumber;
    int32_t buildPhase;
} SystemVersionInfo;

typedef struct PatchVersionInfo {
    char unique[129];
    int32_t majorVersion;
    int32_t minorVersion;
    int32_t buildPhase;
    int32_t buildNumber;
    int32_t vxmVersion;
    int64_t extractSize;         // KiB
    int64_t packageExtractSize;  // KiB
    int64_t indexdbExtractSize;  // KiB
    int64_t hdpackExtractSize;   // KiB
} PatchVersionInfo;

int UPDTGetSystemVersion(const char *root, SystemVersionInfo *info, int *code);
int UPDTGetPatchVersion(const char *updateDir, PatchVersionInfo *info, int *code);
int UPDTCheckVersion(const SystemVersionInfo *system, const PatchVersionInfo *patch, int installerMode,
                     int onDiskTarget, int *code);
