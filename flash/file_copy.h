// The chunked copy of an image onto a flash device and the comparison of
// the two.
#pragma once
#include <cstdint>

// Work done so far for the progress bar (work units: 5 per erased byte, 1 per
// image byte written, 1 per image byte compared); the copy and the
// comparison raise it as they go.
extern uint64_t gFlashWorkDone;

// Copies a file onto an existing file or device from its first byte (the
// destination is neither created nor truncated). 0, or -1.
int UPDTCopyFile(const char *source, const char *destination, int64_t expected, int64_t chunk);
// Compares a file with the first bytes of another file or device. 0 when
// every byte of the image is equal, -1 on failure or difference.
int UPDTVerifyFile(const char *image, const char *other, int64_t expected, int64_t chunk);
