// The checksum file of a boot file system ("checksum.orva") and its
// verification, and the checksum-tool helpers of the boot-loader update.
//
// A checksum file lists files, one per line:
//
//   CHECKSUM SIZE NAME POSITION SAMPLE
//
// CHECKSUM and SIZE are what "/usr/bin/cksum -o 3" prints for the file
// ("0" and the link length for a symbolic link, "0 0" for device nodes and
// FIFOs), NAME is relative to the verified directory, POSITION is the
// spot-check offset plus the size and SAMPLE the sum of the four bytes read
// there. An optional last line "#Orvacksum SIZES POSITIONS SAMPLES" holds
// the 32-bit sums of the three number columns of the lines before it.
#pragma once
#include <cstdint>

#define ORVA_CHECKSUM_FILE "checksum.orva"
#define ORVA_CHECKSUM_TAG "Orvacksum"
#define ORVA_CKSUM_TOOL "/usr/bin/cksum"
#define ORVA_CKSUM_OUTPUT "/tmp/cksum.tmp"
#define ORVA_IMGBUFF_FILE "/tmp/imgbuff.tmp"

// Result codes of the verification (the error-code space of the support
// library).
enum : int {
    ORVA_CKSUM_OK = 0,
    ORVA_CKSUM_ERR_OPEN = 0x0900,      // checksum file, tool output or listed file
    ORVA_CKSUM_ERR_READ = 0x0A00,      // fewer spot-check bytes than asked for
    ORVA_CKSUM_ERR_SEEK = 0x2600,      // seeking to the spot-check offset
    ORVA_CKSUM_ERR_STAT = 0x2700,      // status of a listed file
    ORVA_CKSUM_ERR_NO_DIR = 0x3100,    // no directory given
    ORVA_CKSUM_ERR_POSITION = 0x3200,  // stored position below the file's size
    ORVA_CKSUM_ERR_MISMATCH = 0x3800,  // anything else
    ORVA_CKSUM_ERR_COMMAND = 0x8100,   // the checksum command failed
};

// Spot-check values of things whose content is not read.
enum : int {
    ORVA_SAMPLE_BLOCK_DEVICE = 2552,
    ORVA_SAMPLE_CHAR_DEVICE = 1814,
    ORVA_SAMPLE_FIFO = 1824,
    ORVA_SAMPLE_EMPTY_FILE = 2767,
};

// Lengths of the fields of a checksum file (longer text is cut there and its
// rest read as the next field) and of one line as read.
enum : int {
    ORVA_CKSUM_FIELD_MAX = 15,
    ORVA_CKSUM_NAME_MAX = 255,
    ORVA_CKSUM_LINE_SIZE = 512,
};

// Verifies dir against its checksum file, the summary line not required.
// 0x3100 when dir is absent or empty.
int ORVABootVerifyPatch(const char *dir);

// Checks the file of dir that dir/checksum.orva lists under name against
// every file line of that name, wherever it stands (the summary line
// itself is passed over): status, checksum-tool output, size and spot
// check, as the verification does. Two lines of the name that disagree
// cannot both match. 0 when every such line matches, or the first failing
// line's ORVA_CKSUM_ERR_* code; *pListed is 0 when no line lists the file
// (or there is no checksum file), and the result is then 0.
int ORVABootVerifyListedFile(const char *dir, const char *name, int *pListed);

// The check of one image of the update directory dir that a run will
// write, before anything is changed: a regular file (a link, FIFO or
// device is not, whatever it points at), not empty, and matching every
// line of dir/checksum.orva that lists it under name (ORVABootVerifyListedFile).
// An image no line lists (or with no checksum file) is refused only when
// fLineRequired. 1 listed and matching, 0 listed by no line and accepted,
// -1 refused (logged with the reason). Changes nothing.
int ORVABootCheckPackageImage(const char *dir, const char *name, int fLineRequired);

// Verifies every file line of dir/checksum.orva up to the summary line (if
// any): status, checksum-tool output, size and spot check. Returns 0 or one
// of the ORVA_CKSUM_ERR_* codes.
int ORVABootVerifyChecksumFile(const char *dir, int fSummaryRequired);

// The spot check of one file at the offset position - size (a random offset
// when position is negative): *pSample receives its value and *pSize the
// file's size (low 32 bits; 0 for devices and FIFOs). 0 or a result code.
int ORVABootSampleFile(const char *path, int64_t position, int64_t *pSample, uint32_t *pSize);

// 0 when the first line of "/tmp/cksum.tmp" starts with these two fields,
// else a result code.
int ORVABootCheckCksumOutput(const char *checksum, const char *size);

// Runs "/usr/bin/cksum path" and stores the checksum and the byte count it
// prints (each at most 15 characters; buffers of 16 bytes). 0, or -1 when
// the tool cannot be run or prints no result.
int UPDTGetCksum(const char *path, char *checksum, char *size);

// Whether "/dev/mtd<mtdNumber>" holds imageFile (imageLength bytes) followed
// by erased bytes (0xFF) up to its end: 0 it does, 1 it does not, -1 a
// checksum cannot be obtained, or the exit status (above 0) of the copy of
// the image to "/tmp/imgbuff.tmp".
int UPDTCompareMtdImage(const char *imageFile, uint32_t imageLength, int mtdNumber);
