// The XMS driver and the EMS manager's presence.
#include <cstring>
#include <string>
#include <vector>

#include "pc_fixture.h"
#include "vpc/xms.h"

namespace {

// Drives the XMS driver through its far-call entry and checks the returned registers against the
// state of the virtual machine. Every test boots a board first, because the entry address, the
// memory and the driver's blocks belong to the Pc that boot creates. The helpers put a function
// number in AH and far-call the entry, while a move also writes a record to conventional memory
// for the driver to read. The A20 cases run as a table of steps on one booted machine, and the
// last test looks for the EMS manager behind vector 67h.
constexpr uint16_t kRecSeg = 0x3000;  // move records
// Kept apart from the record segment: the 16-byte record sits at linear 30000h and the test data
// starts at 40000h, so writing one cannot disturb the other.
constexpr uint16_t kBufSeg = 0x4000;  // conventional buffers

class XmsTest : public PcTest {
protected:
    // BL starts at 55h, so where a test expects BL = 0 the driver must have written it.
    vpc::Regs xms(uint8_t function, uint16_t dx = 0) {
        vpc::Regs r;
        r.setAh(function);
        r.setDx(dx);
        r.setBl(0x55);
        pc().farCall(pc().xmsEntry(), r);
        return r;
    }
    // Uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a value.
    // After a failed allocation the test therefore goes on with whatever DX held.
    uint16_t alloc(uint16_t kib) {
        vpc::Regs r = xms(0x09, kib);
        EXPECT_EQ(r.ax(), 1) << "BL=" << std::hex << int(r.bl());
        return r.dx();
    }
    // The record is packed, with no padding: length at 0, source handle at 4, source offset at 6,
    // destination handle at 10, destination offset at 12. The driver finds it through DS:SI, here
    // 3000:0000. With handle 0 the tests pass a far pointer as the offset, otherwise a byte offset
    // into the block.
    vpc::Regs move(uint32_t length, uint16_t srcHandle, uint32_t srcOffset, uint16_t dstHandle, uint32_t dstOffset) {
        uint32_t rec = kRecSeg * 16;
        pc().memory().write32(rec, length);
        pc().memory().write16(rec + 4, srcHandle);
        pc().memory().write32(rec + 6, srcOffset);
        pc().memory().write16(rec + 10, dstHandle);
        pc().memory().write32(rec + 12, dstOffset);
        vpc::Regs r;
        r.setAh(0x0B);
        r.ds = kRecSeg;
        r.esi = 0;
        pc().farCall(pc().xmsEntry(), r);
        return r;
    }
    // Gives segment and offset in one dword, not a linear address: 4000h and 20h make 40000020h,
    // while the byte itself lies at linear 40020h.
    static uint32_t farPtr(uint16_t seg, uint16_t off) { return uint32_t(seg) << 16 | off; }
};

TEST_F(XmsTest, PresenceThroughInt2F) {
    boot();
    EXPECT_EQ(call(0x2F, 0x4300).al(), 0x80);
    vpc::Regs r = call(0x2F, 0x4310);
    EXPECT_EQ(uint32_t(r.es) << 16 | r.bx(), pc().xmsEntry());
    EXPECT_NE(pc().xmsEntry(), 0u);
    EXPECT_EQ(pc().memory().read8(uint32_t(r.es) * 16 + r.bx()), 0xCB);  // RETF for the cpu engine

    // A second boot replaces the whole machine. AL = 00h is also the low byte passed in with
    // 4300h, so this holds when nothing answers the call.
    boot([](vpc::BoardProfile& b) { b.xms = false; });
    EXPECT_EQ(call(0x2F, 0x4300).al(), 0x00);
    EXPECT_EQ(pc().xmsEntry(), 0u);
}

TEST_F(XmsTest, QueryAllocateLockFree) {
    boot();  // 16 MiB extended, the HMA not in the pool
    vpc::Regs r = xms(0x08);
    // 16384 - 64 = 16320 KiB. The pool is still one piece, so the largest block in AX equals the
    // total in DX.
    EXPECT_EQ(r.ax(), 16384 - 64);
    EXPECT_EQ(r.dx(), 16384 - 64);
    EXPECT_EQ(r.bl(), 0);

    uint16_t a = alloc(1024), b = alloc(2048);
    EXPECT_NE(a, 0);
    EXPECT_NE(a, b);
    // 1024 + 2048 = 3072 KiB are taken, which leaves 13248 KiB.
    EXPECT_EQ(xms(0x08).dx(), 16384 - 64 - 3072);

    r = xms(0x0C, a);
    ASSERT_EQ(r.ax(), 1);
    uint32_t addrA = uint32_t(r.dx()) << 16 | r.bx();
    r = xms(0x0C, b);
    uint32_t addrB = uint32_t(r.dx()) << 16 | r.bx();
    // 110000h is 1 MiB plus 64 KiB, the first address above the range that the pool leaves to the
    // HMA.
    EXPECT_GE(addrA, 0x110000u);
    // Tested in both directions, so the driver may place either block first.
    EXPECT_TRUE(addrB >= addrA + 1024 * 1024 || addrA >= addrB + 2048 * 1024) << "blocks overlap";

    // Locks count: two locks need two unlocks before the block can go.
    EXPECT_EQ(xms(0x0C, a).ax(), 1);
    // The lock that gave addrA and the one just above make 2. The count comes back in BH, hence
    // the shift.
    EXPECT_EQ(xms(0x0E, a).bx() >> 8, 2);
    r = xms(0x0A, a);
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(r.bl(), vpc::Xms::kBlockLocked);
    EXPECT_EQ(xms(0x0D, a).ax(), 1);
    EXPECT_EQ(xms(0x0A, a).bl(), vpc::Xms::kBlockLocked);
    EXPECT_EQ(xms(0x0D, a).ax(), 1);
    // A third unlock after two locks is refused, so the count cannot fall below zero.
    r = xms(0x0D, a);
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(r.bl(), vpc::Xms::kNotLocked);
    EXPECT_EQ(xms(0x0A, a).ax(), 1);

    // A freed handle is no longer valid for anything.
    for (uint8_t f : {0x0A, 0x0C, 0x0D, 0x0E}) {
        r = xms(f, a);
        EXPECT_EQ(r.ax(), 0) << int(f);
        EXPECT_EQ(r.bl(), vpc::Xms::kInvalidHandle) << int(f);
    }
    // Block b was locked once, to learn its address, and needs that one unlock before it can be
    // freed.
    EXPECT_EQ(xms(0x0D, b).ax(), 1);
    EXPECT_EQ(xms(0x0A, b).ax(), 1);
    EXPECT_TRUE(pc().finalStateProblems().empty());
}

TEST_F(XmsTest, AllocationLimits) {
    boot([](vpc::BoardProfile& b) { b.extendedKiB = 1024; });
    vpc::Regs r = xms(0x09, 1024);  // only 960 KiB above the HMA
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(r.bl(), vpc::Xms::kOutOfMemory);
    uint16_t whole = alloc(960);
    r = xms(0x08);
    // With the whole pool taken, the query itself reports out of memory besides returning 0 KiB.
    EXPECT_EQ(r.dx(), 0);
    EXPECT_EQ(r.bl(), vpc::Xms::kOutOfMemory);
    // This handle has to go back first: the loop below takes kMaxHandles of them, and its last
    // allocation would fail if one were still held.
    EXPECT_EQ(xms(0x0A, whole).ax(), 1);
    // A block of 0 KiB is a valid block with a handle; handles run out.
    for (unsigned i = 0; i < vpc::Xms::kMaxHandles; ++i) alloc(0);
    r = xms(0x09, 0);
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(r.bl(), vpc::Xms::kOutOfHandles);
    EXPECT_EQ(xms(0x42).bl(), vpc::Xms::kNotImplemented);
}

TEST_F(XmsTest, AnswersFromTheProfileReplaceTheCallsTheyMatch) {
    // An allocation that reports handle 0, then a lock that fails: each once.
    boot([](vpc::BoardProfile& b) {
        // The fields are the function number, then AX, BX and DX as the caller will see them.
        b.xmsAnswers = {{0x09, 1, 0x1234, 0}, {0x0C, 0, 0x00AC, 0x5678}};
    });
    vpc::Regs r = xms(0x09, 4);
    EXPECT_EQ(r.ax(), 1);
    EXPECT_EQ(r.dx(), 0);
    EXPECT_EQ(r.bx(), 0x1234);
    EXPECT_TRUE(pc().xms().blocks().empty());  // nothing was allocated
    // The answer for 09h was spent by the first allocation, so this one reaches the driver and
    // returns a real handle.
    uint16_t h = alloc(4);
    r = xms(0x0C, h);
    EXPECT_EQ(r.ax(), 0);
    EXPECT_EQ(r.bl(), 0xAC);
    EXPECT_EQ(r.dx(), 0x5678);
    // The prepared answer stands in for the whole call, so the block's lock count has not moved.
    EXPECT_EQ(pc().xms().blocks().at(h).locks, 0);
    EXPECT_EQ(xms(0x0C, h).ax(), 1);  // the answer was used up
}

TEST_F(XmsTest, MovesBetweenConventionalAndBlocks) {
    boot();
    uint16_t h = alloc(64);
    uint16_t h2 = alloc(64);
    uint8_t data[16];
    for (int i = 0; i < 16; ++i) data[i] = static_cast<uint8_t>(0xA0 + i);
    pc().memory().write(kBufSeg * 16 + 0x20, data, 16);

    vpc::Regs r = move(16, 0, farPtr(kBufSeg, 0x20), h, 100);
    ASSERT_EQ(r.ax(), 1);
    // 65520 + 16 = 65536, exactly the size of a 64 KiB block, so a bounds check that is off by one
    // would refuse this move.
    r = move(16, h, 100, h2, 65536 - 16);  // block to block, up to the last byte
    ASSERT_EQ(r.ax(), 1);
    // 4001:0100 is linear 40010h + 100h = 40110h, which is the address read back below through the
    // other segment base.
    r = move(16, h2, 65536 - 16, 0, farPtr(kBufSeg + 1, 0x100));
    ASSERT_EQ(r.ax(), 1);
    uint8_t back[16];
    pc().memory().read(kBufSeg * 16 + 0x110, back, 16);
    EXPECT_EQ(std::memcmp(data, back, 16), 0);

    // Locked or not, the block's bytes are where the lock says.
    r = xms(0x0C, h);
    uint32_t addr = uint32_t(r.dx()) << 16 | r.bx();
    EXPECT_EQ(pc().memory().data()[addr + 100], 0xA0);
}

TEST_F(XmsTest, MoveRecordChecks) {
    boot();
    uint16_t h = alloc(4);  // 4096 bytes
    uint32_t conv = farPtr(kBufSeg, 0);
    // 4098 is even, so it passes the odd-length rule and fails on the block's 4096 bytes. 4090 +
    // 16 = 4106 and 4082 + 16 = 4098 both end past the block. FFFF:FFF0 is linear 10FFE0h, from
    // where 32 bytes would run 16 bytes beyond the HMA's last byte at 10FFEFh.
    struct Case {
        const char* what;
        uint32_t length;
        uint16_t srcHandle;
        uint32_t srcOffset;
        uint16_t dstHandle;
        uint32_t dstOffset;
        uint8_t error;
    } cases[] = {
        {"odd length", 15, 0, conv, h, 0, vpc::Xms::kInvalidLength},
        {"longer than the block", 4098, 0, conv, h, 0, vpc::Xms::kInvalidLength},
        {"source handle never issued", 16, 0x7777, 0, h, 0, vpc::Xms::kInvalidSourceHandle},
        {"destination handle never issued", 16, h, 0, 0x7777, 0, vpc::Xms::kInvalidDestHandle},
        {"source runs past the block", 16, h, 4090, 0, conv, vpc::Xms::kInvalidSourceOffset},
        {"destination runs past the block", 16, 0, conv, h, 4082, vpc::Xms::kInvalidDestOffset},
        {"destination offset beyond the block", 2, 0, conv, h, 0x10000000, vpc::Xms::kInvalidDestOffset},
        {"conventional side beyond the HMA", 32, h, 0, 0, farPtr(0xFFFF, 0xFFF0), vpc::Xms::kInvalidDestOffset},
    };
    // The conventional source holds 5Ah, so a byte copied by a refused move would stand out among
    // the zeros expected in the block below.
    pc().memory().fill(kBufSeg * 16, 0x5A, 64);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vpc::Regs r = move(c.length, c.srcHandle, c.srcOffset, c.dstHandle, c.dstOffset);
        EXPECT_EQ(r.ax(), 0);
        EXPECT_EQ(r.bl(), c.error);
    }
    // Nothing was moved by the refused calls.
    vpc::Regs r = xms(0x0C, h);
    // Locking is how the test learns the block's linear address, which lets it inspect the memory
    // without another move.
    uint32_t addr = uint32_t(r.dx()) << 16 | r.bx();
    for (uint32_t i = 0; i < 4096; ++i) ASSERT_EQ(pc().memory().data()[addr + i], 0) << i;
}

TEST_F(XmsTest, UnknownFarCallFailsTheRun) {
    boot();
    vpc::Regs r;
    pc().farCall(0x12340000, r);
    EXPECT_EQ(pc().stop().kind, vpc::Stop::Fault);
}

TEST_F(XmsTest, LeftoverBlocksAreReported) {
    boot();
    uint16_t h = alloc(8);
    // The lock makes the report name a count of 1. An allocated and locked block still gives a
    // single problem, not two.
    xms(0x0C, h);
    auto problems = pc().finalStateProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("locked 1"), std::string::npos) << problems[0];
}

// The A20 functions: 07h reports the gate, 05h/06h count, and the gate goes
// off only when the last local enable is cancelled and DOS does not hold it.
struct A20Step {
    uint8_t function;
    // For 07h this is the state of the gate; for 05h and 06h it is 1 on success and 0 on failure.
    uint16_t ax;
    uint8_t bl;
    bool a20After;
};

struct A20Case {
    const char* name;
    bool dosHigh;
    bool a20AtStart;
    std::vector<A20Step> steps;
    uint16_t enablesLeft;
};

class XmsA20 : public XmsTest, public ::testing::WithParamInterface<A20Case> {};

TEST_P(XmsA20, CountsLocalEnablesAndKeepsWhatDosHolds) {
    const A20Case& c = GetParam();
    boot([&](vpc::BoardProfile& b) {
        b.dosHigh = c.dosHigh;
        b.a20AtStart = c.a20AtStart;
    });
    // DOS loaded high turns the gate on even when the profile starts with it off.
    EXPECT_EQ(pc().memory().a20(), c.dosHigh || c.a20AtStart);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const A20Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + ", function " + std::to_string(s.function));
        vpc::Regs r = xms(s.function);
        EXPECT_EQ(r.ax(), s.ax);
        EXPECT_EQ(r.bl(), s.bl);
        EXPECT_EQ(pc().memory().a20(), s.a20After);
    }
    EXPECT_EQ(pc().xms().localA20Count(), c.enablesLeft);
    // The emptiness test must come first, since indexing an empty report is undefined. The search
    // covers just the first entry of the report.
    const bool reported = !pc().finalStateProblems().empty() &&
                          pc().finalStateProblems()[0].find("XMS local A20 enable not cancelled") != std::string::npos;
    EXPECT_EQ(reported, c.enablesLeft != 0);
}

constexpr uint8_t kStillOn = vpc::Xms::kA20StillEnabled;
constexpr uint8_t kA20Err = vpc::Xms::kA20Error;

// In the first case two enables bring the count to 2. The first cancel leaves 1 and answers "still
// enabled", the second reaches 0 and closes the gate, and the third has nothing to cancel and gets
// the A20 error.
INSTANTIATE_TEST_SUITE_P(
    Table, XmsA20,
    ::testing::Values(
        A20Case{"off_at_start", false, false,
                {{0x07, 0, 0, false}, {0x05, 1, 0, true}, {0x05, 1, 0, true}, {0x07, 1, 0, true},
                 {0x06, 0, kStillOn, true}, {0x06, 1, 0, false}, {0x06, 0, kA20Err, false}},
                0},
        // DOS in the HMA holds A20: cancelling the local enable leaves it on.
        A20Case{"dos_high", true, false,
                {{0x07, 1, 0, true}, {0x05, 1, 0, true}, {0x06, 0, kStillOn, true}, {0x07, 1, 0, true}}, 0},
        // On at start without DOS holding it: the last cancel turns it off.
        A20Case{"on_at_start_without_dos_high", false, true,
                {{0x07, 1, 0, true}, {0x05, 1, 0, true}, {0x06, 1, 0, false}}, 0},
        A20Case{"enable_never_cancelled", false, false, {{0x05, 1, 0, true}}, 1}),
    [](const ::testing::TestParamInfo<A20Case>& i) { return std::string(i.param.name); });

TEST_F(PcTest, EmsPresence) {
    for (bool ems : {true, false}) {
        SCOPED_TRACE(ems);
        boot([&](vpc::BoardProfile& b) { b.ems = ems; });
        // The vector's segment word is at 67h * 4 + 2 = 19Eh. The device name is looked for at
        // offset 0Ah of that segment.
        uint16_t seg = pc().memory().read16(0x67 * 4 + 2);
        // One byte longer than the name and zeroed, so the eight bytes read always end in a
        // terminator.
        char name[9] = {};
        pc().memory().read(uint32_t(seg) * 16 + 0x0A, name, 8);
        EXPECT_EQ(std::string(name) == "EMMXXXX0", ems);
        vpc::Regs r = call(0x67, 0x4000);
        if (ems) EXPECT_EQ(r.ah(), 0);
        else EXPECT_EQ(r.ah(), 0x40);  // nobody answered: unchanged
    }
}

}  // namespace
