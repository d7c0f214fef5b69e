// Injected faults: each kind fires where and as often as its settings say, and
// leaves the flash as the fault means it.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

using fwtest::Checksum;
using fwtest::Pattern;
using fwtest::Service;

vpc::FaultSpec Fault(const char* kind, int32_t count = -1, uint32_t after = 0, uint32_t value = 0) {
    vpc::FaultSpec f;
    f.kind = kind;
    f.count = count;
    f.after = after;
    f.value = value;
    return f;
}

vpc::FaultSpec At(vpc::FaultSpec f, uint32_t address) {
    f.address = address;
    return f;
}

TEST(FaultPlan, AfterCountAndAddressDecideWhenAFaultFires) {
    struct Case {
        const char* name;
        vpc::FaultSpec fault;
        // Commands as (address, length); the expected firing of each.
        std::vector<std::pair<uint32_t, uint32_t>> cmds;
        std::vector<bool> fires;
    } cases[] = {
        {"twice anywhere", Fault("erase_fail", 2), {{0, 1}, {5, 1}, {9, 1}}, {true, true, false}},
        {"for ever after one", Fault("erase_fail", -1, 1), {{0, 1}, {0, 1}, {0, 1}}, {false, true, true}},
        {"only over its address",
         At(Fault("erase_fail", 1), 0x1800),
         {{0x0, 0x1000}, {0x1000, 0x1000}, {0x1000, 0x1000}},
         {false, true, false}},
        {"after counts only matching commands",
         At(Fault("erase_fail", 1, 1), 0x10),
         {{0x10, 4}, {0x100, 4}, {0x10, 4}},
         {false, false, true}},
        {"count 0 never fires", Fault("erase_fail", 0), {{0, 1}}, {false}},
    };
    for (const Case& c : cases) {
        vpc::FaultPlan plan;
        plan.add(c.fault);
        for (size_t i = 0; i < c.cmds.size(); i++)
            EXPECT_EQ(plan.fire("erase_fail", true, c.cmds[i].first, c.cmds[i].second) != nullptr, c.fires[i])
                << c.name << " #" << i;
        EXPECT_EQ(plan.fire("write_fail", true, 0, 1), nullptr) << c.name;
    }
    // A fault with an address never hits a command without a range.
    vpc::FaultPlan plan;
    plan.add(At(Fault("close_fail"), 0));
    EXPECT_EQ(plan.fire("close_fail", false, 0, 0), nullptr);
}

TEST(FirmwareFaults, FailingCommandsReportStatusAndDoNothing) {
    struct Case {
        vpc::FaultSpec fault;
        uint8_t cmd;
        uint8_t status;
    } cases[] = {
        {Fault("erase_fail"), vpc::kCmdErase, vpc::kStatusDeviceError},
        {Fault("erase_fail", -1, 0, 0x42), vpc::kCmdErase, 0x42},
        {Fault("write_fail"), vpc::kCmdWrite, vpc::kStatusDeviceError},
        {Fault("read_fail"), vpc::kCmdRead, vpc::kStatusDeviceError},
        {Fault("write_protect"), vpc::kCmdErase, vpc::kStatusWriteProtected},
        {Fault("write_protect"), vpc::kCmdWrite, vpc::kStatusWriteProtected},
        {Fault("write_protect", -1, 0, 1), vpc::kCmdErase, vpc::kStatusOk},  // unnoticed
        {Fault("write_protect", -1, 0, 1), vpc::kCmdWrite, vpc::kStatusOk},
        {Fault("write_ignored"), vpc::kCmdWrite, vpc::kStatusOk},
    };
    for (const Case& c : cases) {
        Service s;
        s.open();
        uint32_t a = s.base() + 0x3000;
        ASSERT_EQ(s.erase(a, 0x1000), 0);  // before the fault exists
        s.fw().faults().add(c.fault);
        std::vector<uint8_t> before = s.chip().contents();
        s.mem().fill(fwtest::kBuffer, 0xEE, 1024);
        uint8_t status;
        if (c.cmd == vpc::kCmdErase) status = s.erase(s.base(), 0x1000);
        else if (c.cmd == vpc::kCmdWrite) status = s.write(a, Pattern(4));
        else status = s.read(a);
        EXPECT_EQ(status, c.status) << c.fault.kind << " " << int(c.cmd);
        EXPECT_EQ(s.chip().contents(), before) << c.fault.kind << " " << int(c.cmd);
        if (c.cmd == vpc::kCmdRead) EXPECT_EQ(s.mem().read8(fwtest::kBuffer), 0xEE);
    }
}

TEST(FirmwareFaults, BoardFaultsAreInPlaceFromPowerOn) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.faults = {At(Fault("read_fail", 1), 0xFFC00)};
    Service s(b);
    s.open();
    EXPECT_EQ(s.read(0xFF800), vpc::kStatusOk);
    EXPECT_EQ(s.read(0xFFC00), vpc::kStatusDeviceError);
    EXPECT_EQ(s.read(0xFFC00), vpc::kStatusOk);
}

TEST(FirmwareFaults, ReadBadChecksumKeepsDataRight) {
    for (uint32_t value : {0u, 7u}) {
        Service s;
        s.open();
        s.fw().faults().add(Fault("read_bad_checksum", 1, 0, value));
        std::vector<uint8_t> d;
        uint32_t sum;
        ASSERT_EQ(s.read(s.base(), &d, &sum), vpc::kStatusOk);
        EXPECT_EQ(d, s.flashAt(s.base(), 1024));
        EXPECT_EQ(sum, Checksum(d) + (value ? value : 1));
        ASSERT_EQ(s.read(s.base(), &d, &sum), vpc::kStatusOk);
        EXPECT_EQ(sum, Checksum(d));
    }
}

TEST(FirmwareFaults, BitFlipsAreSeededAndConsistentWithTheChecksum) {
    auto flipped = [](uint64_t seed) {
        vpc::BoardProfile b = vpc::DemoBoard();
        b.seed = seed;
        Service s(b);
        s.open();
        s.fw().faults().add(Fault("read_bit_flip", 1, 0, 3));
        std::vector<uint8_t> d;
        uint32_t sum;
        EXPECT_EQ(s.read(s.base(), &d, &sum), vpc::kStatusOk);
        EXPECT_EQ(sum, Checksum(d));
        std::vector<uint8_t> truth = s.flashAt(s.base(), 1024);
        std::vector<size_t> bits;
        for (size_t i = 0; i < 1024; i++)
            for (int k = 0; k < 8; k++)
                if ((d[i] ^ truth[i]) >> k & 1) bits.push_back(i * 8 + k);
        return bits;
    };
    std::vector<size_t> a = flipped(11), again = flipped(11), other = flipped(12);
    EXPECT_EQ(a.size(), 3u);  // three distinct positions (the seed makes them so)
    EXPECT_EQ(a, again);
    EXPECT_NE(a, other);
}

TEST(FirmwareFaults, PartialWritesAndStuckCellsReportSuccess) {
    struct Case {
        vpc::FaultSpec fault;
        uint32_t offsetWithAddress;  // where the stuck byte sits (stuck_bits)
    } cases[] = {{Fault("write_partial", 1, 0, 100), 0}, {Fault("write_partial", 1), 0},
                 {Fault("stuck_bits", -1, 0, 0x80), 0x123}};
    for (const Case& c : cases) {
        Service s;
        s.open();
        uint32_t a = s.base() + 0x4000;
        s.erase(a, 0x1000);
        vpc::FaultSpec f = c.fault;
        if (f.kind == "stuck_bits") f.address = a + c.offsetWithAddress;
        s.fw().faults().add(f);
        std::vector<uint8_t> d(1024, 0x00);
        ASSERT_EQ(s.write(a, d), vpc::kStatusOk) << f.kind;
        std::vector<uint8_t> got = s.flashAt(a, 1024);
        std::vector<uint8_t> want(1024, 0x00);
        if (f.kind == "write_partial") {
            uint32_t n = f.value ? f.value : 512;
            std::fill(want.begin() + n, want.end(), 0xFF);
        } else {
            want[c.offsetWithAddress] = 0x80;
        }
        EXPECT_EQ(got, want) << f.kind << " " << f.value;
    }
}

TEST(FirmwareFaults, WithoutTheEraseCheckDataIsAndedIn) {
    Service s;
    s.open();
    uint32_t a = s.base() + 0x5000;
    std::vector<uint8_t> old = s.flashAt(a, 1024), d = Pattern(6);
    s.fw().faults().add(Fault("no_erase_check"));
    ASSERT_EQ(s.write(a, d), vpc::kStatusOk);
    std::vector<uint8_t> got;
    s.read(a, &got);
    for (size_t i = 0; i < 1024; i++) ASSERT_EQ(got[i], uint8_t(old[i] & d[i])) << i;
    EXPECT_NE(got, d);  // what a verify would find
}

TEST(FirmwareFaults, OpenAndCloseAnswers) {
    struct Case {
        vpc::FaultSpec fault;
        uint8_t openStatus, closeStatus;
        bool openAfterOpen;
    } cases[] = {
        {Fault("open_status", 1), vpc::kStatusOpenRefused, vpc::kStatusNotOpen, false},
        {Fault("open_status", 1, 0, 2), vpc::kStatusBusy, vpc::kStatusOk, true},
        {Fault("close_fail", 1), vpc::kStatusOk, vpc::kStatusDeviceError, true},
    };
    for (const Case& c : cases) {
        Service s;
        s.fw().faults().add(c.fault);
        EXPECT_EQ(s.open(), c.openStatus) << c.fault.kind;
        EXPECT_EQ(s.fw().isOpen(), c.openAfterOpen) << c.fault.kind;
        EXPECT_EQ(s.read(s.base()), c.openAfterOpen ? vpc::kStatusOk : vpc::kStatusNotOpen) << c.fault.kind;
        EXPECT_EQ(s.cmd(vpc::kCmdClose), c.closeStatus) << c.fault.kind;
        if (c.fault.kind == "close_fail") {
            EXPECT_TRUE(s.fw().isOpen());
            EXPECT_EQ(s.cmd(vpc::kCmdClose), vpc::kStatusOk);  // fired once
        }
    }
}

TEST(FirmwareFaults, PowerLossStopsTheMachineAfterCommandK) {
    Service s;
    s.fw().faults().add(Fault("power_loss", -1, 0, 3));
    s.open();                              // 1
    uint32_t a = s.base() + 0x6000;
    s.erase(a, 0x1000);                    // 2
    EXPECT_EQ(s.pc->stop().kind, vpc::Stop::None);
    s.write(a, Pattern(1));                // 3: carried out, then the power goes
    EXPECT_EQ(s.pc->stop().kind, vpc::Stop::PowerLoss);
    EXPECT_EQ(s.flashAt(a, 1024), Pattern(1));
    EXPECT_EQ(s.flashAt(a + 1024, 1024), std::vector<uint8_t>(1024, 0xFF));
}

// A torn cut falls inside the K-th command, counted as for a plain cut: an
// erase or a write is carried out in part, then the power goes; inside a
// command that changes nothing in the flash it is a plain cut.
TEST(FirmwareFaults, TornPowerLossCutsInsideCommandK) {
    struct Case {
        const char* name;
        uint8_t cmd;  // command 3
        const char* torn;
        bool inside;
    } cases[] = {
        {"write, prefix", vpc::kCmdWrite, "prefix", true},
        {"write, weak", vpc::kCmdWrite, "weak", true},
        {"erase, random", vpc::kCmdErase, "random", true},
        {"read, weak", vpc::kCmdRead, "weak", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Service s;
        vpc::FaultSpec f = Fault("power_loss", -1, 0, 3);
        f.torn = c.torn;
        s.fw().faults().add(f);
        s.open();                                  // 1
        const uint32_t a = s.base() + 0x6000;
        s.erase(a + (c.cmd == vpc::kCmdErase ? 0x1000 : 0), 0x1000);  // 2
        const std::vector<uint8_t> before = s.chip().contents();
        if (c.cmd == vpc::kCmdWrite) s.write(a, Pattern(1));
        else if (c.cmd == vpc::kCmdErase) s.erase(a, 0x1000);
        else s.read(a);
        EXPECT_EQ(s.pc->stop().kind, vpc::Stop::PowerLoss);
        EXPECT_EQ(s.pc->stop().message,
                  std::string(c.inside ? "power lost inside" : "power lost after") + " firmware command 3");
        const std::vector<uint8_t> now = c.cmd == vpc::kCmdErase ? s.flashAt(a, 0x1000) : s.flashAt(a, 1024);
        const std::vector<uint8_t> whole =
            c.cmd == vpc::kCmdErase ? std::vector<uint8_t>(0x1000, 0xFF) : Pattern(1);
        if (c.inside) {
            EXPECT_NE(now, whole) << "carried out whole";
            EXPECT_NE(s.chip().contents(), before) << "not carried out at all";
        } else {
            EXPECT_EQ(s.chip().contents(), before);
        }
        EXPECT_EQ(s.chip().weakCells().size(), std::string(c.torn) == "weak" && c.inside ? 1u : 0u);
    }
}

// The reads compared with a reference image count those whose data, as the
// program got it, differs from the reference anywhere.
TEST(FirmwareFaults, WatchedReadsCountTheDataThatDiffersFromTheReference) {
    Service s;
    s.open();
    std::vector<uint8_t> reference = s.chip().contents();
    reference[0x100] ^= 1;  // in the first KiB
    s.fw().watchReads(reference);
    s.read(s.base());
    s.read(s.base() + 0x400);
    EXPECT_EQ(s.fw().readsDiffering(), 1u);
    s.fw().faults().add(Fault("read_bit_flip", 1));
    s.read(s.base() + 0x400);
    EXPECT_EQ(s.fw().readsDiffering(), 2u);
    s.fw().faults().add(Fault("read_bad_checksum", 1));  // the data right
    s.read(s.base() + 0x800);
    EXPECT_EQ(s.fw().readsDiffering(), 2u);
}

TEST(FirmwareFaults, BoardWriteProtectAssertsTheLine) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.writeProtect = true;
    Service s(b);
    s.open();
    std::vector<uint8_t> before = s.chip().contents();
    EXPECT_EQ(s.erase(s.base(), 0x1000), vpc::kStatusWriteProtected);
    EXPECT_EQ(s.chip().contents(), before);
    EXPECT_EQ(s.read(s.base()), vpc::kStatusOk);
}

}  // namespace
