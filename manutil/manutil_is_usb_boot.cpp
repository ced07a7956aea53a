// Whether the appliance boots from its USB boot partition.
#include "manutil/manutil.h"

#include "lib/olibc_log.h"
#include "lib/unique_fd.h"

int manutil_is_usb_boot(void)
{
    UniqueFile fp(std::fopen(SZF_SYS_HAS_DYN_MODULE, "r"));
    if (!fp) {
        OLOG(LOG_ERR, "%s(%d): failed to open %s", SZF_SYS_HAS_DYN_MODULE);
        return 0;
    }
    int value = 0;
    // NOLINTNEXTLINE(cert-err34-c): the kernel writes a small number; anything else is not 1
    if (std::fscanf(fp.get(), "%d", &value) != 1) {
        OLOG(LOG_ERR, "%s:%d fgets failed for SZF_SYS_HAS_DYN_MODULE");
        return 0;
    }
    return value != 0 ? 1 : 0;
}
