// String lists: reading an item by index.
#include "lib/olibc.h"

const char *OLIBCListGet(const StrList *list, int index)
{
    if (!list || index < 0 || index >= list->count) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    return list->item[index];
}
