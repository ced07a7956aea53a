// Library operations that this build does not carry yet. Each reports
// failure; the module that brings an operation removes its entry here.
#include "lib/olibc.h"
#include "updater/updater.h"

int OLIBCFileSetKeyValue(const char *, const char *, const char *, const char *)
{
    OLIBC_ERR_SET(OLIBC_ERR_OPEN);
    return -1;
}

int OLIBCConfKeyIsYes(const char *) { return 0; }
int OLIBCConfSupportUbifsVolume(void) { return 0; }

int OLIBCExec(const char *, const char *, const char *, const char *, const char *)
{
    OLIBC_ERR_SET(OLIBC_ERR_FORK);
    return -1;
}

int OLIBCDiskSysDevicePathGet(char *, int) { return -1; }

int UPDTMountRootPartition(const char *, const char *) { return 1; }
int UPDTMountVolume(const char *, const char *, int) { return 1; }
int UPDTUmount(const char *) { return 1; }
