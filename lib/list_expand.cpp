// String lists: growing the block to twice its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lib/olibc.h"

int OLIBCListExpand(StrList **ppList)
{
    if (!ppList || !*ppList) {
        OLIBC_ERR_SET(OLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    StrList *old = *ppList;
    // Refuses to double when the size would overflow intptr_t.
    if (old->size > INTPTR_MAX / 2) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    const intptr_t size = old->size * 2;
    auto *list = static_cast<StrList *>(std::malloc(static_cast<size_t>(size)));
    if (!list) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return -1;
    }
    char *block = reinterpret_cast<char *>(list);
    list->size = size;
    list->count = old->count;
    list->order = old->order;
    // cbFree is rebuilt from the new size and reduced item by item in the loop below, not copied
    // from the old list.
    list->cbFree = size - static_cast<intptr_t>(sizeof(StrList));
    list->pszText = block + size;
    list->pszEmpty = block + size - 1;
    *list->pszEmpty = '\0';

    for (intptr_t i = 0; i < old->count; ++i) {
        const char *text = old->item[i];
        // Items that point at the old pszEmpty are redirected to the new one without copying any
        // text, costing only their pointer slot.
        if (text == old->pszEmpty) {
            list->item[i] = list->pszEmpty;
            list->cbFree -= static_cast<intptr_t>(sizeof(char *));
            continue;
        }
        const size_t bytes = std::strlen(text) + 1;
        list->pszText -= bytes;
        std::memcpy(list->pszText, text, bytes);
        list->item[i] = list->pszText;
        list->cbFree -= static_cast<intptr_t>(sizeof(char *) + bytes);
    }
    // The old block is freed only after every text is copied; any pointer obtained from it
    // (OLIBCListGet) is then invalid.
    std::free(old);
    *ppList = list;
    return 0;
}
