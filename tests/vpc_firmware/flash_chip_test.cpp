// The NOR chip on its own: AND programming, counters, busy time, change tracking.
#include <gtest/gtest.h>

#include "service_fixture.h"

namespace {

// Exercises FlashChip by direct calls, without firmware or commands, and checks bytes, block
// counters, busy time and the record of changes not yet read back. Programming combines new data
// with what the cells hold, so tests that predict exact bytes or times start from this blank chip.
// The counter test takes the demo image instead, because an erase of blank cells would change
// nothing. Only the timing test builds a whole Pc, as it compares the chip's busy time with the
// machine's clock.
vpc::BoardProfile BlankBoard() {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.flashBuild.clear();  // all FFh
    return b;
}

// The second pass ANDs with the first: F0 and 3C leave 30, 55 and AA leave 00. The erase from the
// chip's base spans 4 KiB, so it covers offset 0x100 and sets the bytes back to FF.
TEST(FlashChip, ProgrammingOnlyClearsBits) {
    vpc::FlashChip chip(BlankBoard());
    uint32_t a = chip.base() + 0x100;
    const uint8_t first[4] = {0xF0, 0x0F, 0x55, 0xFF};
    const uint8_t second[4] = {0x3C, 0xFF, 0xAA, 0x00};
    ASSERT_EQ(chip.program(a, first, 4), vpc::FlashChip::Result::Ok);
    ASSERT_EQ(chip.program(a, second, 4), vpc::FlashChip::Result::Ok);
    uint8_t got[4];
    chip.read(a, got, 4);
    const uint8_t want[4] = {0x30, 0x0F, 0x00, 0x00};
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(want, want + 4));
    ASSERT_EQ(chip.erase(chip.base(), 0x1000), vpc::FlashChip::Result::Ok);
    chip.read(a, got, 4);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 4), std::vector<uint8_t>(4, 0xFF));
}

// Bits set in the keep mask hold their old value: programming 0 over FF with mask 0x81 leaves bits
// 7 and 0 set. A mask byte of 0 lets all eight bits program.
TEST(FlashChip, KeepMaskCellsDoNotProgram) {
    vpc::FlashChip chip(BlankBoard());
    const uint8_t zero[2] = {0, 0}, keep[2] = {0x81, 0};
    chip.program(chip.base(), zero, 2, keep);
    EXPECT_EQ(chip.contents()[0], 0x81);
    EXPECT_EQ(chip.contents()[1], 0x00);
}

TEST(FlashChip, WriteProtectLineRefusesEraseAndProgram) {
    vpc::FlashChip chip(BlankBoard());
    chip.setWriteProtect(true);
    const uint8_t zero[1] = {0};
    EXPECT_EQ(chip.erase(chip.base(), 0x1000), vpc::FlashChip::Result::Protected);
    EXPECT_EQ(chip.program(chip.base(), zero, 1), vpc::FlashChip::Result::Protected);
    EXPECT_EQ(chip.contents()[0], 0xFF);
    // A refused operation costs no busy time either.
    EXPECT_EQ(chip.busyUs(), 0u);
}

// An erase uses the block time for each aligned 64 KiB it covers whole and the sector time for the
// rest. Offset 0x1000 with length 0x10000 contains no aligned block, so it costs 16 sectors,
// 400000 us. Programming is charged per 256-byte page touched: 0x480 to 0x87F lies in five pages,
// 1250 us.
TEST(FlashChip, BusyTimeFollowsTheTypicalFigures) {
    struct Case {
        const char* name;
        uint32_t offset, length;  // an erase when data is empty
        bool program;
        uint64_t us;
    } cases[] = {
        {"one 64 KiB block", 0x10000, 0x10000, false, 150000},
        {"one 4 KiB sector", 0x1000, 0x1000, false, 25000},
        {"block and a sector", 0x20000, 0x11000, false, 175000},
        {"unaligned 64 KiB is sixteen sectors", 0x1000, 0x10000, false, 16 * 25000},
        {"1 KiB on page boundaries", 0x400, 0x400, true, 4 * 250},
        {"1 KiB across five pages", 0x480, 0x400, true, 5 * 250},
    };
    for (const Case& c : cases) {
        vpc::BoardProfile b = BlankBoard();
        b.resetKey = 1;
        vpc::Pc pc(b, "/tmp");
        vpc::FlashChip& chip = pc.flash();
        // Both starting values are read after the machine is built, so anything spent during
        // construction stays out of the differences.
        uint64_t clock0 = pc.clock().now(), busy0 = chip.busyUs();
        if (c.program) {
            std::vector<uint8_t> d(c.length, 0);
            ASSERT_EQ(chip.program(chip.base() + c.offset, d.data(), c.length), vpc::FlashChip::Result::Ok);
        } else {
            ASSERT_EQ(chip.erase(chip.base() + c.offset, c.length), vpc::FlashChip::Result::Ok) << c.name;
        }
        EXPECT_EQ(chip.busyUs() - busy0, c.us) << c.name;
        // The chip moves the machine's clock on by exactly its busy time.
        EXPECT_EQ(pc.clock().now() - clock0, c.us) << c.name;
    }
}

// The 512 KiB part has one set of counters per 64 KiB block. A call counts once in each block it
// touches, however many sectors or pages it covers there: the 1 KiB program below adds 1, not 4.
TEST(FlashChip, CountersAndChangeTracking) {
    vpc::FlashChip chip(vpc::DemoBoard());
    ASSERT_EQ(chip.counters().size(), 8u);
    uint32_t b1 = chip.base() + 0x10000;
    // An erase over the end of block 1 and the start of block 2 counts for both.
    ASSERT_EQ(chip.erase(b1 + 0xF000, 0x2000), vpc::FlashChip::Result::Ok);
    std::vector<uint8_t> d(1024, 0x5A);
    chip.program(b1 + 0xF000, d.data(), 1024);
    EXPECT_EQ(chip.counters()[1].erases, 1u);
    EXPECT_EQ(chip.counters()[2].erases, 1u);
    EXPECT_EQ(chip.counters()[1].programs, 1u);
    EXPECT_EQ(chip.counters()[2].programs, 0u);
    EXPECT_EQ(chip.counters()[0].erases, 0u);

    EXPECT_FALSE(chip.everyChangeReadBack());
    uint32_t changed = chip.changedCount();
    EXPECT_GT(changed, 0x1F00u);  // nearly every byte of 8 KiB of fill differed from FFh
    std::vector<uint8_t> buf(0x2000);
    // Reads the first sector only, up to the last byte of block 1, so block 2 still has no read
    // counted.
    chip.read(b1 + 0xF000, buf.data(), 0x1000);
    // The second sector, erased and never read, is still unverified.
    auto left = chip.unverifiedBytes();
    ASSERT_FALSE(left.empty());
    EXPECT_GE(left.front(), b1 + 0x10000);
    chip.read(b1 + 0x10000, buf.data(), 0x1000);
    EXPECT_TRUE(chip.everyChangeReadBack());
    EXPECT_EQ(chip.counters()[2].reads, 1u);
    // Programming a byte to the value it has is no change.
    chip.program(b1 + 0xF000, d.data(), 1024);
    // Programming 5A over 5A leaves 5A, so no byte becomes unverified and the earlier reads still
    // count.
    EXPECT_TRUE(chip.everyChangeReadBack());
}

// A file of five bytes and a file that does not exist must both make the constructor throw, so a
// chip with partly filled contents never comes into being.
TEST(FlashChip, ContentsFileMustMatchThePartSize) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.flashFile = std::string(KOVDOS_BINARY_DIR) + "/fw_short.rom";
    FILE* f = std::fopen(b.flashFile.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("short", f);
    std::fclose(f);
    EXPECT_THROW(vpc::FlashChip chip(b), std::runtime_error);
    b.flashFile += ".missing";
    EXPECT_THROW(vpc::FlashChip chip(b), std::runtime_error);
    // The path is put together again because flashFile now ends in ".missing".
    std::remove((std::string(KOVDOS_BINARY_DIR) + "/fw_short.rom").c_str());
}

}  // namespace
