// Does a path name an existing directory?
#include <sys/stat.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

int OLIBCFileCheckDir(const char *path)
{
    // Only absolute paths of at least two characters are accepted, so "/" itself is refused as a
    // bad parameter and gives 0.
    if (!path || !path[0] || !path[1] || path[0] != '/') {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        OLOG(LOG_ERR, "%s:%d Parameters error. [0x%04X %s:%d]", OLIBCErrGet(), OLIBCErrGetFile(), OLIBCErrGetLine());
        return 0;
    }
    struct stat st {};
    // stat follows links, so a link to a directory also counts as one.
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode) ? 1 : 0;
}
