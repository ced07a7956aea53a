// Joining a directory and a name into a fixed buffer, whole or not at all.
#include "lib/olibc.h"

bool OLIBCPathJoin(char *buffer, size_t size, const char *dir, const char *name)
{
    if (!dir || !name) {
        if (buffer && size > 0) buffer[0] = '\0';
        return false;
    }
    return OLIBCStrFormat(buffer, size, "%s/%s", dir, name);
}
