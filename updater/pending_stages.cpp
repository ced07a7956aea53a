// Stages of the run that this build does not carry yet. Each reports
// failure, never success; the module that brings the stage replaces its
// entry here.
#include "checks/capacity.h"
#include "checks/version.h"
#include "lib/olibc_log.h"
#include "updater/updater.h"

int UPDTFlashUpdate(int, int, UPDT_FLASH_RESULT *result)
{
    OLOG(LOG_ERR, "%s:%d %s is not available in this build", "UPDTFlashUpdate");
    result->outcome = UPDT_FLASH_FAIL_EXIT;
    result->code = UPDT_ERR_PATCH_INFO;
    result->letter = 'P';
    return -1;
}

int UPDTFlashRollback(FIS_DIR_ENTRY *, int)
{
    OLOG(LOG_ERR, "%s:%d %s is not available in this build", "UPDTFlashRollback");
    return 0;
}

int UPDTStageFiles(const PatchVersionInfo *, int)
{
    OLOG(LOG_ERR, "%s:%d %s is not available in this build", "UPDTStageFiles");
    return -1;
}

void UPDTPostAction(void)
{
    OLOG(LOG_ERR, "%s:%d %s is not available in this build", "UPDTPostAction");
}

void UPDTRemoveStagedFiles(void)
{
    OLOG(LOG_ERR, "%s:%d %s is not available in this build", "UPDTRemoveStagedFiles");
}
