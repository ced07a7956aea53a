// One record of the RedBoot FIS directory, as stored in flash (256 bytes).
// Words are in the target's byte order.
#pragma once
#include <cstdint>

typedef struct FIS_DIR_ENTRY {
    char name[16];
    uint32_t flashBase;
    uint32_t memBase;
    uint32_t size;
    uint32_t entryPoint;
    uint32_t dataLength;
    uint8_t rest[220];  // reserved space, descriptor and file checksums
} FIS_DIR_ENTRY;

static_assert(sizeof(FIS_DIR_ENTRY) == 256, "a FIS directory record is 256 bytes");
