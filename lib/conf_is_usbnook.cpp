// Does the appliance set "usbnook"? Asked once per process.
#include "lib/olibc.h"

int OLIBCConfIsUsbnook(void)
{
    static bool evaluated = false;
    static int answer = 0;
    if (!evaluated) {
        evaluated = true;
        answer = OLIBCConfKeyIsYes("usbnook");
    }
    return answer;
}
