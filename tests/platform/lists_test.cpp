// The block lists and the flat path's allocation from the free list.
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.h"

using memtest::Region;
using memtest::Regions;

namespace {

// Checks the sorted lists of KiB regions and the allocator that cuts blocks from them, without
// booting a virtual PC. The lists, the handle counter and the ready flag are globals shared by all
// tests, so they are reset before and after each one. The first tests drive the list functions on
// a local list. The later ones seed the global free list by hand and go through ExtMemAlloc and
// ExtMemFree, which move regions between the free and used lists.
class Lists : public ::testing::Test {
protected:
    void SetUp() override { memtest::ResetMemoryState(); }
    void TearDown() override { memtest::ResetMemoryState(); }

    // Inserts without merging, so regions that touch would stay separate nodes. A failed ASSERT
    // here returns only from Fill, and the calling test runs on.
    static void Fill(ExtNode** list, const std::vector<Region>& regions) {
        for (const Region& r : regions) ASSERT_EQ(ListInsertSorted(r.startKb, r.sizeKb, 0, list), 1);
    }
};

TEST_F(Lists, InsertSortedKeepsAscendingStartsNewestFirstAmongEqual) {
    ExtNode* list = nullptr;
    ASSERT_EQ(ListInsertSorted(300, 1, 1, &list), 1);
    ASSERT_EQ(ListInsertSorted(100, 1, 2, &list), 1);
    ASSERT_EQ(ListInsertSorted(300, 2, 3, &list), 1);
    ASSERT_EQ(ListInsertSorted(200, 1, 4, &list), 1);
    std::vector<uint16_t> handles;
    for (ExtNode* n = list; n; n = n->next) handles.push_back(n->handle);
    // Starts run 100, 200, 300, 300. Handle 3 went in after handle 1 with the same start, so it
    // stands before it.
    EXPECT_EQ(handles, (std::vector<uint16_t>{2, 4, 3, 1}));

    EXPECT_EQ(ListRemoveAt(300, &list), 1);  // the first node with that start
    // Handle 3 was the first node at 300, so removing it leaves 2, 4, 1.
    EXPECT_EQ(list->next->next->handle, 1);
    EXPECT_EQ(ListRemoveAt(999, &list), 0);
    ListDestroy(&list);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(ListRemoveAt(100, &list), 0);
}

struct MergeCase {
    const char* name;
    std::vector<Region> before;
    Region added;
    std::vector<Region> after;
};

class MergeTable : public Lists, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeTable, MergesWithAtMostOneNeighbour) {
    const MergeCase& c = GetParam();
    ExtNode* list = nullptr;
    Fill(&list, c.before);
    EXPECT_EQ(ListInsertMerged(c.added.startKb, c.added.sizeKb, &list), 1);
    EXPECT_EQ(Regions(list), c.after);
    ListDestroy(&list);
}

// A region joins a neighbour only when the ends meet exactly: 1024 + 10240 = 11264 reaches the
// next start, and 1024 + 100 = 1124 is where the previous one ends.
INSTANTIATE_TEST_SUITE_P(
    Table, MergeTable,
    ::testing::Values(
        MergeCase{"EmptyList", {}, {1024, 10}, {{1024, 10}}},
        MergeCase{"HeadJoinsFirst", {{11264, 4096}}, {1024, 10240}, {{1024, 14336}}},
        MergeCase{"HeadApart", {{11264, 4096}}, {1024, 100}, {{1024, 100}, {11264, 4096}}},
        MergeCase{"JoinsPrevious", {{1024, 100}, {5000, 10}}, {1124, 50}, {{1024, 150}, {5000, 10}}},
        MergeCase{"JoinsNext", {{1024, 100}, {5000, 10}}, {4000, 1000}, {{1024, 100}, {4000, 1010}}},
        MergeCase{"InBetweenApart", {{1024, 100}, {5000, 10}}, {2000, 10},
                  {{1024, 100}, {2000, 10}, {5000, 10}}},
        // Closing a gap exactly joins the previous node only: two nodes stay.
        MergeCase{"ClosesGapExactly", {{1024, 100}, {2000, 10}}, {1124, 876}, {{1024, 976}, {2000, 10}}},
        MergeCase{"JoinsLast", {{1024, 100}}, {1124, 900}, {{1024, 1000}}},
        MergeCase{"AfterLastApart", {{1024, 100}}, {3000, 5}, {{1024, 100}, {3000, 5}}}),
    [](const auto& info) { return std::string(info.param.name); });

// The flat path: first fit from the free list, handles 1, 2, 3 ...
class FlatAlloc : public Lists {
protected:
    // The base reset clears extMemReady and the lists, so it has to run first. The first region
    // ends at 15360 and the second starts at 16384; that 1 MiB gap keeps them from ever merging.
    void SetUp() override {
        Lists::SetUp();
        extMemReady = 1;
        Fill(&freeList, {{1024, 14336}, {16384, 16384}});
    }
};

// address and blockKb are compared only when ok is true, while freeAfter is checked for refusals
// too.
struct FitCase {
    const char* name;
    uint32_t bytes;
    bool ok;
    uint32_t address;
    uint32_t blockKb;
    std::vector<Region> freeAfter;
};

class FirstFit : public FlatAlloc, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FirstFit, CutsTheFirstRegionLargeEnough) {
    const FitCase& c = GetParam();
    // Both outputs start as junk, so the zeros expected after a refusal must have been written by
    // ExtMemAlloc.
    uint32_t address = 0xDEAD;
    uint16_t handle = 0xBEEF;
    EXPECT_EQ(ExtMemAlloc(&address, c.bytes, &handle), c.ok ? 1 : 0);
    EXPECT_EQ(Regions(freeList), c.freeAfter);
    if (!c.ok) {
        EXPECT_EQ(address, 0u);
        EXPECT_EQ(handle, 0);
        EXPECT_EQ(usedList, nullptr);
        return;
    }
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(handle, 1);
    EXPECT_EQ(Regions(usedList), (std::vector<Region>{{c.address / 1024, c.blockKb}}));
}

// Sizes round up to whole KiB, so 1025 bytes take 2, and blocks are cut from the front of a
// region. 15 MiB is 15360 KiB, more than the first region's 14336, so it comes from the second and
// leaves 16384 + 15360 = 31744 with 1024 KiB. 20 MiB fails although 30 MiB are free in total,
// because neither region holds it alone.
INSTANTIATE_TEST_SUITE_P(
    Table, FirstFit,
    ::testing::Values(
        FitCase{"TooLarge", 20u << 20, false, 0, 0, {{1024, 14336}, {16384, 16384}}},
        FitCase{"SkipsFirstRegion", 15u << 20, true, 16u << 20, 15360, {{1024, 14336}, {31744, 1024}}},
        FitCase{"FromFirstRegion", 10u << 20, true, 1u << 20, 10240, {{11264, 4096}, {16384, 16384}}},
        FitCase{"TakesRegionWhole", 14336u << 10, true, 1u << 20, 14336, {{16384, 16384}}},
        FitCase{"OneByte", 1, true, 1u << 20, 1, {{1025, 14335}, {16384, 16384}}},
        FitCase{"OneKiB", 1024, true, 1u << 20, 1, {{1025, 14335}, {16384, 16384}}},
        FitCase{"OneKiBAndAByte", 1025, true, 1u << 20, 2, {{1026, 14334}, {16384, 16384}}},
        FitCase{"ZeroBytes", 0, true, 1u << 20, 0, {{1024, 14336}, {16384, 16384}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One byte over 65535 KiB rounds up to 65536, which no longer fits 16 bits. The region of 70000
// KiB could hold it, so the refusal comes from the count alone. The largest request leaves 70000 -
// 65535 = 4465 KiB.
TEST_F(FlatAlloc, RequestsBeyondA16BitKiBCountAreRefused) {
    ListDestroy(&freeList);
    Fill(&freeList, {{1024, 70000}});
    uint32_t address;
    uint16_t handle;
    EXPECT_EQ(ExtMemAlloc(&address, 65535u * 1024u + 1u, &handle), 0);
    EXPECT_EQ(Regions(freeList), (std::vector<Region>{{1024, 70000}}));
    EXPECT_EQ(ExtMemAlloc(&address, 65535u * 1024u, &handle), 1);
    EXPECT_EQ(Regions(freeList), (std::vector<Region>{{66559, 4465}}));
}

TEST_F(FlatAlloc, HandlesCountUpAndAreNeverReused) {
    uint32_t a;
    uint16_t h[4];
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ExtMemAlloc(&a, 1024, &h[i]), 1);
    EXPECT_EQ(h[0], 1);
    EXPECT_EQ(h[1], 2);
    EXPECT_EQ(h[2], 3);
    EXPECT_EQ(ExtMemFree(2), 1);
    ASSERT_EQ(ExtMemAlloc(&a, 1024, &h[3]), 1);
    EXPECT_EQ(h[3], 4);
    // Handle 2 held the KiB at 1025. Once freed it lies ahead of the large remainder at 1027, so
    // first fit takes it.
    EXPECT_EQ(a, 1025u * 1024u);  // the freed KiB is found again first
}

TEST_F(FlatAlloc, FreeGivesTheRegionBackMerged) {
    uint32_t a;
    uint16_t h;
    ASSERT_EQ(ExtMemAlloc(&a, 10240u * 1024u, &h), 1);
    EXPECT_EQ(Regions(freeList), (std::vector<Region>{{11264, 4096}, {16384, 16384}}));
    EXPECT_EQ(ExtMemFree(h), 1);
    // The block's end, 1024 + 10240 = 11264, meets the remainder's start, so both become one node
    // again.
    EXPECT_EQ(Regions(freeList), (std::vector<Region>{{1024, 14336}, {16384, 16384}}));
    EXPECT_EQ(usedList, nullptr);
    EXPECT_EQ(ExtMemFree(h), 0);  // already freed
}

TEST_F(FlatAlloc, UnknownHandlesChangeNothing) {
    uint32_t a;
    uint16_t h;
    ASSERT_EQ(ExtMemAlloc(&a, 4096, &h), 1);
    auto before = Regions(freeList);
    EXPECT_EQ(ExtMemFree(0), 0);
    EXPECT_EQ(ExtMemFree(77), 0);
    // Handle 0 in a move means conventional memory, so 77 is the unknown side, once as destination
    // and once as source.
    EXPECT_EQ(ExtMemMove(77, 0, 0, 0x20000000, 16), 0);
    EXPECT_EQ(ExtMemMove(0, 0x20000000, 77, 0, 16), 0);
    EXPECT_EQ(Regions(freeList), before);
    EXPECT_EQ(Regions(usedList).size(), 1u);
}

// Two zero-sized blocks share a start with a real one: freeing by handle must
// release exactly that block.
TEST_F(FlatAlloc, FreeReleasesTheBlockOfItsOwnHandle) {
    uint32_t a;
    uint16_t zero, real;
    // A block of no size takes nothing from the free list, so the next one also starts at 1024
    // KiB.
    ASSERT_EQ(ExtMemAlloc(&a, 0, &zero), 1);
    ASSERT_EQ(ExtMemAlloc(&a, 2048, &real), 1);
    ASSERT_EQ(ExtMemFree(zero), 1);
    ASSERT_NE(usedList, nullptr);
    EXPECT_EQ(usedList->handle, real);
    EXPECT_EQ(usedList->sizeKb, 2u);
    EXPECT_EQ(Regions(freeList), (std::vector<Region>{{1026, 14334}, {16384, 16384}}));
}

// With the near heap full, no block may be handed out unrecorded, and giving a
// block back still works (its own node is reused).
TEST_F(FlatAlloc, FullHeapRefusesAllocationButNotFree) {
    uint32_t a;
    uint16_t h;
    // Allocated before the heap is filled, so this block already owns the node that its release
    // needs.
    ASSERT_EQ(ExtMemAlloc(&a, 10240u * 1024u, &h), 1);
    std::vector<void*> hog;
    while (void* p = kmalloc(sizeof(ExtNode))) hog.push_back(p);
    auto before = Regions(freeList);
    uint16_t h2 = 0xFFFF;
    // 4096 KiB are still free in the first region, so only the missing node can cause this
    // refusal.
    EXPECT_EQ(ExtMemAlloc(&a, 1024, &h2), 0);
    EXPECT_EQ(h2, 0);
    EXPECT_EQ(Regions(freeList), before);
    EXPECT_EQ(ExtMemFree(h), 1);
    EXPECT_EQ(Regions(freeList), (std::vector<Region>{{1024, 14336}, {16384, 16384}}));
    for (void* p : hog) kfree(p);
}

TEST_F(FlatAlloc, ReleaseAllEmptiesEveryListAndLaterAllocationsFail) {
    uint32_t a;
    uint16_t h;
    ASSERT_EQ(ExtMemAlloc(&a, 1024, &h), 1);
    // Put in by hand so that the release has a reserved node to drop as well.
    ASSERT_EQ(ListInsertSorted(15360, 1024, 0, &reservedList), 1);
    ExtMemReleaseAll();
    EXPECT_EQ(freeList, nullptr);
    EXPECT_EQ(usedList, nullptr);
    EXPECT_EQ(reservedList, nullptr);
    EXPECT_EQ(ExtMemAlloc(&a, 1024, &h), 0);
}

}  // namespace
