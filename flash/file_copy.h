// The chunked copy of an image onto a flash device and the comparison of
// the two.
#pragma once
#include <cstdint>

// Work done so far for the progress bar (work units: 5 per erased byte, 1 per
// image byte written, 1 per image byte compared); the copy and the
// comparison raise it as they go, unless told to count elsewhere.
extern uint64_t gFlashWorkDone;

// Copies a file onto an existing file or device from its first byte (the
// destination is neither created nor truncated), in chunks of chunk bytes;
// the bytes copied are added to *work (gFlashWorkDone unless given; to
// nothing when work is null). Logs a source that ends at other than
// expected bytes, which is no failure. 0, or -1 (logged) when a path cannot
// be opened, read or written; at once, without a message, when a path is
// missing or expected or chunk is 0.
int UPDTCopyFile(const char *source, const char *destination, int64_t expected, int64_t chunk,
                 uint64_t *work = &gFlashWorkDone);
// Compares a file with the first bytes of another file or device, in chunks
// of chunk bytes; the bytes compared equal are added to *work (as for
// UPDTCopyFile). 0 when every byte of the image is equal; -1 on a
// difference (logged with the offset of its chunk) or a failure (as for
// UPDTCopyFile).
int UPDTVerifyFile(const char *image, const char *other, int64_t expected, int64_t chunk,
                   uint64_t *work = &gFlashWorkDone);
