// Physical memory: the A20 gate and the end of installed memory.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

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

// Whichever way a byte was written, clear() gives back what a new Memory
// holds: the pages it wipes are the ones it saw written, so a way of writing
// that it does not see leaves bytes behind. 1 MiB + 3 KiB: the last page is
// short.
TEST(Memory, ClearWipesWhateverWroteAndTurnsA20Off) {
    struct Case {
        const char* name;
        std::function<void(vpc::Memory&)> write;
    } cases[] = {
        {"write8_last_byte", [](vpc::Memory& m) { m.write8(m.size() - 1, 1); }},
        {"write16_across_pages", [](vpc::Memory& m) { m.write16(0x1FFF, 0x0101); }},
        {"write32_with_a20_off_wraps", [](vpc::Memory& m) { m.write32(0x100FFE, 0x01010101); }},
        {"range_across_pages_and_the_end", [](vpc::Memory& m) {
             std::vector<uint8_t> ones(0x3000, 1);
             m.setA20(true);
             m.write(m.size() - 0x2800, ones.data(), uint32_t(ones.size()));
         }},
        {"fill_of_many_pages", [](vpc::Memory& m) { m.fill(0x3FF, 1, 0x42000); }},
        {"physical_write_and_move_a20_aside", [](vpc::Memory& m) {
             const uint8_t ones[3] = {1, 1, 1};
             m.writePhysical(0x100FFF, ones, 3);
             m.movePhysical(0x7FFFF, 0x100FFF, 3);
         }},
        {"through_the_pointer", [](vpc::Memory& m) { m.data()[0x80000] = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::Memory m(3);
        c.write(m);
        m.setA20(true);
        m.clear();
        EXPECT_FALSE(m.a20());
        const vpc::Memory& seen = m;
        const uint8_t* end = seen.data() + seen.size();
        const uint8_t* left = std::find_if(seen.data(), end, [](uint8_t b) { return b != 0; });
        EXPECT_EQ(left, end) << "a byte left at " << std::hex << (left - seen.data());
        // And again: what is written after a clear is wiped by the next one.
        c.write(m);
        m.clear();
        EXPECT_EQ(std::find_if(seen.data(), end, [](uint8_t b) { return b != 0; }), end);
    }
}

}  // namespace
