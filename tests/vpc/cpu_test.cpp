// The processor model: segment limits loaded from a GDT in guest memory, the
// INT 0Dh probe, and the faults a real processor raises on flat accesses.
#include <cstring>
#include <string>

#include "pc_fixture.h"

namespace {

constexpr uint32_t kGdt = 0x20000;
// The limit is in bytes 0, 1 and the low half of byte 6; bit 7 of byte 6 makes it count 4 KiB
// pages. Selector 08h has limit FFFFFh in pages, which expands to FFFFFFFFh. Selector 10h has
// FFFFh in bytes, the real-mode limit.
const uint8_t kFlatGdt[24] = {
    0, 0, 0, 0, 0, 0, 0, 0,                          // null
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0x8F, 0x00,  // 08h: 4 GiB, 4 KiB granularity
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00,  // 10h: 64 KiB, byte granularity
};

class CpuTest : public PcTest {
protected:
    // The table is written after the boot because it lives in the memory of that PC. A test that
    // boots again and needs the table has to write it again.
    void SetUp() override {
        PcTest::SetUp();
        boot();
        pc().memory().write(kGdt, kFlatGdt, sizeof kFlatGdt);
    }
    // Builds the six-byte GDTR image, a 16-bit limit and then a 32-bit base, low bytes first. The
    // default limit reaches past offset 17h, where descriptor 10h ends.
    void load(uint16_t selector, uint16_t gdtLimit = 0x18, uint32_t base = kGdt) {
        uint8_t image[6] = {static_cast<uint8_t>(gdtLimit), static_cast<uint8_t>(gdtLimit >> 8),
                            static_cast<uint8_t>(base), static_cast<uint8_t>(base >> 8),
                            static_cast<uint8_t>(base >> 16), static_cast<uint8_t>(base >> 24)};
        pc().loadSegmentLimits(image, selector);
    }
};

// The first access lies just past the 64 KiB limit and stops the PC, so the rest needs a new boot.
// From there the test goes the way of a flat-mode switch: load 08h to raise both limits to 4 GiB,
// then 10h to bring them back.
TEST_F(CpuTest, FlatAndRealModeDescriptors) {
    EXPECT_EQ(pc().limitProbe(), 0);
    EXPECT_FALSE(pc().checkFlatAccess(0x10000, 2, "probe"));
    EXPECT_EQ(pc().stop().kind, vpc::Stop::Fault);

    boot();
    pc().memory().write(kGdt, kFlatGdt, sizeof kFlatGdt);
    EXPECT_TRUE(pc().checkFlatAccess(0xFFFC, 4, "last dword of 64 KiB"));
    load(0x08);
    ASSERT_EQ(pc().stop().kind, vpc::Stop::None) << pc().stop().message;
    EXPECT_EQ(pc().cpu().dsLimit, 0xFFFFFFFFu);
    EXPECT_EQ(pc().cpu().esLimit, 0xFFFFFFFFu);
    EXPECT_EQ(pc().limitProbe(), 1);
    EXPECT_TRUE(pc().checkFlatAccess(0xFFFFFFFC, 4, "top of 4 GiB"));
    EXPECT_EQ(pc().cpu().gdtr[0], 0x18);  // the GDTR stays loaded

    load(0x10);
    EXPECT_EQ(pc().cpu().dsLimit, 0xFFFFu);
    EXPECT_EQ(pc().limitProbe(), 0);
    EXPECT_EQ(pc().stop().kind, vpc::Stop::None);
    // One event for each of the two loads since the second boot.
    EXPECT_EQ(pc().log().ofKind("segment_load").size(), 2u);
}

// The last byte, linear + size - 1, must lie within FFFFh: FFFEh with 2 bytes ends at FFFFh and
// passes, FFFFh with 2 ends at 10000h and faults. In the final case a 32-bit sum would wrap round
// to 2, so it guards against a check that overflows.
TEST_F(CpuTest, AccessBeyondTheLimitFaults) {
    struct Case {
        uint32_t linear, size;
        bool ok;
    } cases[] = {
        {0xFFFF, 1, true}, {0xFFFE, 2, true}, {0xFFFF, 2, false},
        {0xFFFD, 4, false}, {0x100000, 1, false}, {0xFFFFFFFF, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.linear);
        boot();
        EXPECT_EQ(pc().checkFlatAccess(c.linear, c.size, "flat read"), c.ok);
        EXPECT_EQ(pc().stop().kind, c.ok ? vpc::Stop::None : vpc::Stop::Fault);
        if (!c.ok) EXPECT_NE(pc().stop().message.find("flat read"), std::string::npos);
    }
}

// With the gate off, address bit 20 is dropped, which matters just for odd megabytes. Of the three
// accesses, 200000h has the bit clear and 100000h comes after the gate is opened, so 1FFFFEh alone
// is logged. An alias is recorded but does not stop the PC.
TEST_F(CpuTest, FlatAccessWithTheGateOffIsLogged) {
    load(0x08);
    EXPECT_TRUE(pc().checkFlatAccess(0x00200000, 4, "flat write"));  // even megabyte: no alias
    EXPECT_TRUE(pc().checkFlatAccess(0x001FFFFE, 4, "flat write"));  // starts in an odd one
    pc().memory().setA20(true);
    EXPECT_TRUE(pc().checkFlatAccess(0x00100000, 4, "flat write"));
    auto aliases = pc().log().ofKind("a20_alias");
    ASSERT_EQ(aliases.size(), 1u);
    EXPECT_EQ(aliases[0].value("linear"), 0x001FFFFEu);
    EXPECT_EQ(pc().stop().kind, vpc::Stop::None);
}

// A rejected load must stop the PC and leave the 64 KiB limit in place. With a GDT limit of 0Fh,
// descriptor 10h starts beyond the table. In 0Ch, bit 2 selects the LDT. The patches change access
// byte 5 from 92h: 12h clears the present bit, 82h the code-or-data bit, and 98h makes a code
// segment that can't be read.
TEST_F(CpuTest, BadSelectorsAndDescriptorsFault) {
    struct Case {
        const char* what;
        uint16_t selector;
        uint16_t gdtLimit;
        int patchByte;  // byte of the 08h descriptor to change, -1 none
        uint8_t patchValue;
    } cases[] = {
        {"null selector", 0x00, 0x18, -1, 0},
        {"beyond the GDT limit", 0x10, 0x0F, -1, 0},
        {"LDT selector", 0x0C, 0x18, -1, 0},
        {"not present", 0x08, 0x18, 5, 0x12},
        {"system descriptor", 0x08, 0x18, 5, 0x82},
        {"execute-only code", 0x08, 0x18, 5, 0x98},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        boot();
        pc().memory().write(kGdt, kFlatGdt, sizeof kFlatGdt);
        // Descriptor 08h begins 8 bytes into the table, so patchByte counts from there.
        if (c.patchByte >= 0) pc().memory().write8(kGdt + 8 + c.patchByte, c.patchValue);
        load(c.selector, c.gdtLimit);
        EXPECT_EQ(pc().stop().kind, vpc::Stop::Fault);
        EXPECT_EQ(pc().cpu().dsLimit, 0xFFFFu);
    }
}

// Bit 0 of the machine status word is already set here, as it is under a memory manager that runs
// DOS in virtual-8086 mode. The load that works in real mode then faults.
TEST_F(CpuTest, UnderAProtectedModeHostTheSwitchTraps) {
    boot([](vpc::BoardProfile& b) { b.protectedMode = true; });
    EXPECT_EQ(pc().cpu().msw & 1, 1);
    pc().memory().write(kGdt, kFlatGdt, sizeof kFlatGdt);
    load(0x08);
    EXPECT_EQ(pc().stop().kind, vpc::Stop::Fault);
}

TEST_F(CpuTest, DescriptorReadThroughGuestMemory) {
    // The GDT is read where the GDTR says, with the A20 gate applied: a table
    // "at" 1 MiB + x with A20 off is read from x.
    pc().memory().write(0x100000 + kGdt, kFlatGdt, sizeof kFlatGdt);  // lands at kGdt anyway
    pc().memory().fill(kGdt + 8, 0, 8);
    // The base is 120000h; with bit 20 dropped, the read goes to 20000h, where descriptor 08h has
    // just been zeroed.
    load(0x08, 0x18, 0x100000 + kGdt);
    EXPECT_EQ(pc().stop().kind, vpc::Stop::Fault);  // the wrapped table has an empty 08h
}

// Leaves five things wrong at once and expects each to be named, then repairs them all and expects
// an empty list. A check that stops at the first problem would fail the first half.
TEST_F(CpuTest, LeftoverStateIsReported) {
    load(0x08);
    uint8_t idt[6] = {0, 0, 0, 0, 0, 0};
    std::memcpy(pc().cpu().idtr.data(), idt, 6);
    pc().memory().write32(0x0D * 4, 0x12345678);
    pc().cpu().interruptsEnabled = false;
    std::string all;
    for (const auto& p : pc().finalStateProblems()) all += p + "\n";
    for (const char* want : {"limits", "GDTR", "IDTR", "INT 0Dh", "interrupts"})
        EXPECT_NE(all.find(want), std::string::npos) << want << " missing in:\n" << all;

    // Loading 10h restores the limits but leaves the GDTR loaded, so the GDTR is cleared
    // afterwards; the other order would fill it again.
    load(0x10);
    pc().cpu().gdtr = {};
    // Limit 03FFh at base 0 is the real-mode interrupt table: 256 vectors of 4 bytes, less one.
    pc().cpu().idtr = {0xFF, 0x03, 0, 0, 0, 0};
    pc().memory().write32(0x0D * 4, pc().interruptStub(0x0D));
    pc().cpu().interruptsEnabled = true;
    EXPECT_TRUE(pc().finalStateProblems().empty());
}

// A vector holds the offset in its low word and the segment in its high word. It must lead to the
// bytes CDh n, the INT n instruction, and the stub must lie below the DOS arena so that program
// memory can't overwrite it.
TEST_F(PcTest, InterruptVectorsPointAtStubs) {
    boot();
    for (unsigned n : {0x00u, 0x0Du, 0x15u, 0x21u, 0xFFu}) {
        uint32_t v = pc().memory().read32(n * 4);
        EXPECT_EQ(v, vpc::Pc::interruptStub(static_cast<uint8_t>(n)));
        uint32_t linear = (v >> 16) * 16 + (v & 0xFFFF);
        EXPECT_EQ(pc().memory().read8(linear), 0xCD);
        EXPECT_EQ(pc().memory().read8(linear + 1), n);
        EXPECT_LT(linear, uint32_t(vpc::kDosArenaFirstSegment) * 16);
    }
}

}  // namespace
