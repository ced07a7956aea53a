// String lists: allocation and release of the single block.
#include <cstdlib>

#include "lib/olibc.h"

StrList *OLIBCListAlloc(int size)
{
    // Requests below 512 are raised to 512: asking for 100 gives a 512-byte block.
    if (size < 512) size = 512;
    auto *list = static_cast<StrList *>(std::malloc(static_cast<size_t>(size)));
    if (!list) {
        OLIBC_ERR_SET(OLIBC_ERR_OUT_OF_MEMORY);
        return nullptr;
    }
    char *block = reinterpret_cast<char *>(list);
    list->size = size;
    list->count = 0;
    list->cbFree = size - static_cast<intptr_t>(sizeof(StrList));
    list->order = 0;
    // Texts grow downward from one past the end. The first text's terminator lands on the pszEmpty
    // byte, which therefore stays 0.
    list->pszText = block + size;
    list->pszEmpty = block + size - 1;
    *list->pszEmpty = '\0';
    return list;
}

void OLIBCListFree(StrList *list) { std::free(list); }
