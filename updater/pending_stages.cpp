// Stages of the run that this build does not carry yet. Each reports
// failure, never success; the module that brings the stage replaces its
// entry here.
#include "checks/version.h"
#include "updater/core/run.h"
#include "lib/olibc_log.h"
#include "updater/flash_stage.h"

// The boot-file kinds of device. Each fails at once: nothing is written.
int UPDTFlashUsbBoot(int, UPDT_FLASH_RESULT *result)
{
    OLOG(LOG_ERR, "%s:%d %s is not available in this build", "UPDTFlashUsbBoot");
    result->outcome = UPDT_FLASH_FAIL_EXIT;
    result->code = UPDT_ERR_PATCH_INFO;
    result->letter = 'P';
    return -1;
}
