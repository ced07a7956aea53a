// String lists: appending a copy of a text.
#include <cstdint>
#include <cstring>

#include "lib/olibc.h"

int OLIBCListAppend(StrList **ppList, const char *text)
{
    if (!ppList || !*ppList || !text) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    const size_t bytes = std::strlen(text) + 1;
    if (bytes > static_cast<size_t>(INTPTR_MAX) - sizeof(char *)) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const intptr_t needed = static_cast<intptr_t>(sizeof(char *) + bytes);
    while ((*ppList)->cbFree < needed) {
        // The old block stays valid (and the caller's pointer unchanged) when
        // growing fails.
        if (OLIBCListExpand(ppList) != 0) return -1;
    }
    StrList *list = *ppList;
    list->pszText -= bytes;
    std::memcpy(list->pszText, text, bytes);
    list->item[list->count] = list->pszText;
    list->cbFree -= needed;
    return static_cast<int>(list->count++);
}
