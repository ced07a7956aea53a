// The process-wide error record of the support library.
#include "lib/olibc.h"

namespace {
struct ErrorRecord {
    uint32_t code;
    const char *file;
    int32_t line;
};
ErrorRecord gErr{};
}  // namespace

void OLIBCErrSet(uint32_t code, const char *file, int32_t line)
{
    gErr.code = code;
    gErr.file = file;
    gErr.line = line;
}

uint32_t OLIBCErrGet(void) { return gErr.code; }
const char *OLIBCErrGetFile(void) { return gErr.file; }
int32_t OLIBCErrGetLine(void) { return gErr.line; }
