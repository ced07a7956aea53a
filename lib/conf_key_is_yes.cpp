// Is a setting of the appliance "yes"?
#include <strings.h>

#include "lib/olibc.h"

int OLIBCConfKeyIsYes(const char *key)
{
    if (!key) return 0;
    // Five bytes: "yes" in any case fits, a longer word does not and so
    // reads as no.
    char value[5] = {};
    if (OLIBCFileGetKeyValue("/etc.defaults/orvainfo.conf", key, value, sizeof value, 0) < 0) value[0] = '\0';
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}
