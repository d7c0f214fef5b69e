// The near heap: first fit, splitting, joining free neighbours, exhaustion.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/libc/kstdlib.h"

namespace {

class Heap : public ::testing::Test {
protected:
    void SetUp() override { kmallocReset(); }
    void TearDown() override { kmallocReset(); }

    // Allocates blocks of `size` until the arena refuses.
    std::vector<void*> Fill(uint32_t size) {
        std::vector<void*> blocks;
        for (void* p; (p = kmalloc(size)) != nullptr;) blocks.push_back(p);
        return blocks;
    }
};

TEST_F(Heap, BlocksAreDistinctAlignedAndWritable) {
    std::vector<void*> blocks = Fill(20);
    ASSERT_GT(blocks.size(), 100u);
    for (size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(blocks[i]) % 8);
        std::memset(blocks[i], static_cast<int>(i), 20);
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (int j = 0; j < 20; ++j)
            ASSERT_EQ(static_cast<uint8_t>(i), static_cast<uint8_t*>(blocks[i])[j]) << i;
}

TEST_F(Heap, ExhaustionGivesNullAndFreeingMakesRoom) {
    EXPECT_EQ(nullptr, kmalloc(1u << 20));
    EXPECT_EQ(nullptr, kmalloc(0xFFFFFFFFu));
    std::vector<void*> blocks = Fill(100);
    ASSERT_FALSE(blocks.empty());
    EXPECT_EQ(nullptr, kmalloc(100));
    kfree(blocks[blocks.size() / 2]);
    EXPECT_EQ(blocks[blocks.size() / 2], kmalloc(100));  // first fit reuses the hole
}

TEST_F(Heap, FreedNeighboursJoinIntoOneBlock) {
    // Free in an order that needs joining with the next, the previous and both.
    for (const std::vector<int>& order :
         std::vector<std::vector<int>>{{0, 1, 2, 3}, {3, 2, 1, 0}, {0, 2, 1, 3}, {1, 3, 0, 2}}) {
        kmallocReset();
        std::vector<void*> blocks = Fill(2000);
        ASSERT_EQ(4u, blocks.size());
        for (int i : order) kfree(blocks[i]);
        void* whole = kmalloc(8000);
        EXPECT_NE(nullptr, whole) << "order " << order[0] << order[1] << order[2] << order[3];
        kfree(whole);
    }
}

TEST_F(Heap, BadFreesAreIgnored) {
    void* a = kmalloc(16);
    void* b = kmalloc(16);
    kfree(nullptr);
    kfree(static_cast<char*>(a) + 4);  // not a block start
    int local;
    kfree(&local);                     // not from the heap
    kfree(a);
    kfree(a);                          // twice
    void* c = kmalloc(16);
    void* d = kmalloc(16);
    EXPECT_EQ(a, c);
    EXPECT_NE(b, d);
    EXPECT_NE(c, d);
}

}  // namespace
