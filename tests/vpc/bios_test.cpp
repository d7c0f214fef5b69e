// INT 15h memory functions, the A20 and firmware-flag services, INT 1Ah.
#include <cstring>
#include <string>
#include <vector>

#include "pc_fixture.h"
#include "vpc/bios.h"
#include "vpc/clock.h"

namespace {

// The ASCII letters "SMAP", which an E820h caller passes in EDX and expects back in EAX.
constexpr uint32_t kSmap = 0x534D4150;
constexpr uint16_t kBufSeg = 0x2000;

// The registers after one call, plus what the buffer then holds. The record is filled in even when
// the call fails, so check carry first.
struct E820Step {
    bool carry;
    uint32_t eax, ebx, ecx;
    vpc::E820Entry record;
};

class E820Test : public PcTest {
protected:
    // Makes one E820h call with the buffer at 2000:0010, linear 0x20010. The defaults form a valid
    // request; tests override EDX or ECX to provoke a refusal.
    E820Step step(uint32_t continuation, uint32_t edx = kSmap, uint32_t ecx = 20) {
        vpc::Regs r;
        r.eax = 0xE820;
        r.ebx = continuation;
        r.ecx = ecx;
        r.edx = edx;
        r.es = kBufSeg;
        r.edi = 0x0010;
        // The EEh pattern covers all 20 bytes of a record, so a call that writes nothing can be
        // told from one that writes zeros.
        pc().memory().fill(kBufSeg * 16 + 0x10, 0xEE, 20);
        pc().interrupt(0x15, r);
        uint32_t a = kBufSeg * 16 + 0x10;
        E820Step s{r.carry(), r.eax, r.ebx, r.ecx, {}};
        // Base and length are 64-bit values stored low dword first. The high half is widened
        // before the shift, because shifting a 32-bit value by 32 is undefined.
        s.record.base = pc().memory().read32(a) | uint64_t(pc().memory().read32(a + 4)) << 32;
        s.record.length = pc().memory().read32(a + 8) | uint64_t(pc().memory().read32(a + 12)) << 32;
        s.record.type = pc().memory().read32(a + 16);
        return s;
    }
    // Walks as a careful caller does; returns the records and how it ended.
    std::vector<vpc::E820Entry> walk(std::string& ending) {
        std::vector<vpc::E820Entry> out;
        uint32_t cont = 0;
        // The cap ends a walk whose continuation values never return to 0; such a walk reports
        // "endless" with 100 records.
        for (int i = 0; i < 100; ++i) {
            E820Step s = step(cont);
            // The three checks come before the push, so a failed or malformed answer adds no
            // record. With "carry_end", four good records are kept and the fifth call ends the
            // walk.
            if (s.carry) {
                ending = "carry";
                return out;
            }
            if (s.eax != kSmap) {
                ending = "signature";
                return out;
            }
            if (s.ecx < 20) {
                ending = "short";
                return out;
            }
            out.push_back(s.record);
            cont = s.ebx;
            // A continuation of 0 marks the record just stored as the last one, so it must be
            // tested after the push.
            if (cont == 0) {
                ending = "complete";
                return out;
            }
        }
        ending = "endless";
        return out;
    }
};

// Usable RAM up to 9FC00h, 14 MiB of RAM from 1 MiB, a reserved hole from 15 to 16 MiB, then 16
// MiB of RAM above it.
const std::vector<vpc::E820Entry> kHoleMap = {
    {0, 0x9FC00, 1}, {0x100000, 0xE00000, 1}, {0xF00000, 0x100000, 2}, {0x1000000, 0x1000000, 1}};

TEST_F(E820Test, EndingsByMode) {
    struct Case {
        const char* mode;
        const char* ending;
        size_t records;
    } cases[] = {
        {"normal", "complete", 4},    {"carry_end", "carry", 4}, {"fail", "carry", 0},
        {"none", "carry", 0},         {"bad_signature", "signature", 0},
        {"short_record", "short", 0}, {"cycle", "endless", 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        boot([&](vpc::BoardProfile& b) {
            b.e820 = kHoleMap;
            b.e820Mode = c.mode;
        });
        std::string ending;
        auto records = walk(ending);
        EXPECT_EQ(ending, c.ending);
        ASSERT_EQ(records.size(), c.records);
        for (size_t i = 0; i < records.size(); ++i) {
            // The modulo matters for "cycle", where 100 records are 25 passes over the four
            // entries: record 5 must equal entry 1.
            const vpc::E820Entry& e = kHoleMap[i % kHoleMap.size()];
            EXPECT_EQ(records[i].base, e.base);
            EXPECT_EQ(records[i].length, e.length);
            EXPECT_EQ(records[i].type, e.type);
        }
    }
}

// A refusal must set carry and leave the caller's buffer alone, which shows as the EEh fill
// pattern read back as the record type.
TEST_F(E820Test, RefusesBadCallsWithoutTouchingTheBuffer) {
    boot();
    struct Case {
        const char* what;
        uint32_t cont, edx, ecx;
    } cases[] = {
        {"wrong signature in EDX", 0, 0x12345678, 20},
        {"buffer shorter than a record", 0, kSmap, 16},
        {"continuation never handed out", 7, kSmap, 20},
    };
    vpc::Regs r;  // EAX must be 0000E820h whole: a stale high half is another function
    r.eax = 0x5345E820;
    r.edx = kSmap;
    r.ecx = 20;
    r.es = kBufSeg;
    pc().interrupt(0x15, r);
    EXPECT_TRUE(r.carry());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        E820Step s = step(c.cont, c.edx, c.ecx);
        EXPECT_TRUE(s.carry);
        EXPECT_EQ(s.record.type, 0xEEEEEEEEu);
    }
}

// With no explicit map the entries come from the memory size. Usable lengths from 1 MiB up are
// summed, so the test holds however the map splits that memory.
TEST_F(E820Test, DerivedMapDescribesInstalledMemory) {
    boot([](vpc::BoardProfile& b) { b.extendedKiB = 32768; });
    std::string ending;
    auto records = walk(ending);
    EXPECT_EQ(ending, "complete");
    uint64_t usableAbove1M = 0;
    for (const auto& e : records) {
        if (e.type == 1 && e.base >= 0x100000) usableAbove1M += e.length;
        if (e.type == 1) EXPECT_LE(e.base + e.length, pc().memory().size()) << "usable RAM beyond memory";
    }
    EXPECT_EQ(usableAbove1M, 32768u * 1024);
}

// E801h gives the KiB between 1 and 16 MiB, at most 15360 (3C00h), in AX and the rest in 64 KiB
// blocks in BX. For 31744 KiB the rest is 16384 KiB, or 256 blocks (0100h); 15000 KiB fits in AX
// alone. Function 88h has one 16-bit KiB count, so 131072 KiB is reported as FFFFh.
TEST_F(PcTest, E801AndFunction88) {
    struct Case {
        uint32_t extendedKiB;
        bool e801;
        uint16_t ax801, bx801;
        uint16_t ax88;
    } cases[] = {
        {31744, true, 0x3C00, 0x0100, 31744},
        {15000, true, 15000, 0, 15000},
        {0, true, 0, 0, 0},
        {131072, false, 0, 0, 0xFFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extendedKiB);
        boot([&](vpc::BoardProfile& b) {
            b.extendedKiB = c.extendedKiB;
            b.e801 = c.e801;
        });
        vpc::Regs r = call(0x15, 0xE801);
        EXPECT_EQ(r.carry(), !c.e801);
        if (c.e801) {
            EXPECT_EQ(r.ax(), c.ax801);
            EXPECT_EQ(r.bx(), c.bx801);
            // CX and DX repeat AX and BX, so a caller may read either pair.
            EXPECT_EQ(r.cx(), c.ax801);
            EXPECT_EQ(r.dx(), c.bx801);
        }
        r = call(0x15, 0x8800);
        EXPECT_FALSE(r.carry());
        EXPECT_EQ(r.ax(), c.ax88);
    }
}

TEST_F(PcTest, E801AnswersFromTheProfileAsGiven) {
    // A board with a memory hole at 15-16 MiB reports 14 MiB below 16 MiB.
    boot([](vpc::BoardProfile& b) {
        b.extendedKiB = 31744;
        // 3800h is 14336 KiB, 14 MiB. Derived from extendedKiB alone, the answer would have been
        // 3C00h.
        b.e801KiB = 0x3800;
        b.e801Blocks = 0x0100;
    });
    vpc::Regs r = call(0x15, 0xE801);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ax(), 0x3800);
    EXPECT_EQ(r.cx(), 0x3800);
    EXPECT_EQ(r.bx(), 0x0100);
    EXPECT_EQ(r.dx(), 0x0100);
}

// A set int88KiB takes the place of the figure derived from extendedKiB. With the function
// disabled, the call fails with AH = 86h, the BIOS code for an unsupported function.
TEST_F(PcTest, Function88FromProfileOrFailing) {
    boot([](vpc::BoardProfile& b) { b.int88KiB = 15872; });
    EXPECT_EQ(call(0x15, 0x8800).ax(), 15872);
    boot([](vpc::BoardProfile& b) { b.int88 = false; });
    vpc::Regs r = call(0x15, 0x8800);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.ah(), 0x86);
}

TEST_F(PcTest, A20ThroughTheBios) {
    vpc::Pc& p = boot();
    p.memory().write8(0x000010, 0x11);
    p.memory().write8(0x100010, 0x22);  // A20 off: lands at 10h
    EXPECT_EQ(p.memory().read8(0x000010), 0x22);

    vpc::Regs r = call(0x15, 0x2401);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.ah(), 0);
    EXPECT_TRUE(p.memory().a20());
    p.memory().write8(0x100010, 0x33);
    // With the gate open the two addresses are separate bytes, so the write of 33h must leave 22h
    // at 10h.
    EXPECT_EQ(p.memory().read8(0x000010), 0x22);
    EXPECT_EQ(p.memory().read8(0x100010), 0x33);
    EXPECT_EQ(call(0x15, 0x2402).al(), 1);

    EXPECT_FALSE(call(0x15, 0x2400).carry());
    EXPECT_FALSE(p.memory().a20());
    EXPECT_EQ(p.memory().read8(0x100010), 0x22);  // wraps again

    boot([](vpc::BoardProfile& b) { b.a20Bios = false; });
    r = call(0x15, 0x2401);
    EXPECT_TRUE(r.carry());
    // A refused call must also leave the gate as it was, not just report failure.
    EXPECT_FALSE(pc().memory().a20());
}

// Function 2501h returns the word in CX and 2502h stores CX as the new word. The write is checked
// both in the BIOS model and by reading it back through the service.
TEST_F(PcTest, FirmwareFlagWord) {
    boot([](vpc::BoardProfile& b) { b.firmwareFlags = 0x0100; });
    vpc::Regs r = call(0x15, 0x2501);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(r.cx(), 0x0100);
    r = call(0x15, 0x2502, 0, 0x0136);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(pc().bios().firmwareFlags(), 0x0136);
    EXPECT_EQ(call(0x15, 0x2501).cx(), 0x0136);

    boot([](vpc::BoardProfile& b) { b.firmwareFlagService = false; });
    r = call(0x15, 0x2502, 0, 0x0036);
    EXPECT_TRUE(r.carry());
    // The refused write leaves the word at 0 instead of storing 0036h.
    EXPECT_EQ(pc().bios().firmwareFlags(), 0);
}

// Each nibble is a decimal digit: 59h gives 5 * 10 + 9 = 59. The input isn't checked, so callers
// verify the digits themselves.
unsigned FromBcd(uint8_t v) { return (v >> 4) * 10 + (v & 0x0F); }

TEST_F(PcTest, ClockGivesBcdTimeThatAdvances) {
    boot();
    vpc::Regs r = call(0x1A, 0x0200);
    EXPECT_FALSE(r.carry());
    unsigned start = vpc::Clock::kStartSecondOfDay;
    // The hour goes in CH and the minute in CL, both BCD: second 36000 of the day is 10:00 and
    // reads as 1000h.
    EXPECT_EQ(r.cx(), (vpc::ToBcd(start / 3600) << 8) | vpc::ToBcd(start / 60 % 60));
    EXPECT_EQ(r.dh(), vpc::ToBcd(start % 60));
    // A busy wait for five seconds of the clock ends without real time, over
    // the minute and hour carries, and every reading is valid BCD.
    unsigned first = FromBcd(r.dh()), now = first, reads = 0;
    uint16_t lastCx = r.cx();
    // Adding 60 before the modulo keeps the elapsed count right over a minute change: from 58 to 3
    // is (3 + 60 - 58) % 60 = 5. The limit on reads ends the loop if the clock stands still.
    while ((now + 60 - first) % 60 < 5 && reads < 100000) {
        r = call(0x1A, 0x0200);
        // Asserted before decoding, since FromBcd would turn a bad digit into a plausible number.
        // The tens digit of the seconds goes no higher than 5.
        ASSERT_LE(r.dh() & 0x0F, 9);
        ASSERT_LE(r.dh() >> 4, 5);
        now = FromBcd(r.dh());
        lastCx = r.cx();
        ++reads;
    }
    EXPECT_LT(reads, 100000u);
    EXPECT_EQ(lastCx, 0x1000);  // 10:00
}

// Two different failures: a clock that answers but never advances, and one whose read fails with
// carry set. A caller that waits for the time to change needs its own limit for the first.
TEST_F(PcTest, StoppedClocks) {
    boot([](vpc::BoardProfile& b) { b.clockRuns = false; });
    uint8_t first = call(0x1A, 0x0200).dh();
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(call(0x1A, 0x0200).dh(), first);

    boot([](vpc::BoardProfile& b) { b.clockCarry = true; });
    vpc::Regs r = call(0x1A, 0x0200, 0, 0, 0x4242);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(r.dx(), 0x4242);  // nothing read
}

TEST_F(PcTest, UnservicedInterruptIsLoggedAndChangesNothing) {
    boot();
    vpc::Regs r = call(0x10, 0x0E41, 1, 2, 3);
    EXPECT_EQ(r.eax, 0x0E41u);
    EXPECT_EQ(r.ebx, 1u);
    // The last entry is the one checked, so interrupts logged earlier don't matter.
    auto ints = pc().log().ofKind("int");
    ASSERT_FALSE(ints.empty());
    EXPECT_EQ(ints.back().value("vector"), 0x10u);
    EXPECT_EQ(ints.back().value("serviced"), 0u);
}

}  // namespace
