// The erase, write and verify passes: which blocks they touch, with which
// lengths, their retries, and how a verify hands a mismatch to the driver.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/console.h"
#include "driver/update_passes.h"
#include "image/rom_info_records.h"
#include "tests/flash/flash_fixture.h"

namespace {

// The test patterns are indexed by block - kBase, so a board mapped at another address would need
// its own base.
constexpr uint32_t kBase = 0x80000;  // the demo board's 512 KiB part

// Each test sets the option globals, runs a whole group through the driver's own pass functions,
// then judges the result from the command log, the console text and the flash contents. SetUp
// boots a plain demo board. A test that needs another layout or a fault calls Start again with its
// own profile.
class PassesTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        Start(vpc::DemoBoard());
    }
    // Boots `board`, discovers it and stages a new image that differs from
    // the flash in every byte it can.
    void Start(const vpc::BoardProfile& board, uint32_t seed = 99) {
        // Discovery has to come first: flashSize, which sizes the new image, is read right after
        // it, and the old contents must be captured before a pass changes them.
        BootAndDiscover(board);
        old = pc().flash().contents();
        image = Pattern(flashSize, seed);
        StageImage(image);
    }
    // Overwrites image bytes before the passes run.
    void PatchImage(uint32_t address, uint8_t value) {
        // The image exists twice, as the vector that ExpectBlock compares against and as the
        // staged copy in the machine's memory. Both must change together, or a correct update
        // would look wrong. The address is a flash address, so 0x90010 with a flash base of
        // 0x80000 lands at offset 0x10010 of each.
        image[address - flashBase] = value;
        pc().memory().data()[imageAddress + address - flashBase] = value;
    }

    // Runs the three passes in the order the data needs. A pass that gives up ends the program
    // with kind "exit", while a verify mismatch still comes back as "returned", so callers must
    // look at reprogramCount as well.
    ProgramEnd MainGroup() {
        return Run([] {
            EraseMainBlocks();
            WriteMainBlocks();
            VerifyMainBlocks();
        });
    }
    // Same sequence for the boot blocks. The tests that use it set optBootBlock to 1 first.
    ProgramEnd BootGroup() {
        return Run([] {
            EraseBootBlocks();
            WriteBootBlocks();
            VerifyBootBlocks();
        });
    }

    // Erase lengths by block address.
    std::map<uint32_t, uint32_t> Erased() const {
        // Keyed by address, so repeated erases of one block collapse into the last one. Tests that
        // care about the number of attempts count Addresses() instead.
        std::map<uint32_t, uint32_t> out;
        for (const auto& c : Commands(vpc::kCmdErase)) out[c.address] = c.length;
        return out;
    }
    // The flash holds the image in [from, from + length) and the old contents
    // elsewhere within the block at `block` of `size` bytes.
    void ExpectBlock(uint32_t block, uint32_t size, uint32_t newLength) {
        // Starts from the old bytes and lays newLength bytes of the image over the front. A
        // newLength of 0 therefore asserts that the block was left alone, and 0xE000 of 0x10000
        // asserts that the last 0x2000 bytes kept their old contents.
        std::vector<uint8_t> want(old.begin() + (block - kBase), old.begin() + (block - kBase) + size);
        std::copy(image.begin() + (block - kBase), image.begin() + (block - kBase) + newLength, want.begin());
        EXPECT_EQ(Flash(block, size), want) << std::hex << block;
    }
    // A window fill shows up in the log as a far call with 0Bh in AH, bits 8 to 15 of the logged
    // eax.
    size_t WindowFills() const {
        size_t n = 0;
        for (const auto& e : Events("far_call")) n += ((e.value("eax") >> 8) & 0xFF) == 0x0B;
        return n;
    }
    // Counts occurrences rather than testing for presence, so a message printed twice fails a test
    // that expects 1.
    size_t Count(const std::string& text) const {
        std::string all = Console();
        size_t n = 0;
        for (size_t p = all.find(text); p != std::string::npos; p = all.find(text, p + 1)) n++;
        return n;
    }

    // Flash contents before the passes, and the image staged to replace them. Start sets both
    // anew.
    std::vector<uint8_t> old, image;
};

// The demo board has eight 64 KiB blocks from 80000h, and the one at F0000h is its boot block,
// which leaves seven for this group. The 16 window fills are 8 blocks in the write pass plus 8 in
// the verify pass.
TEST_F(PassesTest, MainGroupUpdatesTheOrdinaryBlocksOnly) {
    reprogramCount = 2;  // a clean verify clears it
    ProgramEnd end = MainGroup();
    EXPECT_EQ(end.kind, "returned") << Console();
    std::map<uint32_t, uint32_t> erased = Erased();
    EXPECT_EQ(erased.size(), 7u);
    for (uint32_t a = kBase; a < 0xF0000; a += 0x10000) {
        EXPECT_EQ(erased[a], 0x10000u);
        ExpectBlock(a, 0x10000, 0x10000);
    }
    ExpectBlock(0xF0000, 0x10000, 0);  // the boot block is the boot group's
    EXPECT_EQ(reprogramCount, 0);
    EXPECT_TRUE(pc().flash().everyChangeReadBack());
    EXPECT_EQ(Count(" Erasing flash ..... done"), 1u);
    EXPECT_EQ(Count(" Writing flash ..... done"), 1u);
    EXPECT_EQ(Count(" Verifying flash ... done"), 1u);
    EXPECT_EQ(progressBase, kBase);  // each start call takes the first entry's address
    // Write and verify fill the window for every block, also the skipped one.
    EXPECT_EQ(WindowFills(), 16u);
}

TEST_F(PassesTest, BootBlocksBelongToTheBootGroup) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.bootBlockCount = 2;
    Start(board);
    optBootBlock = 1;
    ASSERT_EQ(MainGroup().kind, "returned") << Console();
    // The main passes stop at the first boot block.
    std::map<uint32_t, uint32_t> mainErased = Erased();
    EXPECT_EQ(mainErased.size(), 6u);
    EXPECT_EQ(mainErased.count(0xE0000), 0u);
    EXPECT_EQ(Count(" Verifying flash ... done"), 1u);
    // With the boot group to follow and no record in a main block, the main
    // group's first KiB waits for the end, erased, so that a cut shows.
    ASSERT_TRUE(HeldChunksPending());
    EXPECT_EQ(pc().flash().contents()[0], 0xFF);

    pc().log().clear();
    ASSERT_EQ(BootGroup().kind, "returned") << Console();
    WriteHeldChunks();
    PassGroup group;
    EXPECT_TRUE(VerifyHeldChunks(&group));
    std::map<uint32_t, uint32_t> bootErased = Erased();
    EXPECT_EQ(bootErased, (std::map<uint32_t, uint32_t>{{0xE0000, 0x10000}, {0xF0000, 0x10000}}));
    ExpectBlock(0xE0000, 0x10000, 0x10000);
    ExpectBlock(0xF0000, 0x10000, 0x10000);
    ExpectBlock(0x80000, 0x10000, 0x10000);
    EXPECT_EQ(reprogramCount, 0);
    EXPECT_EQ(Count(" Verifying BootBlock ... done"), 1u);
    EXPECT_TRUE(pc().flash().everyChangeReadBack());
}

// One block information entry: the span it covers, with its end exclusive, and the versions held
// by the file and by the ROM.
struct Region {
    uint32_t start, size;
    uint16_t fileVersion, romVersion;
};
// The fields feed the globals the passes consult. A romIdCheck of 0 is the state the case names
// call /n.
struct BlockInfoCase {
    const char* name;
    uint16_t romIdCheck;
    std::vector<Region> regions;
    bool processed;  // the block at 90000h
};

// A block is left out when an entry covers its start address and the versions do not call for an
// update. The end is start + size in 32 bits: 8F000h + 1001h = 90001h covers 90000h, 80000h +
// 10000h = 90000h does not, and 90000h + FFF70000h wraps to 0 and covers nothing. Where several
// entries cover the block, the last one in the table wins.
TEST_F(PassesTest, BlockInformationDecidesPerBlock) {
    const BlockInfoCase cases[] = {
        {"no regions", 1, {}, true},
        {"newer file version", 1, {{0x90000, 0x10000, 0x0200, 0x0100}}, true},
        {"same version", 1, {{0x90000, 0x10000, 0x0200, 0x0200}}, false},
        {"only high bytes count", 1, {{0x90000, 0x10000, 0x0200, 0x02FF}}, false},
        {"low bit ignored without /n", 1, {{0x90000, 0x10000, 0x0201, 0x0200}}, false},
        {"/n with bit 0", 0, {{0x90000, 0x10000, 0x0201, 0x0200}}, true},
        {"/n without bit 0", 0, {{0x90000, 0x10000, 0x0200, 0x0200}}, false},
        {"/n, older file", 0, {{0x90000, 0x10000, 0x0100, 0x0200}}, false},
        {"covered by its start address", 1, {{0x8F000, 0x1001, 0x0100, 0x0100}}, false},
        {"region starting after it", 1, {{0x90001, 0x1000, 0x0100, 0x0100}}, true},
        {"region ending at it", 1, {{0x80000, 0x10000, 0x0100, 0x0100}}, true},
        {"region whose end wraps to 0", 1, {{0x90000, 0xFFF70000u, 0x0100, 0x0100}}, true},
        {"later region decides: skip", 0,
         {{0x90000, 0x10000, 0x0201, 0x0200}, {0x80000, 0x20000, 0x0200, 0x0200}}, false},
        {"later region decides: process", 0,
         {{0x80000, 0x20000, 0x0200, 0x0200}, {0x90000, 0x10000, 0x0201, 0x0200}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Start(vpc::DemoBoard());
        optRomIdCheck = c.romIdCheck;
        // The passes look at this many entries, so the case with no regions leaves every ordinary
        // block to be processed.
        blockInfoCount = uint16_t(c.regions.size());
        for (size_t r = 0; r < c.regions.size(); r++) {
            fileBlockStart[r] = c.regions[r].start;
            fileBlockSize[r] = c.regions[r].size;
            fileBlockVersion[r] = c.regions[r].fileVersion;
            // The ROM's version is stored low byte first at the start of each entry. For 0x02FF
            // that is FF then 02, and the high byte 02 equals the file's 02, so the block is
            // skipped.
            romBlockInfo[r * BLOCK_INFO_ENTRY_SIZE] = uint8_t(c.regions[r].romVersion);
            romBlockInfo[r * BLOCK_INFO_ENTRY_SIZE + 1] = uint8_t(c.regions[r].romVersion >> 8);
        }
        ASSERT_EQ(MainGroup().kind, "returned") << Console();
        EXPECT_EQ(Erased().count(0x90000), c.processed ? 1u : 0u);
        std::vector<uint32_t> writes = Addresses(vpc::kCmdWrite);
        EXPECT_EQ(std::count(writes.begin(), writes.end(), 0x90000u), c.processed ? 1 : 0);
        ExpectBlock(0x90000, 0x10000, c.processed ? 0x10000 : 0);
        // Holds for skipped blocks too: the verify must skip by the same test as the erase and
        // write, since the old contents would not match the image.
        EXPECT_EQ(reprogramCount, 0);
        // The neighbours are not covered and always processed.
        EXPECT_EQ(Erased().count(0xA0000), 1u);
    }
}

// A block absent from lengths is expected to be processed whole. An ordinary entry gives a shorter
// length, and 0 means no erase and unchanged contents.
struct PartialCase {
    const char* name;
    std::vector<uint32_t> partialBlocks;
    uint32_t partialCheck;
    uint16_t optPN;
    std::map<uint32_t, uint32_t> lengths;  // blocks whose erase length is not 64 KiB (0: untouched)
    uint32_t trim = 0x2000;  // blocks whose erase length is not 64 KiB (0: untouched)
};

// Trimming keeps the tail of a listed block: with the default trim, 10000h - 2000h = E000h bytes
// are erased and written, and the last 2000h stay as they were. A listed boot block is handled by
// the main group unless optPN is set. A partialCheck of E000h, equal to that trimmed length,
// leaves the block untouched.
TEST_F(PassesTest, PartialBlocksAreTrimmedOrSkipped) {
    const PartialCase cases[] = {
        {"boot block listed: trimmed, not skipped as boot", {0xF0000}, 0, 0, {{0xF0000, 0xE000}}},
        {"test met: skipped", {0xF0000}, 0xE000, 0, {{0xF0000, 0}}},
        {"ordinary block trimmed", {0xE0000}, 0, 0, {{0xE0000, 0xE000}, {0xF0000, 0}}},
        {"/pN processes it whole", {0xE0000}, 0, 1, {{0xF0000, 0}}},
        {"/pN leaves a listed boot block to the boot group", {0xF0000}, 0, 1, {{0xF0000, 0}}},
        {"entry 0 gives the length", {0xF8000, 0xC0000}, 0, 0, {{0xC0000, 0x8000}, {0xF0000, 0}}},
        {"a trim past the span never reaches beyond the block", {0xE0000}, 0, 0, {{0xF0000, 0}}, 0x12000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.partialBlocks = c.partialBlocks;
        board.partialTrim = c.trim;
        board.partialCheck = c.partialCheck;
        Start(board);
        optPN = c.optPN;
        ASSERT_EQ(MainGroup().kind, "returned") << Console();
        std::map<uint32_t, uint32_t> erased = Erased();
        // Walks the whole part, boot block included, so each case also proves that the blocks it
        // does not list were treated normally.
        for (uint32_t a = kBase; a < 0x100000; a += 0x10000) {
            uint32_t length = c.lengths.count(a) ? c.lengths.at(a) : 0x10000;
            // The count test comes first because indexing the map would insert a missing block,
            // and 0 has to stand for one that was never erased.
            EXPECT_EQ(erased.count(a) ? erased[a] : 0, length) << std::hex << a;
            ExpectBlock(a, 0x10000, length);
        }
        EXPECT_EQ(reprogramCount, 0);
    }
}

// The region is given as offsets into the image, not flash addresses: 20000h + 80000h = A0000h,
// and the end, C0000h, is exclusive.
TEST_F(PassesTest, NcBlockRegionLimitsTheUpdate) {
    optNcbOnly = 1;
    ncbStart = 0x20000;  // image offsets: blocks A0000h and B0000h
    ncbSize = 0x20000;
    ASSERT_EQ(MainGroup().kind, "returned") << Console();
    EXPECT_EQ(Erased(), (std::map<uint32_t, uint32_t>{{0xA0000, 0x10000}, {0xB0000, 0x10000}}));
    ExpectBlock(0xC0000, 0x10000, 0);
}

// failures is how often the fault fires before it is used up, and code is an index into exitCodes,
// not the exit code itself.
struct RetryCase {
    const char* name;
    const char* fault;
    int32_t failures;
    uint8_t command;          // the command that fails
    const char* fatalLine;    // nullptr: the pass goes on
    ExitCode code;
};

TEST_F(PassesTest, EachBlockGetsSevenAttempts) {
    const RetryCase cases[] = {
        {"erase fails 6 times", "erase_fail", 6, vpc::kCmdErase, nullptr, NO_FLASH_ERROR},
        {"erase fails 7 times", "erase_fail", 7, vpc::kCmdErase,
         "\nERROR: Unable to erase block: 0x00090000\n\n", ERROR_ERASE_FLASH},
        {"write fails 6 times", "write_fail", 6, vpc::kCmdWrite, nullptr, NO_FLASH_ERROR},
        {"write fails 7 times", "write_fail", 7, vpc::kCmdWrite,
         "\nERROR: Unable to write block: 0x00090000\n\n", ERROR_WRITE_FLASH},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        // The fault sits on one block only, so the blocks before it pass normally and the one
        // after it shows whether the pass went on.
        board.faults = {{c.fault, 0x90000u, c.failures, 0, 0}};
        Start(board);
        ProgramEnd end = MainGroup();
        std::vector<uint32_t> at = Addresses(c.command);
        // Six failures are followed by a success, which makes 7 commands. Seven failures use up
        // the allowance, so the total is again 7 and there is no eighth attempt.
        EXPECT_EQ(std::count(at.begin(), at.end(), 0x90000u), std::min(c.failures + 1, 7));
        if (c.fatalLine) {
            EXPECT_EQ(end.kind, "exit");
            EXPECT_EQ(end.exitCode, exitCodes[c.code]);
            EXPECT_NE(Console().find(c.fatalLine), std::string::npos) << Console();
            // Nothing after the block that gave up.
            EXPECT_EQ(std::count(at.begin(), at.end(), 0xA0000u), 0);
        } else {
            EXPECT_EQ(end.kind, "returned") << Console();
            EXPECT_EQ(retryCount, 0);
            EXPECT_EQ(reprogramCount, 0);
            ExpectBlock(0x90000, 0x10000, 0x10000);
            ExpectBlock(0xA0000, 0x10000, 0x10000);
        }
    }
}

// A retry count carried over from one block to the next would reach 8 at the second failing block
// and end the program.
TEST_F(PassesTest, RetriesStartAfreshInEachPassAndBlock) {
    // Four failures in each of two blocks stay within the allowance of each.
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults = {{"erase_fail", 0x90000u, 4, 0, 0}, {"erase_fail", 0xA0000u, 4, 0, 0},
                    {"write_fail", 0xB0000u, 4, 0, 0}};
    Start(board);
    retryCount = 5;  // left over from elsewhere; the erase pass starts from 0
    ASSERT_EQ(MainGroup().kind, "returned") << Console();
    EXPECT_EQ(reprogramCount, 0);
    // Every write attempt refills the window first: 7 blocks + 4 retries, then
    // 8 fills for the verify.
    EXPECT_EQ(WindowFills(), 8u + 4u + 8u);
}

// A fault count of 1 is used up by its first hit, while -1 lasts for the whole test, which is why
// only the stuck cell does not heal.
struct MismatchCase {
    const char* name;
    vpc::FaultSpec fault;
    bool heals;  // the fault is used up, so the next run of the group succeeds
};

// A mismatch is not fatal here: the verify raises reprogramCount, leaves blockAddress at the start
// of the block and returns without its "done" line. Whatever the failing offset, such as 90C00h,
// the address reported is 90000h. A refused read is treated in the same way as differing data.
TEST_F(PassesTest, VerifyHandsAMismatchBackAtTheFirstDifferingBlock) {
    const MismatchCase cases[] = {
        {"cells that never program", {"stuck_bits", 0x90010u, -1, 0, 0x01}, false},
        {"write reports success and writes nothing", {"write_ignored", 0x90400u, 1, 0, 0}, true},
        {"write programs half a chunk", {"write_partial", 0x90800u, 1, 0, 0}, true},
        {"bits flipped on the way back", {"read_bit_flip", 0x90C00u, 1, 0, 0}, true},
        {"verify read refused", {"read_fail", 0x91000u, 1, 0, 0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.faults = {c.fault};
        Start(board);
        PatchImage(0x90010, 0x00);  // a 0 bit for the stuck cell to keep at 1
        ASSERT_EQ(MainGroup().kind, "returned") << Console();
        EXPECT_EQ(reprogramCount, 1);
        EXPECT_EQ(blockAddress, 0x90000u);
        EXPECT_EQ(Count("Block data does not match file: 0x00090000 , KOV utility will program again .\n"), 1u);
        EXPECT_EQ(Count(" Verifying flash ... done"), 0u);
        EXPECT_EQ(Count("ERROR"), 0u);
        // The verify went no further than the mismatching block.
        uint32_t lastRead = 0;
        // Only the verify pass reads flash, so the highest read address tells how far it got.
        for (uint32_t a : Addresses(vpc::kCmdRead)) lastRead = std::max(lastRead, a);
        EXPECT_LT(lastRead, 0xA0000u);

        // The driver runs the group again.
        pc().log().clear();
        ASSERT_EQ(MainGroup().kind, "returned") << Console();
        if (c.heals) {
            EXPECT_EQ(reprogramCount, 0);
            for (uint32_t a = kBase; a < 0xF0000; a += 0x10000) ExpectBlock(a, 0x10000, 0x10000);
        } else {
            // The count goes up with each failed run and only a clean verify clears it, so a
            // caller can limit the number of runs by it.
            EXPECT_EQ(reprogramCount, 2);
        }
    }
}

// The fault lies inside the block, at F3000h, yet the start of the block is what comes back in
// blockAddress.
TEST_F(PassesTest, BootVerifyMismatchIsHandedBackToo) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults = {{"write_ignored", 0xF3000u, 1, 0, 0}};
    Start(board);
    optBootBlock = 1;
    ASSERT_EQ(BootGroup().kind, "returned") << Console();
    EXPECT_EQ(reprogramCount, 1);
    EXPECT_EQ(blockAddress, 0xF0000u);
    EXPECT_EQ(Count("Block data does not match file: 0x000F0000 , KOV utility will program again .\n"), 1u);
    EXPECT_EQ(Count(" Verifying BootBlock ... done"), 0u);
    ASSERT_EQ(BootGroup().kind, "returned") << Console();
    EXPECT_EQ(reprogramCount, 0);
    ExpectBlock(0xF0000, 0x10000, 0x10000);
}

TEST_F(PassesTest, BootBlockTestsMatchTheTableTail) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.bootBlockCount = 3;
    board.partialBlocks = {0xA0000, 0xC0000};
    Start(board);
    // Three boot blocks are the last three of the table: D0000h, E0000h and F0000h. Both tests
    // match exact block starts, so F0001h belongs to neither although it lies inside a boot block.
    const struct {
        uint32_t address;
        uint16_t boot, partial;
    } cases[] = {{0x80000, 0, 0}, {0xA0000, 0, 1}, {0xC0000, 0, 1}, {0xD0000, 1, 0},
                 {0xF0000, 1, 0}, {0xF0001, 0, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsBootBlock(c.address), c.boot) << std::hex << c.address;
        EXPECT_EQ(IsPartialBlock(c.address), c.partial) << std::hex << c.address;
    }
    ncbStart = 0xFFFF0000u;
    ncbSize = 0x10000;  // the end wraps to 0: nothing is inside
    EXPECT_EQ(InNcbRegion(0xFFFF8000u), 0);
    // One byte less and the end is FFFFFFFFh without wrapping. The end is exclusive, so that last
    // address is still outside.
    ncbSize = 0xFFFF;
    EXPECT_EQ(InNcbRegion(0xFFFF8000u), 1);
    EXPECT_EQ(InNcbRegion(0xFFFFFFFFu), 0);
}

}  // namespace
