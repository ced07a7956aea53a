// String lists: one block, growth by doubling, reading by index.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/olibc.h"

namespace {

// Size of the block's header; item slots follow it, one pointer each.
constexpr intptr_t kHeader = static_cast<intptr_t>(sizeof(StrList));
constexpr intptr_t kSlot = static_cast<intptr_t>(sizeof(char *));

// The block's bookkeeping agrees with its contents.
void ExpectInvariants(const StrList *list)
{
    const char *begin = reinterpret_cast<const char *>(list);
    const char *end = begin + list->size;
    intptr_t textBytes = 0;
    for (intptr_t i = 0; i < list->count; ++i) {
        const char *t = list->item[i];
        ASSERT_GE(t, begin + kHeader) << i;
        ASSERT_LT(t, end) << i;
        if (t != list->pszEmpty) textBytes += static_cast<intptr_t>(std::strlen(t)) + 1;
    }
    EXPECT_EQ(list->cbFree, list->size - kHeader - list->count * kSlot - textBytes);
    EXPECT_EQ(list->pszEmpty, end - 1);
    EXPECT_EQ(*list->pszEmpty, '\0');
    EXPECT_GE(list->pszText, reinterpret_cast<const char *>(&list->item[list->count]));
}

TEST(StrList, AllocRoundsUpToTheMinimum)
{
    // Every request below 512, including negative ones, is raised to 512 bytes; 4096 is kept as
    // asked.
    for (int asked : {-5, 0, 100, 511}) {
        StrList *list = OLIBCListAlloc(asked);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(list->size, 512);
        EXPECT_EQ(list->count, 0);
        EXPECT_EQ(list->cbFree, 512 - kHeader);
        EXPECT_EQ(list->pszText, reinterpret_cast<char *>(list) + 512);
        ExpectInvariants(list);
        OLIBCListFree(list);
    }
    StrList *big = OLIBCListAlloc(4096);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->size, 4096);
    OLIBCListFree(big);
    // Freeing a null list is accepted.
    OLIBCListFree(nullptr);
}

TEST(StrList, GrowsOnlyWhenTheItemDoesNotFitAndMovesTheCallersPointer)
{
    // A text that needs exactly the free bytes: no growth.
    StrList *list = OLIBCListAlloc(512);
    StrList *const first = list;
    // The slot plus length cbFree - kSlot - 1 plus the terminator uses exactly cbFree bytes,
    // leaving 0.
    const std::string exact(static_cast<size_t>(list->cbFree - kSlot - 1), 'e');
    EXPECT_EQ(OLIBCListAppend(&list, exact.c_str()), 0);
    EXPECT_EQ(list, first);
    EXPECT_EQ(list->cbFree, 0);
    EXPECT_EQ(list->size, 512);
    EXPECT_STREQ(OLIBCListGet(list, 0), exact.c_str());
    ExpectInvariants(list);
    OLIBCListFree(list);

    // One byte more than free: the block doubles and moves.
    list = OLIBCListAlloc(512);
    StrList *const second = list;
    // One byte more than cbFree: the block doubles to 1024 and moves, and the caller learns the
    // new address through &list.
    const std::string over(static_cast<size_t>(list->cbFree - kSlot), 'o');
    EXPECT_EQ(OLIBCListAppend(&list, over.c_str()), 0);
    EXPECT_NE(list, second);
    EXPECT_EQ(list->size, 1024);
    EXPECT_STREQ(OLIBCListGet(list, 0), over.c_str());
    ExpectInvariants(list);

    // A text many times the block's size doubles repeatedly in one append.
    const std::string huge(10000, 'h');
    // About 10000 bytes plus the earlier ~500 no longer fit in 2048, 4096 or 8192, so the block
    // doubles until 16384. The result is the new item's index, 1.
    EXPECT_EQ(OLIBCListAppend(&list, huge.c_str()), 1);
    EXPECT_EQ(list->size, 16384);
    EXPECT_STREQ(OLIBCListGet(list, 0), over.c_str());
    EXPECT_STREQ(OLIBCListGet(list, 1), huge.c_str());
    ExpectInvariants(list);
    OLIBCListFree(list);
}

TEST(StrList, ManyAppendsReadBackInOrder)
{
    StrList *list = OLIBCListAlloc(0);
    std::vector<std::string> expected;
    for (int i = 0; i < 20000; ++i) {
        // Every seventh item is empty; each append returns the index of the new item.
        expected.push_back(i % 7 == 0 ? std::string() : "item-" + std::to_string(i));
        ASSERT_EQ(OLIBCListAppend(&list, expected.back().c_str()), i);
    }
    ASSERT_EQ(list->count, 20000);
    for (int i = 0; i < 20000; ++i) ASSERT_STREQ(OLIBCListGet(list, i), expected[static_cast<size_t>(i)].c_str());
    ExpectInvariants(list);
    OLIBCListFree(list);
}

TEST(StrList, EmptyTextIsAnItem)
{
    StrList *list = OLIBCListAlloc(512);
    EXPECT_EQ(OLIBCListAppend(&list, ""), 0);
    EXPECT_EQ(OLIBCListAppend(&list, "x"), 1);
    EXPECT_STREQ(OLIBCListGet(list, 0), "");
    EXPECT_STREQ(OLIBCListGet(list, 1), "x");
    // Two slots, 1 byte for "" and 2 for "x".
    EXPECT_EQ(list->cbFree, 512 - kHeader - 2 * kSlot - 1 - 2);
    OLIBCListFree(list);
}

TEST(StrList, BadArguments)
{
    StrList *list = OLIBCListAlloc(512);
    OLIBCListAppend(&list, "a");
    struct {
        const StrList *list;
        int index;
    } gets[] = {{list, 1}, {list, -1}, {nullptr, 0}};
    for (const auto &g : gets) {
        OLIBCErrSet(0, nullptr, 0);
        EXPECT_EQ(OLIBCListGet(g.list, g.index), nullptr);
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
    }
    StrList *none = nullptr;
    for (int i = 0; i < 3; ++i) {
        OLIBCErrSet(0, nullptr, 0);
        // A null handle, a handle to a null list, and a null text.
        const int rc = i == 0   ? OLIBCListAppend(nullptr, "a")
                       : i == 1 ? OLIBCListAppend(&none, "a")
                                : OLIBCListAppend(&list, nullptr);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(OLIBCErrGet(), OLIBC_ERR_BAD_PARAMETER);
    }
    // The failed appends left the one item alone.
    EXPECT_EQ(list->count, 1);
    OLIBCListFree(list);
}

}  // namespace
