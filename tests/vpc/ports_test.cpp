// The keyboard controller (A20, reset, the input buffer) and the CMOS.
#include <vector>

#include "pc_fixture.h"
#include "vpc/cmos.h"
#include "vpc/kbc.h"

namespace {

// Writes to the keyboard controller and CMOS ports as a program would, then checks A20, reset, the
// NMI mask and the event log. A byte for the controller must wait until status bit 1 is clear, or
// it is lost, so the helpers poll before they write. Some tests skip that wait on purpose and
// count the lost bytes.
class KbcTest : public PcTest {
protected:
    // Reads the status until the input buffer is empty; false if it never is.
    bool waitReady() {
        // The bound turns a controller that never gets ready into a false result instead of an
        // endless loop.
        for (int i = 0; i < 1000; ++i)
            if (!(in(0x64) & 0x02)) return true;
        return false;
    }
    void writeOutputPort(uint8_t value) {
        // A failed ASSERT here leaves just this helper; the calling test carries on.
        ASSERT_TRUE(waitReady());
        out(0x64, 0xD1);
        ASSERT_TRUE(waitReady());
        out(0x60, value);
        ASSERT_TRUE(waitReady());
        // FFh pulses no output line. Waiting after it makes sure the data byte has been taken
        // before the caller looks at A20.
        out(0x64, 0xFF);
        ASSERT_TRUE(waitReady());
    }
};

TEST_F(KbcTest, OutputPortDrivesA20BothWays) {
    vpc::Pc& p = boot();
    p.memory().write8(0x000100, 0xAA);
    // DFh and DDh differ in bit 1, the A20 gate. Both keep bit 0 set, because clearing it resets
    // the machine.
    writeOutputPort(0xDF);
    EXPECT_TRUE(p.memory().a20());
    p.memory().write8(0x100100, 0xBB);
    EXPECT_EQ(p.memory().read8(0x000100), 0xAA);
    writeOutputPort(0xDD);
    EXPECT_FALSE(p.memory().a20());
    EXPECT_EQ(p.memory().read8(0x100100), 0xAA);  // the odd megabyte reaches the even one below
    EXPECT_EQ(p.kbc().lostBytes(), 0u);
    EXPECT_EQ(p.stop().kind, vpc::Stop::None);
}

TEST_F(KbcTest, BytesWrittenWithoutWaitingAreLost) {
    vpc::Pc& p = boot();
    ASSERT_TRUE(waitReady());
    out(0x64, 0xD1);
    out(0x60, 0xDF);  // the controller has not taken D1h yet
    EXPECT_EQ(p.kbc().lostBytes(), 1u);
    EXPECT_FALSE(p.memory().a20());
    EXPECT_EQ(p.log().ofKind("kbc_lost").size(), 1u);
}

TEST_F(KbcTest, NeverReadyControllerTakesNothing) {
    vpc::Pc& p = boot([](vpc::BoardProfile& b) { b.kbcNeverReady = true; });
    EXPECT_FALSE(waitReady());
    out(0x64, 0xD1);
    out(0x60, 0xDF);
    EXPECT_FALSE(p.memory().a20());
    // Both the command and the data byte are counted as lost.
    EXPECT_EQ(p.kbc().lostBytes(), 2u);
}

TEST_F(KbcTest, ResetLine) {
    struct Case {
        const char* what;
        std::vector<uint8_t> commandThenData;  // one command on 64h, optional data on 60h
    } cases[] = {
        {"pulse reset (FEh)", {0xFE}},
        {"output port with bit 0 clear", {0xD1, 0xDE}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vpc::Pc& p = boot();
        ASSERT_TRUE(waitReady());
        out(0x64, c.commandThenData[0]);
        if (c.commandThenData.size() > 1) {
            ASSERT_TRUE(waitReady());
            out(0x60, c.commandThenData[1]);
        }
        EXPECT_EQ(p.stop().kind, vpc::Stop::Reset);
    }
}

TEST_F(KbcTest, ReadOutputPort) {
    boot();
    writeOutputPort(0xDF);
    out(0x64, 0xD0);
    EXPECT_TRUE(in(0x64) & 0x01);  // output buffer full
    EXPECT_EQ(in(0x60), 0xDF);
    // Reading port 60h emptied the output buffer, so status bit 0 has dropped.
    EXPECT_FALSE(in(0x64) & 0x01);
}

TEST_F(PcTest, CmosIndexBit7IsTheNmiMask) {
    vpc::Pc& p = boot();
    EXPECT_FALSE(p.cpu().nmiMasked);
    out(0x70, 0x8D);
    EXPECT_TRUE(p.cpu().nmiMasked);
    EXPECT_EQ(p.cmos().index(), 0x0D);
    EXPECT_EQ(in(0x71), 0x80);  // status D: valid
    out(0x70, 0x0E);
    EXPECT_FALSE(p.cpu().nmiMasked);
}

TEST_F(PcTest, CmosRegistersAndChecksum) {
    vpc::Pc& p = boot();
    EXPECT_EQ(p.cmos().storedChecksum(), p.cmos().computedChecksum());
    out(0x70, 0x2E);
    uint8_t v = in(0x71);
    out(0x70, 0x2E);
    // The complement is sure to differ from the old value, and since 2Eh is part of the stored
    // checksum, the two sums must now disagree.
    out(0x71, static_cast<uint8_t>(~v));
    EXPECT_EQ(p.cmos().reg(0x2E), static_cast<uint8_t>(~v));
    EXPECT_NE(p.cmos().storedChecksum(), p.cmos().computedChecksum());
    // Status D is read-only; the seconds register follows the clock.
    out(0x70, 0x0D);
    out(0x71, 0x00);
    EXPECT_EQ(p.cmos().reg(0x0D), 0x80);
    out(0x70, 0x00);
    EXPECT_EQ(in(0x71), 0x57);
}

TEST_F(PcTest, PortAccessesAreLoggedInOrder) {
    vpc::Pc& p = boot();
    // Drops what was logged before, so the count of three covers just the accesses below.
    p.log().clear();
    out(0x70, 0x0E);
    (void)in(0x71);
    (void)in(0x80);  // nothing there: the bus floats high
    auto& ev = p.log().events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(ev[0].kind, "port_out");
    EXPECT_EQ(ev[0].value("port"), 0x70u);
    EXPECT_EQ(ev[0].value("value"), 0x0Eu);
    EXPECT_EQ(ev[1].kind, "port_in");
    EXPECT_EQ(ev[2].value("value"), 0xFFu);
}

}  // namespace
