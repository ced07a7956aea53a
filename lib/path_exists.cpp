// Is there anything (a dangling link too) under a path?
#include <sys/stat.h>

#include "lib/olibc.h"

bool OLIBCPathExists(const char *path)
{
    struct stat st;
    return path && lstat(path, &st) == 0;
}
