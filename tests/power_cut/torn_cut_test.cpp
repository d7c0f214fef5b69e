// An update cut off by a power loss inside an erase or a write (a torn
// command: vpc/faults.h), then run again from the flash that was left, weak
// cells and all. "prefix" and "random" leave bytes that read back the same
// every time: the second run must recover the image. "weak" leaves one bit
// that reads 0 or 1 at random; a second run that ends 00h over it is a false
// success, seen when some read of that run returned bytes that are not the
// image's, unseen when every read returned the image's bytes, which only a cut
// in the update's last write can leave. Native: every erase and write of the
// records window; outside it every erase, the first and the last write into
// each block (a last KiB cut "weak" leaves its block reading whole) and every
// 8th write. The cpu engine: a sample, which must leave the same flash and
// give the same second run as the native engine.
// (build/bench/kovdos_power_sweep --torn MODE sweeps every erase and write.)
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/power_cut/sweeps.h"
#include "tools/kovsim/power_sweep.h"

namespace {

using power_cut::Sweeps;

struct TornCase {
    std::string name;
    const char* boardFile;  // under boards/; "" for the built-in demo board
    const char* torn;
    int shard, shards;      // the native cut points are split over shards that ctest runs side by side
};

void PrintTo(const TornCase& c, std::ostream* os) { *os << c.name; }

std::vector<TornCase> TornCases() {
    const struct {
        const char* name;
        const char* boardFile;
        int shards;
    } boards[] = {{"demo", "", 1}, {"small_blocks_1m", "small-blocks-1m.toml", 3}};
    std::vector<TornCase> out;
    for (const auto& b : boards)
        for (const char* torn : {"prefix", "random", "weak"})
            for (int shard = 0; shard < b.shards; ++shard) {
                std::string name = std::string(b.name) + "_" + torn;
                if (b.shards > 1) name += "_shard" + std::to_string(shard);
                out.push_back({name, b.boardFile, torn, shard, b.shards});
            }
    return out;
}

class TornCut : public Sweeps, public ::testing::TestWithParam<TornCase> {
protected:
    // The native cut points (see the top of the file).
    static std::vector<uint32_t> CutPoints(const kovsim::PowerSweep& sweep) {
        const kovsim::IsolatedRun& clean = sweep.clean();
        std::set<uint32_t> out(clean.erases.begin(), clean.erases.end());
        for (uint32_t k : sweep.changingCommands())
            if (k >= sweep.windowFirst() && k <= sweep.windowLast()) out.insert(k);
        const std::vector<vpc::BlockSpec>& blocks = sweep.blocks();
        for (const vpc::BlockSpec& b : blocks) {
            uint32_t first = 0, last = 0;
            for (size_t i = 0; i < clean.writes.size(); ++i)
                if (clean.writeAddress[i] >= b.address && clean.writeAddress[i] - b.address < b.size) {
                    if (!first) first = clean.writes[i];
                    last = clean.writes[i];
                }
            if (first) out.insert({first, last});
        }
        for (size_t i = 0; i < clean.writes.size(); i += 8) out.insert(clean.writes[i]);
        return {out.begin(), out.end()};
    }

    static std::string Where(const kovsim::CutPoint& c, const std::string& engine) {
        return engine + ": cut inside command " + std::to_string(c.cut) + " (" + c.command +
               (c.lastWrite ? ", the update's last write" : "") + "; blocks " + c.blocks + "): ";
    }
};

TEST_P(TornCut, SecondRunRecoversOrCouldNotHaveSeenTheCut) {
    const TornCase& p = GetParam();
    kovsim::PowerSweep& sweep = SweepFor(p.boardFile);
    ASSERT_EQ(sweep.clean().exitCode, 0);
    ASSERT_LT(sweep.windowFirst(), sweep.windowLast()) << "no block of the image holds a version record";
    const std::vector<uint32_t> cuts = CutPoints(sweep);
    for (size_t i = static_cast<size_t>(p.shard); i < cuts.size(); i += static_cast<size_t>(p.shards)) {
        const kovsim::CutPoint c = sweep.run(cuts[i], "native", p.torn);
        const std::string where = Where(c, "native");
        // Only a cut in the update's last write can leave a flash that every
        // read of the second run finds whole (a weak bit that reads right);
        // every other cut must be seen and recovered.
        if (c.seenFalseSuccess())
            ADD_FAILURE() << where << kovsim::OutcomeText(c) << "\n(a false success the program could have seen)";
        else if (c.unseenFalseSuccess())
            EXPECT_TRUE(c.lastWrite) << where << "every read returned the image's bytes, yet the cut was not in the "
                                                 "last write";
        else
            EXPECT_TRUE(c.recovered()) << where << kovsim::OutcomeText(c);
        if (std::string(p.torn) != "weak") EXPECT_EQ(c.weakAfterCut, 0u) << where;
    }
}

// The cpu engine on a sample: the first erase, the first block's last write,
// the window's first erase and its middle, the last write. KOVDOS.EXE must
// leave the same flash and weak cells as the native engine, and its second
// run must end alike.
class TornCutOnCpu : public TornCut {};

TEST_P(TornCutOnCpu, MeetsTheSameTornFlashAsNative) {
    const TornCase& p = GetParam();
    kovsim::PowerSweep& sweep = SweepFor(p.boardFile);
    const kovsim::IsolatedRun& clean = sweep.clean();
    ASSERT_FALSE(clean.erases.empty());
    uint32_t firstBlockSize = 0, firstBlockLast = 0;
    for (const vpc::BlockSpec& b : sweep.blocks())
        if (b.address == clean.eraseAddress.front()) firstBlockSize = b.size;
    for (size_t i = 0; i < clean.writes.size(); ++i)
        if (clean.writeAddress[i] - clean.eraseAddress.front() < firstBlockSize) firstBlockLast = clean.writes[i];
    const std::vector<uint32_t> changing = sweep.changingCommands();
    uint32_t middle = 0;
    for (uint32_t k : changing)
        if (k >= (sweep.windowFirst() + sweep.windowLast()) / 2 && !middle) middle = k;
    for (uint32_t k : {clean.erases.front(), firstBlockLast, sweep.windowFirst(), middle, clean.lastWrite}) {
        const kovsim::IsolatedRun native = sweep.cutRun(k, "native", p.torn), cpu = sweep.cutRun(k, "cpu", p.torn);
        ASSERT_EQ(cpu.ending, vpc::Stop::PowerLoss) << "cpu: cut inside command " << k;
        EXPECT_TRUE(cpu.flash == native.flash) << "cut inside command " << k << ": the engines left other flash";
        EXPECT_EQ(cpu.weak, native.weak) << "cut inside command " << k;
        const kovsim::CutPoint a = sweep.runAgainOver(native.flash, "native", native.weak);
        const kovsim::CutPoint b = sweep.runAgainOver(cpu.flash, "cpu", cpu.weak);
        EXPECT_EQ(kovsim::OutcomeText(b), kovsim::OutcomeText(a)) << "second run after a cut inside command " << k;
        EXPECT_EQ(b.second.readsDiffering, a.second.readsDiffering) << "cut inside command " << k;
        EXPECT_EQ(b.second.commands, a.second.commands) << "cut inside command " << k;
        EXPECT_EQ(b.second.weak, a.second.weak) << "cut inside command " << k;
    }
}

// One per board and mode.
std::vector<TornCase> CpuCases() {
    std::vector<TornCase> out;
    for (TornCase c : TornCases())
        if (c.shard == 0) {
            c.name = c.name.substr(0, c.name.find("_shard"));
            out.push_back(c);
        }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Modes, TornCut, ::testing::ValuesIn(TornCases()),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Modes, TornCutOnCpu, ::testing::ValuesIn(CpuCases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
