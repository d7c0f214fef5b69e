// An update cut off by a power loss after any firmware command, then run again
// from the flash that was left: the second run must end 00h only with the
// flash equal to the image, and it must recover the image. Every cut point
// from the first erase of a block that holds a version record to the last
// write, every 8th elsewhere, on the native engine; a sample on the cpu
// engine. (bench/power_cut_sweep.cpp runs every cut point and prints the table.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "tests/power_cut/sweeps.h"
#include "tools/kovsim/power_sweep.h"
#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace {

using power_cut::Sweeps;

struct SweepCase {
    const char* name;
    const char* boardFile;  // under boards/; "" for the built-in demo board
    int shard;              // the native cut points are split over shards that ctest runs side by side
};
constexpr int kShards = 4;

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name << " shard " << c.shard; }

void Expect(const kovsim::CutPoint& c, const std::string& engine) {
    EXPECT_FALSE(c.falseSuccess()) << engine << ": cut after command " << c.cut << " (blocks " << c.blocks
                                   << "): the second run ended 00h over a flash that is not the image";
    EXPECT_TRUE(c.recovered()) << engine << ": cut after command " << c.cut << " (blocks " << c.blocks
                               << "): the second run did not recover the image: " << kovsim::OutcomeText(c);
}

class PowerCut : public Sweeps, public ::testing::TestWithParam<SweepCase> {};
class PowerCutOnce : public Sweeps, public ::testing::TestWithParam<SweepCase> {};

TEST_P(PowerCut, EverySecondRunRecoversTheImage) {
    const SweepCase& p = GetParam();
    kovsim::PowerSweep& sweep = SweepFor(p.boardFile);
    ASSERT_EQ(sweep.clean().ending, vpc::Stop::Exit);
    ASSERT_EQ(sweep.clean().exitCode, 0);
    ASSERT_LT(sweep.windowFirst(), sweep.windowLast()) << "no block of the image holds a version record";
    std::vector<uint32_t> cuts;
    for (uint32_t k = 1; k <= sweep.clean().commands; ++k)
        if ((k >= sweep.windowFirst() && k <= sweep.windowLast()) || k % 8 == 0) cuts.push_back(k);
    for (size_t i = static_cast<size_t>(p.shard); i < cuts.size(); i += kShards) Expect(sweep.run(cuts[i]), "native");
}

// The same on KOVDOS.EXE itself: the erase of the records' block, the middle
// of the window, the last write, and points before the window.
TEST_P(PowerCutOnce, SampleOnTheCpuEngine) {
    const SweepCase& p = GetParam();
    kovsim::PowerSweep& sweep = SweepFor(p.boardFile);
    const uint32_t first = sweep.windowFirst(), last = sweep.windowLast();
    for (uint32_t k : {first / 3, first - 1, first, first + 1, (first + last) / 2, last - 1, last})
        Expect(sweep.run(k, "cpu"), "cpu");
}

// The update run twice: the second finds every block as the image has it and
// sends no erase or write.
TEST_P(PowerCutOnce, RepeatedUpdateTouchesNothing) {
    const SweepCase& p = GetParam();
    kovsim::PowerSweep& sweep = SweepFor(p.boardFile);
    for (const std::string engine : {"native", "cpu"}) {
        const kovsim::CutPoint c = sweep.runAgainOver(sweep.clean().flash, engine);
        EXPECT_TRUE(c.recovered()) << engine << ": " << kovsim::OutcomeText(c);
        EXPECT_TRUE(c.second.erases.empty()) << engine << ": " << c.second.erases.size() << " erase commands";
        EXPECT_EQ(c.second.lastWrite, 0u) << engine << ": a write command was sent";
    }
}

// The version records' KiBs of a main block, written last on the small-blocks
// board (records in its block F0000h), with the power lost after every command
// from the boot group's last erase on, where those writes begin (every 9th
// point in a long stretch): the second run finds the image's records over a
// records' block that is not complete yet and must program it all the same.
struct RecordsTailCase {
    const char* name;
    uint32_t blockInfoOffset;  // image offsets; 0: the builder's (both records in KiB F0000h)
    uint32_t bootInfoOffset;
    std::vector<vpc::FaultSpec> faults;  // the board's, in both runs
    bool recovers;                       // false: the fault stays, the second run ends 45h
};

void PrintTo(const RecordsTailCase& c, std::ostream* os) { *os << c.name; }

class RecordsWrittenLast : public Sweeps, public ::testing::TestWithParam<RecordsTailCase> {};

TEST_P(RecordsWrittenLast, NoCutLeavesThemOverAnUnfinishedBlock) {
    const RecordsTailCase& p = GetParam();
    vpc::BoardProfile board = vpc::LoadBoardProfile(std::string(KOVDOS_SOURCE_DIR) + "/boards/small-blocks-1m.toml");
    board.extendedKiB = 2048;
    board.e820.clear();
    board.faults = p.faults;
    vpc::RomSettings settings = vpc::RomPreset("demo-new", board);
    if (p.blockInfoOffset) settings.blockInfoOffset = p.blockInfoOffset;
    if (p.bootInfoOffset) settings.bootInfoOffset = p.bootInfoOffset;
    const std::string work = (std::filesystem::temp_directory_path() /
                              ("kovdos-records-" + std::to_string(::getpid()) + "-" + p.name))
                                 .string();
    kovsim::PowerSweep sweep(board, vpc::BuildRom(settings), "DEMO.ROM", {"/q", "/iDEMO.ROM"}, work);
    const kovsim::IsolatedRun& clean = sweep.clean();
    uint32_t start = 0;
    for (size_t i = 0; i < clean.erases.size(); ++i)
        if (clean.eraseAddress[i] >= 0xFE000) start = clean.erases[i];
    ASSERT_GT(start, 0u) << "the boot group did not run";
    for (uint32_t k = start; k <= clean.commands; ++k) {
        if (k > start + 16 && k + 16 < clean.commands && k % 9 != 0) continue;
        const kovsim::CutPoint c = sweep.run(k);
        EXPECT_FALSE(c.falseSuccess()) << "cut after command " << k << " (blocks " << c.blocks
                                       << "): the second run ended 00h over a flash that is not the image";
        if (p.recovers)
            EXPECT_TRUE(c.recovered()) << "cut after command " << k << ": " << kovsim::OutcomeText(c);
    }
    std::filesystem::remove_all(work);
}

vpc::FaultSpec Fault(const char* kind, uint32_t address, int32_t count, uint32_t value) {
    vpc::FaultSpec f;
    f.kind = kind;
    f.address = address;
    f.count = count;
    f.value = value;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RecordsWrittenLast,
    ::testing::Values(RecordsTailCase{"two_kibs", 0, 0xF0500, {}, true},
                      RecordsTailCase{"record_across_two_kibs", 0xF03D0, 0xF0800, {}, true},
                      RecordsTailCase{"first_kib_written_in_part", 0, 0xF0500,
                                      {Fault("write_partial", 0xF0000, 1, 16)}, true},
                      RecordsTailCase{"kib_that_never_verifies", 0, 0, {Fault("stuck_bits", 0xF0010, -1, 0xFF)}, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A flash that holds, in a block the update finds as the image has it, a copy
// of the image's block-information record, earlier in table order than the
// flash's own record (the copy that counts): once the update erases the block
// of that record, the copy would count, and claim the image's versions over
// the blocks the erase pass has just cleared. The copy's block is programmed
// too, in its turn, which comes first. Cuts at every point of the erase pass.
TEST(RecordCopies, ACopyInPlaceNeverCountsOverClearedBlocks) {
    vpc::BoardProfile board = vpc::LoadBoardProfile(std::string(KOVDOS_SOURCE_DIR) + "/boards/small-blocks-1m.toml");
    board.extendedKiB = 2048;
    board.e820.clear();
    vpc::RomLayout layout;
    std::vector<uint8_t> image = vpc::BuildRom(vpc::RomPreset("demo-new", board), &layout);
    const uint32_t copyBlock = 0xE0000;
    std::copy(image.begin() + layout.blockInfo, image.begin() + layout.blockInfo + 110, image.begin() + copyBlock + 0x100);
    std::vector<uint8_t> flash = vpc::BuildRomPreset("demo-old", board);
    std::copy(image.begin() + copyBlock, image.begin() + copyBlock + 0x10000, flash.begin() + copyBlock);
    const std::string work =
        (std::filesystem::temp_directory_path() / ("kovdos-copies-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(work);
    board.flashFile = work + "/old.bin";
    std::ofstream(board.flashFile, std::ios::binary)
        .write(reinterpret_cast<const char*>(flash.data()), static_cast<std::streamsize>(flash.size()));
    {
        kovsim::PowerSweep sweep(board, image, "DEMO.ROM", {"/q", "/iDEMO.ROM"}, work + "/sweep");
        ASSERT_FALSE(sweep.clean().erases.empty());
        const uint32_t first = sweep.clean().erases.front();
        for (uint32_t k = first; k <= sweep.clean().commands; k += k < first + 30 ? 1 : 50) {
            const kovsim::CutPoint c = sweep.run(k);
            EXPECT_FALSE(c.falseSuccess()) << "cut after command " << k << " (blocks " << c.blocks
                                           << "): the second run ended 00h over a flash that is not the image";
            EXPECT_TRUE(c.recovered()) << "cut after command " << k << ": " << kovsim::OutcomeText(c);
        }
    }
    std::filesystem::remove_all(work);
}

std::vector<SweepCase> Cases() {
    std::vector<SweepCase> out;
    for (int s = 0; s < kShards; ++s) {
        out.push_back({"demo", "", s});
        out.push_back({"small_blocks_1m", "small-blocks-1m.toml", s});
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Boards, PowerCut, ::testing::ValuesIn(Cases()), [](const auto& info) {
    return std::string(info.param.name) + "_shard" + std::to_string(info.param.shard);
});
INSTANTIATE_TEST_SUITE_P(Boards, PowerCutOnce,
                         ::testing::Values(SweepCase{"demo", "", 0},
                                           SweepCase{"small_blocks_1m", "small-blocks-1m.toml", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
