// Does the appliance support RAID? Asked once per process, through the
// appliance's own key reader.
#include <strings.h>

#include "lib/olibc.h"
#include "lib/olibc_log.h"

int OLIBCConfSupportRaid(void)
{
    static bool evaluated = false;
    static int answer = 0;
    if (evaluated) return answer;
    evaluated = true;  // a failed attempt counts as "no" from now on

    FILE *fp = OLIBCProcPopen("/bin/get_key_value", "r", "/etc.defaults/orvainfo.conf", "supportraid", nullptr);
    if (!fp) {
        OLOG(LOG_ERR, "%s:%d Failed to popen cmd = '%s', errno=%m",
             "/bin/get_key_value /etc.defaults/orvainfo.conf supportraid");
        return answer;
    }
    char line[8] = {};
    if (OLIBCProcFgets(line, sizeof line, fp) && strncasecmp(line, "yes", 3) == 0) answer = 1;
    OLIBCProcPclose(fp);
    return answer;
}
