// The NOR chip on its own: AND programming, counters, busy time, change
// tracking, commands torn by a power cut and the weak cells they leave.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "service_fixture.h"
#include "vpc/weak_cells.h"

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

// A command torn by a power cut, over a block of fill: each byte of the range
// either reached its new value or kept its old one; "prefix" in a prefix,
// "random" anywhere; "weak" every byte but one bit, which stays weak with its
// old value and is the only weak cell.
struct TornCase {
    const char* name;
    bool erase;  // else a program of 1 KiB over an erased KiB
    vpc::TornMode mode;
};

void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

class TornCommands : public ::testing::TestWithParam<TornCase> {};

TEST_P(TornCommands, LeaveEachByteOldOrNewAsTheModeSays) {
    const TornCase& c = GetParam();
    auto cut = [&](uint64_t seed) {
        vpc::FlashChip chip(vpc::DemoBoard());  // "demo-old" fill
        const uint32_t a = chip.base() + 0x10000;
        const uint32_t length = c.erase ? 0x1000 : 1024;
        std::vector<uint8_t> data = fwtest::Pattern(3, length);
        if (!c.erase) chip.erase(a, 0x1000);
        const std::vector<uint8_t> old(chip.contents().begin() + 0x10000, chip.contents().begin() + 0x10000 + length);
        const vpc::TornCut torn{c.mode, seed};
        EXPECT_EQ(c.erase ? chip.erase(a, length, torn) : chip.program(a, data.data(), length, nullptr, torn),
                  vpc::FlashChip::Result::Ok);
        std::vector<uint8_t> now(chip.contents().begin() + 0x10000, chip.contents().begin() + 0x10000 + length);
        std::vector<uint8_t> done(length);
        size_t doneCount = 0, lastDone = 0, firstKept = length;
        for (uint32_t i = 0; i < length; i++) {
            const uint8_t target = c.erase ? 0xFF : data[i];
            done[i] = now[i] == target && now[i] != old[i];
            if (done[i]) doneCount++, lastDone = i;
            if (now[i] == old[i] && old[i] != target) firstKept = std::min<size_t>(firstKept, i);
        }
        const std::vector<vpc::WeakCell> weak = chip.weakCells();
        if (c.mode == vpc::TornMode::Weak) {
            EXPECT_EQ(weak.size(), 1u);
            for (const vpc::WeakCell& w : weak) {
                const uint32_t i = w.address - a;
                const uint8_t target = c.erase ? 0xFF : data[i];
                EXPECT_EQ(__builtin_popcount(w.mask), 1);
                EXPECT_NE((old[i] ^ target) & w.mask, 0) << "a bit the command did not change";
                EXPECT_EQ(now[i], uint8_t((target & ~w.mask) | (old[i] & w.mask))) << "not its old value";
                now[i] = target;
            }
            for (uint32_t i = 0; i < length; i++) EXPECT_EQ(now[i], c.erase ? 0xFF : data[i]) << i;
        } else {
            EXPECT_TRUE(weak.empty());
            for (uint32_t i = 0; i < length; i++)
                EXPECT_TRUE(now[i] == old[i] || now[i] == (c.erase ? 0xFF : data[i])) << i;
            EXPECT_GT(doneCount, 0u);
            EXPECT_LT(doneCount, length - 16);  // fill and pattern differ in nearly every byte
            if (c.mode == vpc::TornMode::Prefix) EXPECT_LT(lastDone, firstKept) << "not a prefix";
            if (c.mode == vpc::TornMode::Random) EXPECT_GT(lastDone, firstKept) << "a prefix";
        }
        return chip.contents();
    };
    EXPECT_EQ(cut(5), cut(5)) << "the same seed, another cut";
    EXPECT_NE(cut(5), cut(6)) << "another seed, the same cut";
}

INSTANTIATE_TEST_SUITE_P(Modes, TornCommands,
                         ::testing::Values(TornCase{"erase_prefix", true, vpc::TornMode::Prefix},
                                           TornCase{"erase_random", true, vpc::TornMode::Random},
                                           TornCase{"erase_weak", true, vpc::TornMode::Weak},
                                           TornCase{"program_prefix", false, vpc::TornMode::Prefix},
                                           TornCase{"program_random", false, vpc::TornMode::Random},
                                           TornCase{"program_weak", false, vpc::TornMode::Weak}),
                         [](const auto& info) { return std::string(info.param.name); });

// A weak bit reads 0 and 1 over a few reads, the other bits of its byte never
// change; a program of 1 into it keeps it weak, one of 0 makes it 0; an erase
// of its sector clears it.
TEST(FlashChip, WeakBitReadsAtRandomUntilProgrammedOrErased) {
    vpc::FlashChip chip(BlankBoard());
    const uint32_t a = chip.base() + 0x2345;
    chip.setWeakCells({{a, 0x10}});
    auto reads = [&] {
        std::vector<uint8_t> seen;
        for (int i = 0; i < 32; i++) {
            uint8_t v;
            chip.read(a, &v, 1);
            if (std::find(seen.begin(), seen.end(), v) == seen.end()) seen.push_back(v);
        }
        std::sort(seen.begin(), seen.end());
        return seen;
    };
    EXPECT_EQ(reads(), (std::vector<uint8_t>{0xEF, 0xFF}));
    const uint8_t keep = 0xFE;  // programs bit 0 only
    chip.program(a, &keep, 1);
    EXPECT_EQ(reads(), (std::vector<uint8_t>{0xEE, 0xFE}));
    const uint8_t zero = 0xEE;  // and now the weak bit
    chip.program(a, &zero, 1);
    EXPECT_EQ(reads(), (std::vector<uint8_t>{0xEE}));
    EXPECT_TRUE(chip.weakCells().empty());

    chip.setWeakCells({{a, 0x01}, {a + 0x1000, 0x80}});
    chip.erase(chip.base() + 0x2000, 0x1000);
    EXPECT_EQ(chip.weakCells(), (std::vector<vpc::WeakCell>{{a + 0x1000, 0x80}}));
    EXPECT_THROW(chip.setWeakCells({{chip.base() - 1, 1}}), std::invalid_argument);
}

// The sidecar beside a flash file carries the weak cells into the next board
// that starts from that file; a write with none removes a stale one.
TEST(WeakCellsFile, CarriesTheCellsFromOneBoardToTheNext) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("vpc-weak-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    vpc::BoardProfile b = vpc::DemoBoard();
    b.flashFile = (dir / "f.bin").string();
    std::ofstream(b.flashFile, std::ios::binary) << std::string(512 * 1024, '\x5A');
    const std::vector<vpc::WeakCell> cells{{0x80000, 0x01}, {0xFFFFF, 0xC0}};
    vpc::WriteWeakCells(b.flashFile, cells);
    EXPECT_EQ(vpc::FlashChip(b).weakCells(), cells);
    vpc::WriteWeakCells(b.flashFile, {});
    EXPECT_FALSE(std::filesystem::exists(vpc::WeakCellsPath(b.flashFile)));
    EXPECT_TRUE(vpc::FlashChip(b).weakCells().empty());
    // Hand-written: comments, blank lines, "0x", CR LF.
    std::ofstream(vpc::WeakCellsPath(b.flashFile)) << "# cells\n\n0x000F0000 0x02\r\n000F0001 4\n";
    EXPECT_EQ(vpc::FlashChip(b).weakCells(), (std::vector<vpc::WeakCell>{{0xF0000, 0x02}, {0xF0001, 0x04}}));
    for (const char* bad : {"000F0000\n", "000F0000 00\n", "000F0000 100\n", "000F0000 1 2\n", "G0000 1\n",
                            "0007FFFF 1\n", "00100000 1\n", "-1 1\n"}) {
        std::ofstream(vpc::WeakCellsPath(b.flashFile)) << "# cells\n" << bad;
        try {
            vpc::FlashChip chip(b);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("f.bin.weak:2: "), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
