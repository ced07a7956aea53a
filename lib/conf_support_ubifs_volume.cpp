// Does the appliance keep its system on UBI volumes? Asked once per process,
// through the appliance's own key reader.
#include <strings.h>

#include "lib/olibc.h"

int OLIBCConfSupportUbifsVolume(void)
{
    static bool evaluated = false;
    static int answer = 0;
    if (evaluated) return answer;
    evaluated = true;  // a failed attempt counts as "no" from now on

    FILE *fp =
        OLIBCProcPopen("/bin/get_key_value", "r", "/etc.defaults/orvainfo.conf", "support_ubifs_volume", nullptr);
    if (!fp) return answer;
    char line[128] = {};
    if (OLIBCProcFgets(line, sizeof line, fp) && strncasecmp(line, "yes", 3) == 0) answer = 1;
    OLIBCProcPclose(fp);
    return answer;
}
