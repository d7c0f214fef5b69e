// The A20 line behind a chipset's two gates, the 8042's output port and port
// 92h, as the board combines them, and what the BIOS's INT 15h AX=2400h-2402h
// do with them. Each row: a board, then steps, each followed by the line (by
// a write 1 MiB up that must not reach the bottom) and by what AX=2402h says.
#include <string>
#include <vector>

#include "pc_fixture.h"
#include "vpc/a20_gates.h"

namespace {

enum class Through { Kbc, Port92, Bios };

struct Step {
    Through gate;
    bool on;
    bool line;       // A20 afterwards
    uint8_t bios;    // AX=2402h's AL afterwards
};

struct GateRow {
    const char* name;
    const char* gates;       // a20Gates
    const char* biosGate;    // a20BiosGate
    const char* offThrough;  // a20OffThrough (A20 off at the start)
    std::vector<Step> steps;
};

void PrintTo(const GateRow& r, std::ostream* os) { *os << r.name; }

const GateRow kRows[] = {
    {"LastWrittenDecides", "last", "both", "both",
     {{Through::Kbc, true, true, 1},
      {Through::Port92, false, false, 0},
      {Through::Kbc, true, true, 1},  // port 92h still reads off
      {Through::Bios, false, false, 0}}},
    {"EitherGateHoldsTheLine", "either", "both", "both",
     {{Through::Kbc, true, true, 1},
      {Through::Port92, false, true, 1},  // the 8042 still holds it
      {Through::Kbc, false, false, 0},
      {Through::Port92, true, true, 1}}},
    // SeaBIOS: AX=2401h writes port 92h only, and not when its bit reads 1;
    // AX=2402h reports that bit, not the line.
    {"Port92BiosSkipsAWriteWhenItsBitReadsOn", "last", "port92_if_changed", "kbc",
     {{Through::Bios, true, false, 1},
      {Through::Port92, true, true, 1},
      {Through::Bios, false, false, 0},
      {Through::Kbc, true, true, 0}}},
    // Bochs's BIOS writes port 92h at every call.
    {"Port92BiosWritesEveryTime", "last", "port92", "kbc",
     {{Through::Bios, true, true, 1}, {Through::Kbc, false, false, 1}, {Through::Bios, false, false, 0}}},
    {"OffThroughPort92WhileThe8042ReadsOn", "last", "both", "port92",
     {{Through::Kbc, true, true, 1}, {Through::Bios, false, false, 0}}},
};

class A20Gates : public PcTest, public ::testing::WithParamInterface<GateRow> {
protected:
    void kbc(bool on) {
        for (uint8_t b : {uint8_t(0xD1), uint8_t(on ? 0xDF : 0xDD)}) {
            while (in(0x64) & 0x02) {
            }
            out(b == 0xD1 ? 0x64 : 0x60, b);
        }
    }
    bool line() {
        pc().memory().write8(0x000200, 0x11);
        pc().memory().write8(0x100200, 0x22);
        return pc().memory().read8(0x000200) == 0x11;
    }
};

TEST_P(A20Gates, DriveTheLineAsTheBoardSays) {
    const GateRow& row = GetParam();
    vpc::Pc& p = boot([&](vpc::BoardProfile& b) {
        b.a20Gates = row.gates;
        b.a20BiosGate = row.biosGate;
        b.a20OffThrough = row.offThrough;
    });
    EXPECT_FALSE(line());
    for (size_t i = 0; i < row.steps.size(); ++i) {
        const Step& s = row.steps[i];
        SCOPED_TRACE("step " + std::to_string(i + 1));
        if (s.gate == Through::Kbc) kbc(s.on);
        if (s.gate == Through::Port92) out(0x92, static_cast<uint8_t>((in(0x92) & ~0x03) | (s.on ? 0x02 : 0)));
        if (s.gate == Through::Bios) EXPECT_FALSE(call(0x15, s.on ? 0x2401 : 0x2400).carry());
        EXPECT_EQ(line(), s.line);
        EXPECT_EQ(p.memory().a20(), s.line);
        EXPECT_EQ(call(0x15, 0x2402).al(), s.bios);
    }
    EXPECT_EQ(p.stop().kind, vpc::Stop::None);
}

INSTANTIATE_TEST_SUITE_P(Rows, A20Gates, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<GateRow>& i) { return std::string(i.param.name); });

TEST_F(PcTest, GatesAtTheStartAsTheBoardSays) {
    // Off through the 8042: port 92h reads on, the 8042's output port off.
    vpc::Pc& p = boot([](vpc::BoardProfile& b) { b.a20OffThrough = "kbc"; });
    EXPECT_FALSE(p.memory().a20());
    EXPECT_EQ(in(0x92) & 0x02, 0x02);
    EXPECT_FALSE(p.a20Gates().kbc());
    boot([](vpc::BoardProfile& b) { b.a20OffThrough = "port92"; });
    EXPECT_FALSE(pc().memory().a20());
    EXPECT_EQ(in(0x92) & 0x02, 0);
    EXPECT_TRUE(pc().a20Gates().kbc());
    boot([](vpc::BoardProfile& b) { b.a20AtStart = true; });
    EXPECT_TRUE(pc().a20Gates().kbc() && pc().a20Gates().port92());
}

TEST_F(PcTest, Port92KeepsItsOtherBitsAndResetsOnBit0) {
    vpc::Pc& p = boot();
    out(0x92, 0x42);  // bit 6 and A20
    EXPECT_EQ(in(0x92), 0x42);
    EXPECT_TRUE(p.memory().a20());
    EXPECT_EQ(p.log().ofKind("port92").size(), 1u);
    EXPECT_EQ(p.stop().kind, vpc::Stop::None);
    out(0x92, 0x43);
    EXPECT_EQ(p.stop().kind, vpc::Stop::Reset);
}

TEST_F(PcTest, BoardWithoutPort92) {
    vpc::Pc& p = boot([](vpc::BoardProfile& b) { b.port92 = false; });
    out(0x92, 0x02);
    EXPECT_EQ(in(0x92), 0xFF);
    EXPECT_FALSE(p.memory().a20());
    EXPECT_EQ(call(0x15, 0x2403).bx(), 0x0001);  // the keyboard controller only
    boot();
    EXPECT_EQ(call(0x15, 0x2403).bx(), 0x0003);
}

}  // namespace
