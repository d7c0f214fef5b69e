// Flat real mode and the A20 gate on the virtual PC.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.h"
#include "platform/far_pointer.h"

namespace {

class FlatMode : public memtest::VirtualPcTest {
protected:
    struct PortWrite {
        uint64_t port, value;
        bool operator==(const PortWrite& o) const { return port == o.port && value == o.value; }
    };
    std::vector<PortWrite> KbcWrites() {
        std::vector<PortWrite> out;
        for (const auto& e : Events("port_out")) {
            uint64_t port = e.value("port");
            if (port == 0x60 || port == 0x64) out.push_back({port, e.value("value")});
        }
        return out;
    }
    std::vector<uint64_t> CmosIndexWrites() {
        std::vector<uint64_t> out;
        for (const auto& e : Events("port_out"))
            if (e.value("port") == 0x70) out.push_back(e.value("value"));
        return out;
    }
    // XMS driver calls by function (AH).
    std::vector<uint64_t> XmsFunctions() {
        std::vector<uint64_t> out;
        for (const auto& e : Events("far_call")) out.push_back(e.value("eax") >> 8 & 0xFF);
        return out;
    }
    size_t A20BiosCalls() {
        size_t n = 0;
        for (uint64_t ax : Int15Functions())
            if (ax == 0x2400 || ax == 0x2401) ++n;
        return n;
    }
    void ExpectStopsWithFault(void (*access)()) {
        try {
            access();
            ADD_FAILURE() << "a flat access with 64 KiB limits went through";
        } catch (const VirtualMachineStopped& s) {
            EXPECT_EQ(s.stop.kind, vpc::Stop::Fault);
        }
    }
};

TEST_F(FlatMode, AccessBeforeEnterFaults) {
    Boot(vpc::BoardProfile{});
    ExpectStopsWithFault([] { FlatRead(0x00200000, 4); });
}

TEST_F(FlatMode, AccessAfterTheLastLeaveFaults) {
    Boot(vpc::BoardProfile{});
    FlatModeEnter();
    FlatModeLeave();
    ExpectStopsWithFault([] { FlatWrite(0x00200000, 1, 1); });
}

TEST_F(FlatMode, NestedEnterAndLeaveSwitchOnlyAtTheOuterCalls) {
    Boot(vpc::BoardProfile{});
    const auto gdtr = pc().cpu().gdtr;
    const auto idtr = pc().cpu().idtr;
    EXPECT_EQ(FlatProbe(), 0);
    FlatModeEnter();
    FlatModeEnter();
    EXPECT_EQ(Events("segment_load").size(), 1u);
    FlatModeLeave();
    EXPECT_EQ(FlatProbe(), 1);
    FlatWrite(0x00300000, 0x11223344, 4);
    EXPECT_EQ(FlatRead(0x00300000, 4), 0x11223344u);
    EXPECT_TRUE(pc().memory().a20());
    FlatModeLeave();
    EXPECT_EQ(FlatProbe(), 0);
    EXPECT_EQ(pc().cpu().dsLimit, 0xFFFFu);
    EXPECT_EQ(pc().cpu().esLimit, 0xFFFFu);
    EXPECT_EQ(pc().cpu().gdtr, gdtr);
    EXPECT_EQ(pc().cpu().idtr, idtr);
    EXPECT_FALSE(pc().memory().a20());
    // An unmatched leave changes nothing.
    FlatModeLeave();
    EXPECT_EQ(flatDepth, 0);
    EXPECT_EQ(Events("segment_load").size(), 2u);
}

TEST_F(FlatMode, GdtAndTheNmiMaskBeforeTheSwitch) {
    Boot(vpc::BoardProfile{});
    FlatModeEnter();
    const auto& gdtr = pc().cpu().gdtr;
    EXPECT_EQ(gdtr[0] | gdtr[1] << 8, 0x18);
    uint32_t base = gdtr[2] | gdtr[3] << 8 | gdtr[4] << 16 | uint32_t(gdtr[5]) << 24;
    const uint8_t expected[24] = {0, 0, 0, 0, 0, 0, 0, 0,
                                  0xFF, 0xFF, 0, 0, 0, 0x92, 0x8F, 0,
                                  0xFF, 0xFF, 0, 0, 0, 0x93, 0, 0};
    uint8_t seen[24];
    pc().memory().read(base, seen, sizeof seen);
    seen[8 + 5] &= 0xFE;  // the processor sets the accessed bit when it loads a descriptor
    EXPECT_EQ(std::memcmp(seen, expected, sizeof seen), 0);
    EXPECT_EQ(std::memcmp(flatGdt, expected, sizeof expected), 0);
    // NMI is masked (port 70h <- 8Dh) for the pass through protected mode and
    // unmasked again once the processor is back in real mode (0Dh: the index
    // stays at the read-only status register D); the interrupt flag is back.
    auto loads = Events("segment_load");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].value("ok"), 1u);
    EXPECT_EQ(loads[0].value("nmi_masked"), 1u);
    EXPECT_EQ(CmosIndexWrites(), (std::vector<uint64_t>{0x8D, 0x0D}));
    EXPECT_FALSE(pc().cpu().nmiMasked);
    EXPECT_TRUE(pc().cpu().interruptsEnabled);
    FlatModeLeave();
    EXPECT_EQ(CmosIndexWrites(), (std::vector<uint64_t>{0x8D, 0x0D, 0x8D, 0x0D}));
    EXPECT_FALSE(pc().cpu().nmiMasked);
}

TEST_F(FlatMode, KeyboardControllerWhenTheBiosRefusesA20) {
    vpc::BoardProfile b;
    b.a20Bios = false;
    Boot(b);
    FlatModeEnter();
    EXPECT_EQ(KbcWrites(), (std::vector<PortWrite>{{0x64, 0xD1}, {0x60, 0xDF}, {0x64, 0xFF}}));
    EXPECT_TRUE(pc().memory().a20());
    EXPECT_EQ(pc().kbc().lostBytes(), 0u);
    pc().log().clear();
    FlatModeLeave();
    EXPECT_EQ(KbcWrites(), (std::vector<PortWrite>{{0x64, 0xD1}, {0x60, 0xDD}, {0x64, 0xFF}}));
    EXPECT_FALSE(pc().memory().a20());
}

TEST_F(FlatMode, BiosCallAloneWhenItWorks) {
    Boot(vpc::BoardProfile{});
    FlatModeEnter();
    EXPECT_EQ(A20BiosCalls(), 1u);
    EXPECT_TRUE(KbcWrites().empty());
    FlatModeLeave();
}

// DOS 8 and later keep A20 for themselves; DOS before 5.0 does not answer
// AX=3306h and leaves BL alone, so it counts as old.
struct DosCase {
    const char* name;
    uint8_t major;
    bool touchesA20;
};

class DosVersion : public FlatMode, public ::testing::WithParamInterface<DosCase> {};

TEST_P(DosVersion, DecidesWhetherA20IsTouched) {
    vpc::BoardProfile b;
    b.dosMajor = GetParam().major;
    b.a20Bios = false;
    Boot(b);
    FlatModeEnter();
    FlatModeLeave();
    EXPECT_EQ(A20BiosCalls(), GetParam().touchesA20 ? 2u : 0u);
    EXPECT_EQ(KbcWrites().size(), GetParam().touchesA20 ? 6u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, DosVersion,
                         ::testing::Values(DosCase{"Dos3", 3, true}, DosCase{"Dos5", 5, true},
                                           DosCase{"Dos7", 7, true}, DosCase{"Dos8", 8, false},
                                           DosCase{"Dos9", 9, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Flat mode leaves A20 as it found it. With an XMS driver the gate is the
// driver's: a driver reporting A20 on (DOS loaded high holds it, or it was on
// anyway) is asked for nothing more, else its counted local enable is taken
// and cancelled; the BIOS and the controller are left alone. Without one the
// state is learnt from memory (the wrap-around compare): A20 found on is left
// alone, A20 found off is switched on and off again at the end.
struct StartCase {
    const char* name;
    bool xmsDriver;
    bool dosHigh;
    bool a20AtStart;
    bool a20Bios;
    std::vector<uint64_t> xmsCalls;
    std::vector<uint64_t> biosCalls;  // INT 15h AX=24xxh, in order
    size_t kbcWrites;
};

class A20StartState : public FlatMode, public ::testing::WithParamInterface<StartCase> {};

TEST_P(A20StartState, IsWhatFlatModeLeaves) {
    const StartCase& c = GetParam();
    vpc::BoardProfile b;
    b.xms = c.xmsDriver;
    b.dosHigh = c.dosHigh;
    b.a20AtStart = c.a20AtStart;
    b.a20Bios = c.a20Bios;
    Boot(b);
    if (c.xmsDriver) A20UseXmsDriver(pc().xmsEntry());
    const bool start = pc().memory().a20();
    FlatModeEnter();
    EXPECT_TRUE(pc().memory().a20());
    FlatWrite(0x00100000, 0xA5A5A5A5, 4);
    FlatModeLeave();
    EXPECT_EQ(pc().memory().a20(), start);
    EXPECT_EQ(XmsFunctions(), c.xmsCalls);
    std::vector<uint64_t> bios;
    for (uint64_t ax : Int15Functions())
        if ((ax & 0xFF00) == 0x2400) bios.push_back(ax);
    EXPECT_EQ(bios, c.biosCalls);
    EXPECT_EQ(KbcWrites().size(), c.kbcWrites);
    EXPECT_TRUE(Events("a20_alias").empty());
    EXPECT_TRUE(pc().finalStateProblems().empty()) << pc().finalStateProblems()[0];
}

INSTANTIATE_TEST_SUITE_P(
    Table, A20StartState,
    ::testing::Values(
        StartCase{"xms_off_at_start", true, false, false, true, {0x07, 0x05, 0x06}, {}, 0},
        StartCase{"xms_dos_high", true, true, true, true, {0x07}, {}, 0},
        StartCase{"xms_on_without_dos_high", true, false, true, true, {0x07}, {}, 0},
        StartCase{"bios_off_at_start", false, false, false, true, {}, {0x2401, 0x2400}, 0},
        StartCase{"bios_on_at_start", false, false, true, true, {}, {}, 0},
        StartCase{"controller_off_at_start", false, false, false, false, {}, {0x2401, 0x2400}, 6},
        StartCase{"controller_on_at_start", false, false, true, false, {}, {}, 0}),
    [](const ::testing::TestParamInfo<StartCase>& i) { return std::string(i.param.name); });

// Every switch is confirmed by the wrap-around: the BIOS first; when it says
// done and memory disagrees, port 92h, then the controller; when it refuses,
// the controller, then port 92h. A20 that no gate turns on stays off, is not
// switched off at the end, and gets no extended memory handed out.
struct GateCase {
    const char* name;
    const char* biosGate;    // a20BiosGate
    const char* offThrough;  // a20OffThrough
    bool a20Bios, port92, kbcReady;
    bool on;                 // A20 on in flat mode
    size_t port92Writes, kbcWrites;  // by the enter
};

class A20Gates : public FlatMode, public ::testing::WithParamInterface<GateCase> {};

TEST_P(A20Gates, EachSwitchIsConfirmed) {
    const GateCase& c = GetParam();
    vpc::BoardProfile b;
    b.xms = false;
    b.a20BiosGate = c.biosGate;
    b.a20OffThrough = c.offThrough;
    b.a20Bios = c.a20Bios;
    b.port92 = c.port92;
    b.kbcNeverReady = !c.kbcReady;
    Boot(b);
    FlatModeEnter();
    EXPECT_EQ(pc().memory().a20(), c.on);
    EXPECT_EQ(A20IsOn(), c.on);
    EXPECT_EQ(Events("port92").size(), c.port92Writes);
    EXPECT_EQ(KbcWrites().size(), c.kbcWrites);
    EXPECT_EQ(a20Held, c.on ? A20_SWITCHED_ON : A20_LEFT_ALONE);
    uint32_t address = 0;
    uint16_t handle = 0;
    EXPECT_EQ(ExtMemAlloc(&address, 1024, &handle), c.on ? 1 : 0);
    pc().log().clear();
    FlatModeLeave();
    EXPECT_FALSE(pc().memory().a20());
    if (!c.on) EXPECT_TRUE(Int15Functions().empty()) << "A20 that never came on is not switched off";
    EXPECT_TRUE(Events("a20_alias").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, A20Gates,
    ::testing::Values(
        GateCase{"bios_confirmed", "both", "both", true, true, true, true, 0, 0},
        // SeaBIOS with A20 held off by the 8042: its AX=2401h changes nothing.
        GateCase{"bios_done_but_off_then_port92", "port92_if_changed", "kbc", true, true, true, true, 1, 0},
        GateCase{"bios_refuses_then_controller", "both", "both", false, true, true, true, 0, 3},
        GateCase{"bios_refuses_dead_controller_then_port92", "both", "both", false, true, false, true, 1, 0},
        GateCase{"no_gate_works", "both", "both", false, false, false, false, 0, 0}),
    [](const ::testing::TestParamInfo<GateCase>& i) { return std::string(i.param.name); });

TEST_F(FlatMode, DeadKeyboardControllerDoesNotHang) {
    vpc::BoardProfile b;
    b.a20Bios = false;
    b.kbcNeverReady = true;
    Boot(b);
    FlatModeEnter();
    EXPECT_TRUE(KbcWrites().empty()) << "no command without a ready controller";
    EXPECT_EQ(pc().kbc().lostBytes(), 0u);
    EXPECT_TRUE(pc().cpu().interruptsEnabled);
    EXPECT_EQ(FlatProbe(), 1);  // the switch itself still happened
    FlatModeLeave();
}

TEST_F(FlatMode, AccessSizes) {
    Boot(vpc::BoardProfile{});
    // Size 3 is no access at all: no fault even with 64 KiB limits.
    EXPECT_EQ(FlatRead(0x00200000, 3), 0u);
    FlatWrite(0x00200000, 0xFFFFFFFF, 3);
    FlatModeEnter();
    pc().memory().write32(0x00200000, 0x89ABCDEF);
    FlatWrite(0x00200000, 0x55, 3);
    EXPECT_EQ(pc().memory().read32(0x00200000), 0x89ABCDEFu);
    EXPECT_EQ(FlatRead(0x00200000, 1), 0xEFu);
    EXPECT_EQ(FlatRead(0x00200000, 2), 0xCDEFu);
    EXPECT_EQ(FlatRead(0x00200000, 4), 0x89ABCDEFu);
    FlatWrite(0x00200001, 0x1234, 2);
    EXPECT_EQ(pc().memory().read32(0x00200000), 0x891234EFu);
    FlatModeLeave();
}

TEST_F(FlatMode, CopiesPass64KiBWithoutWrapping) {
    Boot(vpc::BoardProfile{});
    const uint32_t conv = 0x20000, ext = 0x00400000, n = 70000;
    std::vector<uint8_t> data(n);
    for (uint32_t i = 0; i < n; ++i) data[i] = uint8_t(i * 13 + (i >> 16));
    pc().memory().write(conv, data.data(), n);
    FlatModeEnter();
    FlatCopyFromConv(ext, LinearToFar(conv), n);
    std::vector<uint8_t> back(n);
    pc().memory().read(ext, back.data(), n);
    EXPECT_EQ(back, data);
    pc().memory().fill(0x40000, 0, n);
    FlatCopyToConv(MakeFar(0x4000, 0), ext, n);
    pc().memory().read(0x40000, back.data(), n);
    EXPECT_EQ(back, data);
    FlatModeLeave();
}

}  // namespace

// A20IsOn compares the INT FFh vector with the dword 1 MiB above it, by real
// -mode addresses (no flat access wraps). Equal values by chance must not read
// as A20 off, and both places keep their values.
struct A20Case {
    const char* name;
    bool kbcWorks;        // with the BIOS refusing and no port 92h, the controller is the only way
    bool equalAbove;      // the dword 1 MiB above the vector holds the same value
    uint16_t expected;
};

class A20Check : public FlatMode, public ::testing::WithParamInterface<A20Case> {};

TEST_P(A20Check, TellsWhetherOddMegabytesAreReached) {
    vpc::BoardProfile b;
    b.a20Bios = false;
    b.port92 = false;
    b.kbcNeverReady = !GetParam().kbcWorks;
    Boot(b);
    FlatModeEnter();
    const uint32_t vector = pc().memory().read32(0x3FC);
    if (GetParam().kbcWorks) pc().memory().write32(0x1003FC, GetParam().equalAbove ? vector : ~vector);
    const uint32_t above = pc().memory().read32(0x1003FC);
    EXPECT_EQ(A20IsOn(), GetParam().expected);
    EXPECT_TRUE(Events("a20_alias").empty()) << "the check itself made a flat access that wrapped";
    EXPECT_EQ(pc().memory().read32(0x3FC), vector);
    EXPECT_EQ(pc().memory().read32(0x1003FC), above);
    FlatModeLeave();
}

INSTANTIATE_TEST_SUITE_P(Table, A20Check,
                         ::testing::Values(A20Case{"on_values_differ", true, false, 1},
                                           A20Case{"on_values_equal", true, true, 1},
                                           A20Case{"off", false, false, 0}),
                         [](const ::testing::TestParamInfo<A20Case>& i) { return i.param.name; });
