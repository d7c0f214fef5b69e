// Extended memory discovery on the virtual PC: the XMS path, and on the flat
// path the E820 walk, the E801h and 88h fallbacks, rounding, the memory probe
// and the free list built around reserved regions.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.h"

using memtest::FlatBoard;
using memtest::Region;
using memtest::Regions;

namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB, GiB = 1024 * MiB;

vpc::E820Entry Ram(uint64_t base, uint64_t length) { return {base, length, 1}; }
vpc::E820Entry Reserved(uint64_t base, uint64_t length) { return {base, length, 2}; }

std::vector<vpc::E820Entry> Contiguous(int count) {
    std::vector<vpc::E820Entry> map{Ram(0, 640 * KiB)};
    for (int i = 0; i < count; ++i) map.push_back(Ram(MiB + i * MiB, MiB));
    return map;
}

struct MapCase {
    const char* name;
    std::vector<vpc::E820Entry> map;
    std::string mode;
    uint32_t extendedKiB;  // what E801h reports when the walk is abandoned
    uint32_t top;
    std::vector<Region> freeRegions;
    std::vector<Region> reserved;
};

class E820Table : public memtest::VirtualPcTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(E820Table, TopAndFreeList) {
    const MapCase& c = GetParam();
    vpc::BoardProfile b = FlatBoard();
    b.e820 = c.map;
    b.e820Mode = c.mode;
    b.extendedKiB = c.extendedKiB;
    Boot(b);
    EXPECT_EQ(FindExtMemTop(), c.top);
    ExtMemInit();
    EXPECT_EQ(xmsPresent, 0);
    EXPECT_EQ(Regions(freeList), c.freeRegions);
    EXPECT_EQ(Regions(reservedList), c.reserved);
}

INSTANTIATE_TEST_SUITE_P(
    Maps, E820Table,
    ::testing::Values(
        MapCase{"ReservedAboveTheTop",
                {Ram(0, 640 * KiB), Ram(MiB, 63 * MiB), Reserved(64 * MiB, 64 * KiB)},
                "normal", 63 * 1024, 65536, {{1024, 64512}}, {}},
        MapCase{"HoleAt15MiB",
                {Ram(0, 640 * KiB), Ram(MiB, 31 * MiB), Reserved(15 * MiB, MiB)},
                "normal", 31 * 1024, 32768, {{1024, 14336}, {16384, 16384}}, {{15360, 1024}}},
        // Starts below the region before it: top stays at that region's end,
        // and the gap between the two is not handed out.
        MapCase{"OutOfOrder", {Ram(8 * MiB, 8 * MiB), Ram(MiB, 3 * MiB)},
                "normal", 15 * 1024, 16384, {{1024, 3072}, {8192, 8192}}, {}},
        MapCase{"GapBetweenRegions", {Ram(MiB, 3 * MiB), Ram(8 * MiB, 8 * MiB)},
                "normal", 15 * 1024, 16384, {{1024, 3072}, {8192, 8192}}, {}},
        // Usable bytes that begin and end inside a KiB: only whole KiB count.
        MapCase{"UsableNotOnWholeKiB", {Ram(MiB + 512, 31 * MiB)}, "normal", 31 * 1024, 32768, {{1025, 31743}}, {}},
        // A reserved region that starts below 1 MiB counts from 1 MiB on.
        MapCase{"ReservedFromBelowOneMiB",
                {Ram(0, 640 * KiB), Reserved(960 * KiB, 2 * MiB), Ram(MiB, 31 * MiB)},
                "normal", 31 * 1024, 32768, {{3008, 29760}}, {{1024, 1984}}},
        // A reserved region that ends inside a KiB keeps that KiB.
        MapCase{"ReservedEndingInsideAKiB", {Ram(MiB, 31 * MiB), Reserved(15 * MiB, MiB + 512)},
                "normal", 31 * 1024, 32768, {{1024, 14336}, {16385, 16383}}, {{15360, 1025}}},
        // Nested above the start of the one before: overlap and gap, top = its end.
        MapCase{"Nested", {Ram(MiB, 31 * MiB), Ram(2 * MiB, 2 * MiB)},
                "normal", 31 * 1024, 4096, {{1024, 3072}}, {}},
        // Nested reserved regions: the free list never reaches into the outer one.
        MapCase{"NestedReserved",
                {Ram(MiB, 31 * MiB), Reserved(15 * MiB, 2 * MiB), Reserved(15 * MiB + 512 * KiB, 512 * KiB)},
                "normal", 31 * 1024, 32768, {{1024, 14336}, {17408, 15360}},
                {{15360, 2048}, {15872, 512}}},
        // Ended by the carry flag: abandoned, E801h decides (31 MiB, not 63).
        MapCase{"CarryEnd", {Ram(0, 640 * KiB), Ram(MiB, 63 * MiB)},
                "carry_end", 31 * 1024, 31744, {{1024, 30720}}, {}},
        MapCase{"BadSignature", {Ram(MiB, 63 * MiB)}, "bad_signature", 31 * 1024, 31744, {{1024, 30720}}, {}},
        MapCase{"ShortRecord", {Ram(MiB, 63 * MiB)}, "short_record", 31 * 1024, 31744, {{1024, 30720}}, {}},
        MapCase{"SeventyNineRegions", Contiguous(79), "normal", 31 * 1024, 80 * 1024, {{1024, 79 * 1024}}, {}},
        // The 80th accepted region abandons the walk even though it is the last.
        MapCase{"EightyRegions", Contiguous(80), "normal", 31 * 1024, 31744, {{1024, 30720}}, {}},
        // A list that never ends: both walks stop at the record limit, and the
        // map, never ended by the BIOS, is abandoned for E801h.
        MapCase{"EndlessList", {Ram(0, 640 * KiB)}, "cycle", 31 * 1024, 31744, {{1024, 30720}}, {}},
        // Above 4 GiB: unreachable, ignored; neither the top nor the reserved
        // list is distorted by the address bits above 32.
        MapCase{"RegionsAbove4GiB",
                {Ram(MiB, 31 * MiB), Ram(4 * GiB, GiB), Reserved(4 * GiB + 16 * MiB, MiB)},
                "normal", 31 * 1024, 32768, {{1024, 31744}}, {}},
        MapCase{"RegionAcross4GiB", {Ram(MiB, 4 * GiB)}, "normal", 31 * 1024, 4194303, {{1024, 4193279}}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct FallbackCase {
    const char* name;
    bool e801;
    bool int88;
    int int88KiB;  // -1: derived from extendedKiB
    bool ems;
    uint32_t extendedKiB;
    uint32_t top;
};

class FallbackTable : public memtest::VirtualPcTest, public ::testing::WithParamInterface<FallbackCase> {};

TEST_P(FallbackTable, TopWithoutAnE820Map) {
    const FallbackCase& c = GetParam();
    vpc::BoardProfile b = FlatBoard();
    b.e820Mode = "none";
    b.e801 = c.e801;
    b.int88 = c.int88;
    if (c.int88KiB >= 0) b.int88KiB = static_cast<uint16_t>(c.int88KiB);
    b.ems = c.ems;
    b.extendedKiB = c.extendedKiB;
    Boot(b);
    emsFound = c.ems;
    EXPECT_EQ(FindExtMemTop(), c.top);
    // Whatever the probe did, flat mode is as it was.
    EXPECT_EQ(flatDepth, 0);
    EXPECT_EQ(probeEnteredFlat, 0);
    EXPECT_EQ(pc().cpu().dsLimit, 0xFFFFu);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FallbackTable,
    ::testing::Values(
        // E801h AX=3C00h, BX=0100h.
        FallbackCase{"E801", true, true, -1, false, 31744, 31744},
        FallbackCase{"Int88RoundsUp", false, true, 15000, false, 15000, 15360},
        FallbackCase{"Int88HalfRoundsDown", false, true, 15872, false, 15872, 15360},
        FallbackCase{"Int88FFFFWithoutEms", false, true, 0xFFFF, false, 66560, 65536},
        // With EMS the 64 MiB value is confirmed by the probe, which walks on
        // to the end of the installed memory (65 MiB above 1 MiB).
        FallbackCase{"Int88FFFFWithEms", false, true, 0xFFFF, true, 66560, 66560},
        FallbackCase{"Int88CarryWithoutEms", false, false, -1, false, 8192, 1024},
        FallbackCase{"Int88CarryWithEms", false, false, -1, true, 8192, 8192},
        FallbackCase{"NothingAtAll", true, true, 0, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Without an E820h map the free list follows what E801h or AH=88h report:
// E801h of a board with the hole at 15-16 MiB gives 14 MiB below 16 MiB, and
// the hole is not handed out although the top counts past it.
struct SourceCase {
    const char* name;
    bool e801;
    uint16_t e801KiB, e801Blocks, int88KiB;
    std::vector<Region> freeRegions;
};

class FreeListBySource : public memtest::VirtualPcTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(FreeListBySource, StaysInsideTheReportedMemory) {
    const SourceCase& c = GetParam();
    vpc::BoardProfile b = FlatBoard();
    b.e820Mode = "none";
    b.extendedKiB = 32 * 1024;
    b.e801 = c.e801;
    b.e801KiB = c.e801KiB;
    b.e801Blocks = c.e801Blocks;
    b.int88KiB = c.int88KiB;
    Boot(b);
    ExtMemInit();
    EXPECT_EQ(Regions(freeList), c.freeRegions);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, FreeListBySource,
    ::testing::Values(SourceCase{"E801WithTheHoleAt15MiB", true, 0x3800, 0x0100, 0, {{1024, 14336}, {16384, 14336}}},
                      SourceCase{"E801WithoutAHole", true, 0x3C00, 0x0100, 0, {{1024, 30720}}},
                      // 15000 KiB rounds up to a top of 15360 KiB, inside the
                      // 16024 KiB that AH=88h reports.
                      SourceCase{"Int88", false, 0, 0, 15000, {{1024, 14336}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An unreliable top (AH=88h at its limit, or E801h adding up to 64 MiB) with
// an expanded-memory manager: the probe tries the top. Memory there: the
// source's map holds below it, with its holes, and the walk on finds the end.
// Nothing there: the source reported memory that is not installed, and only a
// walk from 1 MiB over the memory the source calls usable counts. The board's
// own memory has the holes the rows give, and a write into one stops the run.
struct ProbeCase {
    const char* name;
    bool e801;
    uint16_t e801KiB, e801Blocks;
    bool int88;
    uint16_t int88KiB;
    std::string e820Mode;
    std::vector<vpc::E820Entry> layout;  // the board's memory; empty: no holes
    uint32_t extendedKiB;
    bool a20Stuck;  // neither the BIOS nor the keyboard controller gates A20
    uint32_t top;
    std::vector<Region> freeRegions;
};

const std::vector<vpc::E820Entry> kHoleAt15MiBTo66MiB = {Ram(0, 640 * KiB), Ram(MiB, 14 * MiB),
                                                         Reserved(15 * MiB, MiB), Ram(16 * MiB, 50 * MiB)};

void PrintTo(const ProbeCase& c, std::ostream* os) { *os << c.name; }

class ProbeTable : public memtest::VirtualPcTest, public ::testing::WithParamInterface<ProbeCase> {};

TEST_P(ProbeTable, TopAndFreeList) {
    const ProbeCase& c = GetParam();
    vpc::BoardProfile b = FlatBoard();
    b.ems = true;
    b.e820Mode = c.e820Mode;
    b.e820 = c.layout;
    b.extendedKiB = c.extendedKiB;
    b.e801 = c.e801;
    b.e801KiB = c.e801KiB;
    b.e801Blocks = c.e801Blocks;
    b.int88 = c.int88;
    b.int88KiB = c.int88KiB;
    if (c.a20Stuck) {
        b.a20Bios = false;
        b.port92 = false;
        b.kbcNeverReady = true;
    }
    Boot(b);
    ExtMemInit();
    ASSERT_EQ(pc().stop().kind, vpc::Stop::None) << pc().stop().message;
    EXPECT_EQ(emsFound, 1);
    EXPECT_EQ(Regions(freeList), c.freeRegions);
    EXPECT_EQ(FindExtMemTop(), c.top);
    EXPECT_EQ(flatDepth, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Probes, ProbeTable,
    ::testing::Values(
        // Found by fuzz_ext_mem (input 56 29 00 00 04 00 0c 00 00 08 00):
        // E820h never ends its list, E801h gives 41 KiB below 16 MiB and
        // 64 MiB above it, on a board with 2 MiB above 1 MiB. The step at
        // 64 MiB fails; the walk from 1 MiB stops where E801h's 41 KiB end.
        ProbeCase{"E801AddingUpTo64MiBWithNoMemoryAtTheTop", true, 0x0029, 0x0400, false, 0, "cycle", {}, 2048,
                  false, 64, {}},
        // 14 MiB below 16 MiB and 50 MiB above, on the same board.
        ProbeCase{"E801Of14And50MiBOnTwoMiB", true, 0x3800, 0x0320, false, 0, "fail", {}, 2048, false, 2048,
                  {{1024, 1024}}},
        // AH=88h at its limit on a board with 32 MiB.
        ProbeCase{"Int88AtItsLimitOn32MiB", false, 0, 0, true, 0xFFFF, "fail", {}, 32768, false, 32768,
                  {{1024, 31744}}},
        // Memory at the top: the walk goes on to 66 MiB, the hole stays out.
        ProbeCase{"E801Of14And50MiBWithTheHoleKept", true, 0x3800, 0x0320, false, 0, "fail", kHoleAt15MiBTo66MiB,
                  66560, false, 66560, {{1024, 14336}, {16384, 50176}}},
        // No probe with A20 off: E801h's map stands, hole and all.
        ProbeCase{"E801HoleKeptWithoutAProbe", true, 0x3800, 0x0320, false, 0, "fail", kHoleAt15MiBTo66MiB, 66560,
                  true, 65536, {{1024, 14336}, {16384, 49152}}}),
    [](const auto& info) { return std::string(info.param.name); });

class Discovery : public memtest::VirtualPcTest {};

TEST_F(Discovery, NoMemoryGivesAnEmptyFreeList) {
    vpc::BoardProfile b = FlatBoard();
    b.e820Mode = "none";
    b.int88KiB = 0;
    b.extendedKiB = 0;
    Boot(b);
    ExtMemInit();
    EXPECT_EQ(freeList, nullptr);
    uint32_t a;
    uint16_t h;
    EXPECT_EQ(ExtMemAlloc(&a, 1, &h), 0);
}

TEST_F(Discovery, ProbeRestoresMemoryAndStopsAtTheFirstFailingStep) {
    vpc::BoardProfile b = FlatBoard();
    b.extendedKiB = 4096;  // memory ends at 5 MiB
    Boot(b);
    uint8_t* mem = pc().memory().data();
    for (uint32_t a = MiB; a < 5 * MiB; a += 64 * KiB)
        for (uint32_t i = 0; i < 16; ++i) mem[a + i] = uint8_t(a >> 16 ^ i);
    std::vector<uint8_t> before(mem + MiB, mem + pc().memory().size());
    FlatModeEnter();
    EXPECT_EQ(ProbeMemoryTop(1024), 4096u);
    FlatModeLeave();
    std::vector<uint8_t> after(mem + MiB, mem + pc().memory().size());
    EXPECT_TRUE(before == after) << "the probe left traces in memory";
}

TEST_F(Discovery, ProbeEntersAndLeavesFlatModeOnlyWhenItIsOff) {
    vpc::BoardProfile b = FlatBoard();
    b.e820Mode = "none";
    b.e801 = false;
    b.int88 = false;
    b.ems = true;
    b.extendedKiB = 2048;
    Boot(b);
    emsFound = 1;
    FlatModeEnter();
    EXPECT_EQ(FindExtMemTop(), 2048u);
    EXPECT_EQ(flatDepth, 1);
    EXPECT_GT(pc().cpu().dsLimit, 0xFFFFu);
    FlatModeLeave();
}

// With A20 stuck off every odd megabyte is the even one below, the first one
// conventional memory and the vector table: the probe's patterns would land
// there. No probe is made; the unreliable value stands.
TEST_F(Discovery, NoProbeWhileA20IsOff) {
    vpc::BoardProfile b = FlatBoard();
    b.e820Mode = "none";
    b.e801 = false;
    b.int88 = false;
    b.ems = true;
    b.a20Bios = false;
    b.port92 = false;
    b.kbcNeverReady = true;
    b.extendedKiB = 8192;
    Boot(b);
    emsFound = 1;
    EXPECT_EQ(FindExtMemTop(), 1024u);
    EXPECT_TRUE(Events("a20_alias").empty()) << "the probe wrote through the wrap";
    EXPECT_EQ(flatDepth, 0);
}

TEST_F(Discovery, XmsPathTakesTheDriverAndSkipsTheBiosMap) {
    vpc::BoardProfile b;
    b.xms = true;
    b.extendedKiB = 16384;
    Boot(b);
    ExtMemInit();
    EXPECT_EQ(xmsPresent, 1);
    EXPECT_EQ(xmsEntryValid, 1);
    EXPECT_EQ(xmsEntry, pc().xmsEntry());
    EXPECT_EQ(a20XmsEntry, pc().xmsEntry()) << "flat mode must borrow A20 from the driver";
    EXPECT_EQ(XmsFreeInfo.valid, 1);
    EXPECT_GT(XmsFreeInfo.totalKb, 0);
    EXPECT_EQ(freeList, nullptr);
    EXPECT_TRUE(Int15Functions().empty());
    // Runs once only.
    pc().log().clear();
    ExtMemInit();
    EXPECT_TRUE(pc().log().events().empty());
}

TEST_F(Discovery, EmsManagerIsRecognised) {
    for (bool ems : {false, true}) {
        memtest::ResetMemoryState();
        vpc::BoardProfile b = FlatBoard();
        b.ems = ems;
        Boot(b);
        ExtMemInit();
        EXPECT_EQ(emsFound, ems ? 1 : 0);
    }
}

// With the near heap full a reserved region cannot be recorded; it must not
// count as free, so nothing at or above it is handed out.
TEST_F(Discovery, UnrecordedReservedRegionIsNeverHandedOut) {
    vpc::BoardProfile b = FlatBoard();
    b.e820 = {Ram(MiB, 31 * MiB), Reserved(15 * MiB, MiB)};
    Boot(b);
    std::vector<void*> hog;
    while (void* p = kmalloc(sizeof(ExtNode))) hog.push_back(p);
    ExtMemInit();
    EXPECT_EQ(reservedList, nullptr);
    for (const Region& r : Regions(freeList)) EXPECT_LE(r.startKb + r.sizeKb, 15360u);
    for (void* p : hog) kfree(p);
}

}  // namespace
