// Physical memory: the A20 gate and the end of installed memory.
#include <cstring>

#include <gtest/gtest.h>

#include "vpc/memory.h"

namespace {

// Ranges that cross a megabyte edge or the end of installed memory, with the
// A20 gate off and on.
TEST(Memory, RangesAcrossTheA20EdgeAndTheEndOfMemory) {
    struct Case {
        bool a20;
        uint32_t linear;
        uint32_t landsAt;  // physical address of the first byte past the 1 MiB edge
    } cases[] = {{false, 0x0FFFF8, 0x000000}, {true, 0x0FFFF8, 0x100000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a20);
        vpc::Memory m(1024);
        m.setA20(c.a20);
        uint8_t pattern[16];
        for (int i = 0; i < 16; ++i) pattern[i] = static_cast<uint8_t>(i + 1);
        m.write(c.linear, pattern, 16);
        EXPECT_EQ(m.data()[0x0FFFF8], 1);
        EXPECT_EQ(m.data()[c.landsAt], 9);
        EXPECT_EQ(m.data()[c.landsAt + 7], 16);
        uint8_t back[16];
        m.read(c.linear, back, 16);
        EXPECT_EQ(std::memcmp(back, pattern, 16), 0);
    }
    // 2 MiB installed: the last 4 bytes of a read starting 4 bytes short of
    // the end float high, and writes there vanish.
    vpc::Memory m(1024);
    m.setA20(true);
    const uint8_t ones[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    m.write(0x1FFFFC, ones, 8);
    uint8_t back[8];
    m.read(0x1FFFFC, back, 8);
    const uint8_t want[8] = {1, 1, 1, 1, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(std::memcmp(back, want, 8), 0);
    EXPECT_EQ(m.read32(0x1FFFFE), 0xFFFF0101u);
    m.fill(0x1FFFF0, 0x5A, 0x20);
    EXPECT_EQ(m.read8(0x1FFFFF), 0x5A);
}

TEST(Memory, A20ChangeIsToldOnlyOnChange) {
    vpc::Memory m(64);
    int told = 0;
    m.onA20Change = [&](bool) { ++told; };
    m.setA20(false);
    m.setA20(true);
    m.setA20(true);
    m.setA20(false);
    EXPECT_EQ(told, 2);
}

}  // namespace
