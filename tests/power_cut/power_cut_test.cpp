// An update cut off by a power loss after any firmware command, then run again
// from the flash that was left: the second run must end 00h only with the
// flash equal to the image, and it must recover the image. Every cut point
// from the first erase of a block that holds a version record to the last
// write, every 8th elsewhere, on the native engine; a sample on the cpu
// engine. (bench/power_cut_sweep.cpp runs every cut point and prints the table.)
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "tools/kovsim/power_sweep.h"
#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace {

struct SweepCase {
    const char* name;
    const char* boardFile;  // under boards/; "" for the built-in demo board
    int shard;              // the native cut points are split over shards that ctest runs side by side
};
constexpr int kShards = 4;

class Sweeps {
protected:
    // One sweep set-up (the image on a disk, the clean run) per board and process.
    static kovsim::PowerSweep& SweepFor(const std::string& boardFile) {
        static std::map<std::string, std::unique_ptr<kovsim::PowerSweep>> sweeps;
        auto& s = sweeps[boardFile];
        if (!s) {
            vpc::BoardProfile board = boardFile.empty()
                                          ? vpc::DemoBoard()
                                          : vpc::LoadBoardProfile(std::string(KOVDOS_SOURCE_DIR) + "/boards/" + boardFile);
            // Less extended memory than the board has: the image needs 1 MiB at
            // most, and each run sets up the machine's memory afresh.
            board.extendedKiB = 2048;
            board.e820.clear();
            const std::vector<uint8_t> image = vpc::BuildRom(vpc::RomPreset("demo-new", board));
            const std::string work = (std::filesystem::temp_directory_path() /
                                      ("kovdos-power-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(sweeps.size())))
                                         .string();
            s = std::make_unique<kovsim::PowerSweep>(board, image, "DEMO.ROM", std::vector<std::string>{"/q", "/iDEMO.ROM"},
                                                     work);
        }
        return *s;
    }

    static void Expect(const kovsim::CutPoint& c, const std::string& engine) {
        EXPECT_FALSE(c.falseSuccess()) << engine << ": cut after command " << c.cut << " (blocks " << c.blocks
                                       << "): the second run ended 00h over a flash that is not the image";
        EXPECT_TRUE(c.recovered()) << engine << ": cut after command " << c.cut << " (blocks " << c.blocks
                                   << "): the second run did not recover the image: " << kovsim::OutcomeText(c);
    }
};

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
