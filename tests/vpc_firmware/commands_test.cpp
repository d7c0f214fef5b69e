// Commands 20h to 25h: what each does, the status it leaves, and what the
// flash holds afterwards.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "service_fixture.h"

namespace {

using fwtest::Service;

// Takes an offset from the flash base, not an address, and drops the erase status, so the service
// must already be open. The cases below pass 0, which confines the damage to the first 0x1000
// bytes.
void erased(Service& s, uint32_t off) { s.erase(s.base() + off, 0x1000); }

using fwtest::Checksum;
using fwtest::Pattern;
using fwtest::Service;

// The sum is taken over 256 little-endian 32-bit words modulo 2^32. All ones is 256 times -1, or
// 0xFFFFFF00, whose complement is 0xFF.
TEST(FirmwareCommands, ChecksumIsComplementOfWordSum) {
    std::vector<uint8_t> zeros(1024, 0), ones(1024, 0xFF);
    EXPECT_EQ(vpc::ChunkChecksum(zeros.data()), 0xFFFFFFFFu);
    EXPECT_EQ(vpc::ChunkChecksum(ones.data()), 0x000000FFu);
    std::vector<uint8_t> one(1024, 0);
    one[5] = 1;  // second word = 0x100
    EXPECT_EQ(vpc::ChunkChecksum(one.data()), ~0x100u);
}

TEST(FirmwareCommands, ReadFillsBufferAndChecksum) {
    Service s;
    ASSERT_EQ(s.open(), vpc::kStatusOk);
    // The last full chunk ends exactly at the end of the part, so this is the highest address a
    // 1024-byte read can accept.
    uint32_t top = s.base() + s.chip().size() - 1024;
    std::vector<uint8_t> data;
    uint32_t sum = 0;
    ASSERT_EQ(s.read(top, &data, &sum), vpc::kStatusOk);
    EXPECT_EQ(data, s.flashAt(top, 1024));
    EXPECT_EQ(sum, Checksum(data));
}

TEST(FirmwareCommands, EraseWriteReadRoundTrip) {
    Service s;
    s.open();
    uint32_t a = s.base() + 0x10000;
    ASSERT_EQ(s.erase(a, 0x10000), vpc::kStatusOk);
    EXPECT_EQ(s.flashAt(a, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
    // The bytes around the erased block are left alone.
    EXPECT_NE(s.flashAt(a - 16, 16), std::vector<uint8_t>(16, 0xFF));
    // These two checks mean something only because the chip's starting contents next to the block
    // are not all 0xFF.
    EXPECT_NE(s.flashAt(a + 0x10000, 16), std::vector<uint8_t>(16, 0xFF));

    std::vector<uint8_t> d = Pattern(3);
    // No second erase is needed: offset 0x400 lies inside the block just erased, so its bytes are
    // still 0xFF.
    ASSERT_EQ(s.write(a + 0x400, d), vpc::kStatusOk);
    std::vector<uint8_t> back;
    ASSERT_EQ(s.read(a + 0x400, &back), vpc::kStatusOk);
    EXPECT_EQ(back, d);
    ASSERT_EQ(s.cmd(vpc::kCmdClose), vpc::kStatusOk);
    EXPECT_FALSE(s.fw().isOpen());
}

// Every rejected command leaves a non-zero status and the flash unchanged.
TEST(FirmwareCommands, RejectedCommandsGetTheirStatusAndChangeNothing) {
    // Each run starts with a closed service, so it must do its own opening and preparation. It
    // returns the status of the last command, the one expected to fail.
    struct Case {
        const char* name;
        std::function<uint8_t(Service&)> run;
        uint8_t status;
    };
    const Case cases[] = {
        {"read before open", [](Service& s) { return s.read(s.base()); }, vpc::kStatusNotOpen},
        {"erase after close",
         [](Service& s) {
             s.open();
             s.cmd(vpc::kCmdClose);
             return s.erase(s.base(), 0x1000);
         },
         vpc::kStatusNotOpen},
        {"close before open", [](Service& s) { return s.cmd(vpc::kCmdClose); }, vpc::kStatusNotOpen},
        {"read length 512",
         [](Service& s) {
             s.open();
             s.set(s.base(), 512);
             return s.cmd(vpc::kCmdRead);
         },
         vpc::kStatusBadLength},
        {"write length 2048",
         [](Service& s) {
             s.open();
             // Erasing first leaves the length as the only thing wrong with the write.
             erased(s, 0);
             return s.write(s.base(), Pattern(1, 2048));
         },
         vpc::kStatusBadLength},
        {"read past the end",
         [](Service& s) {
             s.open();
             // Only the first 512 of the 1024 bytes are inside the part; a check of the start
             // address alone would let this through.
             return s.read(s.base() + s.chip().size() - 512);
         },
         vpc::kStatusBadRange},
        {"read below the part",
         [](Service& s) {
             s.open();
             return s.read(s.base() - 1024);
         },
         vpc::kStatusBadRange},
        {"erase past the end",
         [](Service& s) {
             s.open();
             // Start and length are both sector multiples, so alignment cannot be the reason for
             // refusal. The range begins in the last sector and ends 0x1000 past the part.
             return s.erase(s.base() + s.chip().size() - 0x1000, 0x2000);
         },
         vpc::kStatusBadRange},
        {"erase wrapping round 4 GiB",
         [](Service& s) {
             s.open();
             // Added in 32 bits, 0x1000 + 0xFFFFF000 is 0, so the computed end would be the base
             // itself and look in range.
             return s.erase(s.base() + 0x1000, 0xFFFFF000u);
         },
         vpc::kStatusBadRange},
        {"erase of length 0",
         [](Service& s) {
             s.open();
             return s.erase(s.base(), 0);
         },
         vpc::kStatusBadRange},
        {"erase not on a sector boundary",
         [](Service& s) {
             s.open();
             return s.erase(s.base() + 0x800, 0x1000);
         },
         vpc::kStatusBadAlignment},
        {"erase not a whole number of sectors",
         [](Service& s) {
             s.open();
             return s.erase(s.base(), 0x1800);
         },
         vpc::kStatusBadAlignment},
        {"write with a wrong checksum",
         [](Service& s) {
             s.open();
             erased(s, 0);
             // The last argument is added to the correct checksum, so 1 makes it wrong by one.
             return s.write(s.base(), Pattern(2), 1);
         },
         vpc::kStatusBadChecksum},
        {"write over bytes not erased",
         [](Service& s) {
             s.open();
             return s.write(s.base(), Pattern(2));
         },
         vpc::kStatusNotErased},
        {"read into the interrupt vectors",
         [](Service& s) {
             s.cmd(vpc::kCmdOpen);
             // Address 0 holds the real-mode vector table, which a read delivered there would
             // overwrite.
             s.mem().write32(s.pb + vpc::kParamBufferAddress, 0);
             return s.read(s.base());
         },
         vpc::kStatusBadBuffer},
        {"write from a buffer that runs past 640 KiB",
         [](Service& s) {
             s.cmd(vpc::kCmdOpen);
             erased(s, 0);
             // Conventional memory ends at 0xA0000, so only 0x100 of the 1024 bytes fit; the
             // buffer would end at 0xA0300.
             s.mem().write32(s.pb + vpc::kParamBufferAddress, 0x9FF00);
             s.set(s.base(), 1024, 0);
             return s.cmd(vpc::kCmdWrite);
         },
         vpc::kStatusBadBuffer},
        {"unknown command", [](Service& s) { return s.cmd(0x26); }, vpc::kStatusBadCommand},
    };
    for (const Case& c : cases) {
        // A fresh service for each case keeps flash contents and the open state from carrying
        // over.
        Service s;
        std::vector<uint8_t> before = s.chip().contents();
        uint8_t status = c.run(s);
        EXPECT_EQ(status, c.status) << c.name;
        // Only the sector the case erased on purpose may differ.
        std::vector<uint8_t> after = s.chip().contents();
        // Starts after the first sector, which some cases erase, and stops at the first difference
        // to give one failure per case.
        for (size_t i = 0x1000; i < after.size(); i++)
            if (after[i] != before[i]) {
                ADD_FAILURE() << c.name << ": flash byte " << i << " changed";
                break;
            }
        // The loop above skips the bytes these two writes aim at, so they are checked here: still
        // the original contents where nothing was erased, still 0xFF where the erase succeeded but
        // the write was refused.
        if (c.status == vpc::kStatusNotErased || c.status == vpc::kStatusBadChecksum)
            EXPECT_EQ(std::vector<uint8_t>(after.begin(), after.begin() + 1024),
                      c.status == vpc::kStatusNotErased ? std::vector<uint8_t>(before.begin(), before.begin() + 1024)
                                                        : std::vector<uint8_t>(1024, 0xFF))
                << c.name;
        // The status must also be readable from the board's port after the command.
        EXPECT_EQ(s.pc->portIn(s.board.port), c.status) << c.name;
    }
}

TEST(FirmwareCommands, EraseGranularityComesFromTheBoard) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.eraseGranularity = 0x10000;
    Service s(b);
    s.open();
    // With 64 KiB granularity the length fails first, then the start address; two whole blocks
    // from the base pass.
    EXPECT_EQ(s.erase(s.base(), 0x1000), vpc::kStatusBadAlignment);
    EXPECT_EQ(s.erase(s.base() + 0x1000, 0x10000), vpc::kStatusBadAlignment);
    EXPECT_EQ(s.erase(s.base(), 0x20000), vpc::kStatusOk);
}

TEST(FirmwareCommands, ResetOnlyWithTheKeyInSi) {
    struct Case {
        // A board key of 0 selects the built-in key. Any other value replaces it, so the built-in
        // key then no longer resets.
        uint16_t boardKey, si;
        bool resets;
    } cases[] = {
        {0, static_cast<uint16_t>(KOVDOS_RESET_KEY), true},
        {0, static_cast<uint16_t>(KOVDOS_RESET_KEY ^ 1), false},
        {0x1234, 0x1234, true},
        {0x1234, static_cast<uint16_t>(KOVDOS_RESET_KEY), false},
        {0x1234, 0, false},
    };
    for (const Case& c : cases) {
        vpc::BoardProfile b = vpc::DemoBoard();
        b.resetKey = c.boardKey;
        Service s(b);
        s.open();
        // Reset is expected to work with the service closed, unlike read and erase.
        s.cmd(vpc::kCmdClose);
        s.cmd(vpc::kCmdReset, c.si);
        EXPECT_EQ(s.pc->stop().kind == vpc::Stop::Reset, c.resets) << std::hex << c.boardKey << " " << c.si;
        auto ev = s.pc->log().ofKind("flash_cmd");
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev.back().value("cmd"), vpc::kCmdReset);
        EXPECT_EQ(ev.back().value("accepted"), c.resets ? 1u : 0u);
    }
}

TEST(FirmwareCommands, EveryCommandIsLoggedWithParametersAndStatus) {
    Service s;
    s.open();
    uint32_t a = s.base() + 0x2000;
    s.erase(a, 0x1000);
    std::vector<uint8_t> d = Pattern(9);
    s.write(a, d);
    // The target already holds data from the first write, yet the expected status is the checksum
    // one, so that check takes precedence over the not-erased check.
    s.write(a, d, 5);  // wrong checksum
    uint32_t sum;
    s.read(a, nullptr, &sum);
    s.cmd(vpc::kCmdClose);

    auto ev = s.pc->log().ofKind("flash_cmd");
    // Must stop the test on a mismatch, since the loop indexes want by event number.
    ASSERT_EQ(ev.size(), 6u);
    struct Want {
        uint8_t cmd, status;
        bool range;
        // Kept in 64 bits because adding 5 may carry past 32; the comparison below cuts it back,
        // so 0xFFFFFFFE + 5 becomes 3.
        uint64_t checksum;
    } want[] = {
        {vpc::kCmdOpen, 0, false, 0},
        {vpc::kCmdErase, 0, true, 0},
        {vpc::kCmdWrite, 0, true, Checksum(d)},
        {vpc::kCmdWrite, vpc::kStatusBadChecksum, true, Checksum(d) + 5ull},
        {vpc::kCmdRead, 0, true, sum},
        {vpc::kCmdClose, 0, false, 0},
    };
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(ev[i].value("cmd"), want[i].cmd) << i;
        EXPECT_EQ(ev[i].value("status"), want[i].status) << i;
        // Open and close must log no address at all, rather than a zero one.
        EXPECT_EQ(ev[i].has("address"), want[i].range) << i;
        if (want[i].range) EXPECT_EQ(ev[i].value("address"), a) << i;
        if (want[i].cmd == vpc::kCmdErase) EXPECT_EQ(ev[i].value("length"), 0x1000u);
        // For the refused write the log must show the checksum the caller supplied, not the one
        // computed from the data.
        if (want[i].cmd == vpc::kCmdRead || want[i].cmd == vpc::kCmdWrite)
            EXPECT_EQ(ev[i].value("checksum"), uint32_t(want[i].checksum)) << i;
    }
}

}  // namespace
