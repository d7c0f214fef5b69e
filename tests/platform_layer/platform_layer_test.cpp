// The platform layer on the virtual PC: DOS memory, BIOS mappings, ports, the
// CMOS and the far accessors.
#include <algorithm>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/cmos.h"
#include "vpc/dos.h"

namespace {

class PlatformLayerTest : public VirtualPcTest {
protected:
    // Paragraphs DOS holds for the block at `segment` (0: no such block).
    uint16_t BlockParagraphs(uint16_t segment) {
        for (const auto& b : pc().dos().blocks())
            if (b.segment == segment) return b.paragraphs;
        return 0;
    }
    // Dirties all free conventional memory so that zero-filling shows.
    void DirtyArena() {
        uint32_t start = uint32_t(pc().dos().arenaStart()) << 4;
        uint32_t end = uint32_t(pc().dos().arenaEnd()) << 4;
        for (const auto& b : pc().dos().blocks())
            if ((uint32_t(b.segment) << 4) + (uint32_t(b.paragraphs) << 4) > start)
                start = (uint32_t(b.segment) << 4) + (uint32_t(b.paragraphs) << 4);
        pc().memory().fill(start, 0xA5, end - start);
    }
    void FailAllocations(uint32_t after) {
        vpc::BoardProfile board = vpc::DemoBoard();
        board.faults.push_back({"dos_alloc_fail", std::nullopt, 1, after, 0});
        Boot(board);
    }
};

struct AllocCase {
    uint32_t size;
    uint32_t bytes;  // what the block must hold
};

TEST_F(PlatformLayerTest, MemAllocGivesZeroFilledParagraphBlocksOfTheRoundedSize) {
    const AllocCase cases[] = {{0, 4}, {3, 4}, {1023, 1024}, {1024, 1028}, {0x1FFFF, 0x20000},
                               {0x20000, 0x20004}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        DirtyArena();
        FarPtr block = MemAlloc(c.size);
        ASSERT_NE(block, 0u);
        EXPECT_EQ(FarOffset(block), 0);
        EXPECT_EQ(BlockParagraphs(FarSegment(block)), (c.bytes + 15) / 16);
        std::vector<uint8_t> bytes(c.bytes, 0xEE);
        pc().memory().read(FarToLinear(block), bytes.data(), c.bytes);
        EXPECT_EQ(bytes, std::vector<uint8_t>(c.bytes, 0));
        EXPECT_EQ(MemFree(block), 1);
        EXPECT_EQ(BlockParagraphs(FarSegment(block)), 0);
    }
}

TEST_F(PlatformLayerTest, AllocationsDosRefusesAreNull) {
    FailAllocations(0);
    EXPECT_EQ(MemAlloc(16), 0u);
    EXPECT_NE(MemAlloc(16), 0u);  // the fault fired once

    // More than DOS can count in paragraphs, and sizes whose rounding would wrap.
    EXPECT_EQ(MemAlloc(0x00100000u), 0u);
    EXPECT_EQ(MemAlloc(0xFFFFFFFFu), 0u);
    // More than the arena holds.
    EXPECT_EQ(MemAlloc(0x000F0000u), 0u);
}

TEST_F(PlatformLayerTest, MemFreeReportsDosRefusal) {
    FarPtr block = MemAlloc(64);
    ASSERT_NE(block, 0u);
    EXPECT_EQ(MemFree(MakeFar(FarSegment(block) + 1, 0)), 0);  // not a block's start
    EXPECT_EQ(MemFree(block), 1);
    EXPECT_EQ(MemFree(block), 0);  // already returned
}

TEST_F(PlatformLayerTest, BiosBufferIsAPhysicalBlockThatFreesByItsAddress) {
    uint32_t physical = 0;
    FarPtr pointer = 0;
    ASSERT_EQ(BiosBufferAlloc(1024, &physical, &pointer), 1);
    EXPECT_EQ(physical % 16, 0u);
    EXPECT_EQ(physical, uint32_t(FarSegment(pointer)) * 16);
    EXPECT_EQ(FarOffset(pointer), 0);
    EXPECT_EQ(BlockParagraphs(FarSegment(pointer)), (1028 + 15) / 16);
    EXPECT_EQ(BiosBufferFree(physical, 1024), 1);
    EXPECT_EQ(BlockParagraphs(FarSegment(pointer)), 0);
    EXPECT_EQ(BiosBufferFree(physical, 1024), 0);
}

TEST_F(PlatformLayerTest, BiosBufferAllocFailureWritesNothing) {
    FailAllocations(0);
    uint32_t physical = 0x1234;
    FarPtr pointer = 0x5678;
    EXPECT_EQ(BiosBufferAlloc(1024, &physical, &pointer), 0);
    EXPECT_EQ(physical, 0x1234u);
    EXPECT_EQ(pointer, 0x5678u);
}

TEST_F(PlatformLayerTest, BiosMappingNormalisesAddressesBelowOneMegabyte) {
    const struct {
        uint32_t physical;
        FarPtr pointer;
    } cases[] = {{0x000F0000u, MakeFar(0xF000, 0)},
                 {0x000FFFFFu, MakeFar(0xFFFF, 0xF)},
                 {0x00012345u, MakeFar(0x1234, 5)},
                 {0x00000000u, 0},
                 {0x00100000u, 0},
                 {0x00100010u, 0},
                 {0xFFFF0000u, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(BiosMapping(c.physical, 0xFFFF), c.pointer) << std::hex << c.physical;
    }
}

TEST_F(PlatformLayerTest, CmosGoesThroughIndexThenDataPort) {
    pc().cmos().setReg(0x0E, 0x5A);
    pc().log().clear();
    EXPECT_EQ(CmosRead(0x0E), 0x5A);
    CmosWrite(0x2F, 0xC3);
    EXPECT_EQ(pc().cmos().reg(0x2F), 0xC3);

    std::vector<std::string> seen;
    for (const auto& e : pc().log().events()) {
        if (e.kind != "port_in" && e.kind != "port_out") continue;
        char line[40];
        std::snprintf(line, sizeof line, "%s %02X %02X", e.kind.c_str(), unsigned(e.value("port")),
                      unsigned(e.value("value")));
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"port_out 70 0E", "port_in 71 5A", "port_out 70 2F",
                                              "port_out 71 C3"}));
    EXPECT_FALSE(pc().cpu().nmiMasked);
}

TEST_F(PlatformLayerTest, FarAccessorsAddressLinearlyPastSixtyFourKilobytes) {
    FarPtr block = MemAlloc(0x12000);
    ASSERT_NE(block, 0u);
    uint32_t linear = FarToLinear(block);
    // A base pointer that is not normalised reaches the same bytes.
    FarPtr shifted = MakeFar(FarSegment(block) - 1, 0x10);

    FarWrite32(shifted, 0x10FFE, 0x11223344u);
    EXPECT_EQ(pc().memory().read32(linear + 0x10FFE), 0x11223344u);
    EXPECT_EQ(FarRead16(block, 0x11000), 0x1122);
    EXPECT_EQ(FarRead8(block, 0x10FFE), 0x44);
    FarWrite16(block, 2, 0xBEEF);
    FarWrite8(block, 0x11FFF, 0x7E);
    EXPECT_EQ(FarRead32(block, 0), 0xBEEF0000u);
    EXPECT_EQ(pc().memory().read8(linear + 0x11FFF), 0x7E);

    std::vector<uint8_t> out(0x3000), back(0x3000);
    for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 7 + 1);
    FarCopyFromNear(block, 0xF000, out.data(), uint32_t(out.size()));
    pc().memory().read(linear + 0xF000, back.data(), uint32_t(back.size()));
    EXPECT_EQ(back, out);
    std::fill(back.begin(), back.end(), 0);
    FarCopyToNear(back.data(), shifted, 0xF000, uint32_t(back.size()));
    EXPECT_EQ(back, out);
}

// The accessors reach memory as the DOS backend does, with a segment of at
// most FFFFh and a 16-bit offset: FFFF:FFFF (10FFEFh) is the last byte. A
// copy past it would break the segment's limit there (and the DOS backend's
// step loop would never end), so the virtual PC stops the run.
TEST_F(PlatformLayerTest, FarAccessorsEndAtTheLastByteRealModeReaches) {
    struct {
        uint32_t offset, length;
        bool faults;
    } cases[] = {{0xFFF0, 16, false}, {0xFFF0, 17, true}, {0xFFFF, 1, false}, {0x10000, 1, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset + c.length);
        Boot(vpc::DemoBoard());
        std::vector<uint8_t> buffer(c.length);
        ProgramEnd end = Run([&] { FarCopyToNear(buffer.data(), MakeFar(0xFFFF, 0), c.offset, c.length); });
        EXPECT_EQ(end.kind, c.faults ? "fault" : "returned") << end.message;
        if (c.faults) EXPECT_NE(end.message.find("beyond FFFF:FFFF"), std::string::npos) << end.message;
    }
}

}  // namespace

namespace {

// The far scans, sums, compares and copies over a buffer larger than one
// segment, with the points of interest on both sides of 64 KiB.
TEST_F(PlatformLayerTest, FarBlockOperationsSpanSegments) {
    FarPtr a = MemAlloc(0x12000), b = MemAlloc(0x12000);
    ASSERT_NE(a, 0u);
    ASSERT_NE(b, 0u);
    std::vector<uint8_t> bytes(0x12000);
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = uint8_t(i * 13 + 5) | 0x80;
    pc().memory().write(FarToLinear(a), bytes.data(), uint32_t(bytes.size()));
    pc().memory().write(FarToLinear(b), bytes.data(), uint32_t(bytes.size()));

    struct FindCase {
        uint32_t at;      // where the byte 0x24 is put (0: nowhere)
        uint32_t from, length;
        uint32_t result;  // relative to `from`
    };
    const FindCase finds[] = {{0, 0, 0x12000, 0x12000}, {0xFFFF, 0x10, 0x11000, 0xFFEF},
                              {0x10001, 0xFFFE, 4, 3}, {0x10001, 0xFFFE, 3, 3}, {0x11FFF, 0, 0x12000, 0x11FFF}};
    for (const FindCase& c : finds) {
        SCOPED_TRACE(c.at);
        if (c.at) FarWrite8(a, c.at, 0x24);
        EXPECT_EQ(FarFindByte(a, c.from, c.length, 0x24), c.result);
        if (c.at) FarWrite8(a, c.at, bytes[c.at]);
    }

    // Pairs: the first byte alone is no match; a pair may span any boundary.
    struct PairCase {
        std::vector<std::pair<uint32_t, uint8_t>> put;
        uint32_t from, length, result;
    };
    const PairCase pairs[] = {{{{0x0FFF, 0x24}, {0x1000, 0x42}}, 0, 0x12000, 0x0FFF},
                              {{{0x200, 0x24}, {0xFFFF, 0x24}, {0x10000, 0x42}}, 0x10, 0x11000, 0xFFEF},
                              {{{0x200, 0x24}, {0x201, 0x24}, {0x202, 0x42}}, 0, 0x1000, 0x201},
                              {{{0x11FFF, 0x24}}, 0, 0x12000, 0x12000},
                              {{{0x500, 0x24}, {0x501, 0x42}}, 0x100, 0x401, 0x401}};
    for (const PairCase& c : pairs) {
        SCOPED_TRACE(c.result);
        for (const auto& [at, value] : c.put) FarWrite8(a, at, value);
        EXPECT_EQ(FarFindPair(a, c.from, c.length, 0x24, 0x42), c.result);
        for (const auto& [at, value] : c.put) FarWrite8(a, at, bytes[at]);
    }

    // Sums: whole dwords only; across the segment edge.
    uint32_t sum = 0;
    for (uint32_t i = 0xFFF0; i + 4 <= 0xFFF0 + 0x23; i += 4)
        sum += uint32_t(bytes[i]) | bytes[i + 1] << 8 | bytes[i + 2] << 16 | uint32_t(bytes[i + 3]) << 24;
    EXPECT_EQ(FarSum32(a, 0xFFF0, 0x23), sum);

    // Compares: the first differing byte, wherever it lies in its dword.
    const uint32_t differences[] = {0, 3, 0xFFFF, 0x10000, 0x10002, 0x11FFF};
    for (uint32_t at : differences) {
        SCOPED_TRACE(at);
        FarWrite8(b, at, uint8_t(bytes[at] ^ 0x01));
        EXPECT_EQ(FarCompare(a, 0, b, 0, 0x12000), at);
        EXPECT_EQ(FarCompare(a, at + 1, b, at + 1, 0x12000 - at - 1), 0x12000 - at - 1);
        FarWrite8(b, at, bytes[at]);
    }
    EXPECT_EQ(FarCompare(a, 0, b, 0, 0x12000), 0x12000u);

    // A copy between buffers at different offsets, across both segment edges.
    FarCopy(b, 0x0F00, a, 0xF801, 0x2003);
    std::vector<uint8_t> copied(0x2003);
    pc().memory().read(FarToLinear(b) + 0x0F00, copied.data(), uint32_t(copied.size()));
    EXPECT_TRUE(std::equal(copied.begin(), copied.end(), bytes.begin() + 0xF801));
    EXPECT_EQ(FarRead8(b, 0x0F00 + 0x2003), bytes[0x0F00 + 0x2003]);
}

}  // namespace
