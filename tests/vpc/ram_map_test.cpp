// What a program may write: the rule of the RAM map at its edges, through
// Pc::forbiddenWrite (A20 applied).
#include <gtest/gtest.h>

#include <functional>

#include "pc_fixture.h"
#include "vpc/firmware.h"

namespace {

struct MapCase {
    const char* name;
    std::function<void(vpc::BoardProfile&)> board;  // changes to the demo board
    bool a20;
    uint32_t linear, size;
    int64_t forbidden;  // the first linear address not written, -1: all of it may be
};

void PrintTo(const MapCase& c, std::ostream* os) { *os << c.name; }

// Two signatures: both headers' ParamBlocks are the program's to write.
void TwoHeaders(vpc::BoardProfile& b) {
    b.signatures = {{"$ASF", 0xE000}, {"$FSC", 0xE100}};
}

// The map lists only extended memory: conventional memory is what INT 12h says.
void ExtendedOnly(vpc::BoardProfile& b) {
    b.e820 = {{0x100000, 0x1000000, 1}};
}

// A reserved range listed inside a usable one wins.
void ReservedInsideUsable(vpc::BoardProfile& b) {
    b.e820 = {{0, 0x9FC00, 1}, {0x100000, 0x1000000, 1}, {0x800000, 0x100000, 2}};
}

const MapCase kCases[] = {
    {"conventional_memory", nullptr, true, 0x20000, 4, -1},
    {"across_the_conventional_top", nullptr, true, 0x9FBFE, 4, 0x9FC00},
    {"extended_bios_data_area", nullptr, true, 0x9FC00, 1, 0x9FC00},
    {"option_rom_area", nullptr, true, 0xC8000, 2, 0xC8000},
    {"paramblock_whole", nullptr, true, 0xFE010, 17, -1},
    {"paramblock_and_one_byte_more", nullptr, true, 0xFE010, 18, 0xFE021},
    {"header_before_the_paramblock", nullptr, true, 0xFE00C, 4, 0xFE00C},
    {"second_header_paramblock", TwoHeaders, true, 0xFE110, 17, -1},
    {"derived_map_end_of_installed_memory", nullptr, true, 0x10FFFFC, 8, -1},
    {"derived_map_flash_part", nullptr, true, 0xFFF7FFFE, 4, 0xFFF80000},
    {"conventional_memory_missing_from_the_map", ExtendedOnly, true, 0x20000, 4, -1},
    {"above_conventional_missing_from_the_map", ExtendedOnly, true, 0xA0000, 1, 0xA0000},
    {"reserved_inside_usable", ReservedInsideUsable, true, 0x7FFFFE, 4, 0x800000},
    // With A20 off the HMA is the first 64 KiB again, and an odd megabyte the even one below.
    {"a20_off_hma_lands_in_conventional_memory", nullptr, false, 0x100100, 4, -1},
    {"a20_off_odd_megabyte_lands_in_the_bios_segment", nullptr, false, 0x1F0000, 1, 0x1F0000},
    {"a20_on_same_address_is_extended_memory", nullptr, true, 0x1F0000, 1, -1},
};

class RamMapTest : public PcTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(RamMapTest, FirstAddressAWriteMayNotReach) {
    const MapCase& c = GetParam();
    vpc::Pc& p = boot(c.board);
    ASSERT_EQ(p.firmware().paramBlockAddress(), 0xFE010u);
    p.memory().setA20(c.a20);
    EXPECT_EQ(p.forbiddenWrite(c.linear, c.size), c.forbidden);
}

INSTANTIATE_TEST_SUITE_P(Table, RamMapTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MapCase>& i) { return std::string(i.param.name); });

// A refused write ends the run as a fault; a second one (the cpu engine's
// hook and the open bus can both see one write) adds nothing.
TEST_F(PcTest, RefusedWriteStopsTheRunOnce) {
    vpc::Pc& p = boot();
    EXPECT_TRUE(p.checkWrite(0x20000, 4, "a test"));
    EXPECT_FALSE(p.checkWrite(0xB8000, 2, "a test"));
    EXPECT_FALSE(p.checkWrite(0xF0000, 2, "another"));
    EXPECT_EQ(p.stop().kind, vpc::Stop::Fault);
    EXPECT_EQ(p.stop().message,
              "write of 2 bytes at 000B8000h reaches 000B8000h, not RAM (above conventional memory, below 1 MiB), "
              "by a test");
    EXPECT_EQ(p.log().ofKind("not_ram_write").size(), 1u);
}

}  // namespace
