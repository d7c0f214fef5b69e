// The one-pass search for the two version-record markers: each marker keeps
// its own rule (after a mismatch its search goes on behind the mismatching
// byte), even where the two markers' partial matches part.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "image/marker_search.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

using Match = std::pair<uint16_t, uint32_t>;  // marker index, start

struct SearchCase {
    const char* name;
    std::string text;  // placed at offset `at` of a buffer of `size` bytes of '.'
    uint32_t at;
    uint32_t size;
    std::vector<Match> matches;
};

class MarkerSearch : public VirtualPcTest, public ::testing::WithParamInterface<SearchCase> {
protected:
    // Every match the scan reports over `bytes` in a conventional block.
    std::vector<Match> Scan(const std::vector<uint8_t>& bytes) {
        FarPtr block = MemAlloc(uint32_t(bytes.size()));
        EXPECT_NE(block, 0u);
        pc().memory().write(FarToLinear(block), bytes.data(), uint32_t(bytes.size()));
        MarkerPairScan scan;
        MarkerPairStart(&scan, "$BKINFO$", "$BOOTSI$");
        std::vector<Match> found;
        uint32_t at = 0;
        uint16_t which;
        while ((which = MarkerPairNext(&scan, block, uint32_t(bytes.size()), &at)) != MARKER_NONE)
            found.emplace_back(which, at);
        MemFree(block);
        return found;
    }
};

TEST_P(MarkerSearch, FindsWhatEachMarkersRuleFinds) {
    const SearchCase& c = GetParam();
    std::vector<uint8_t> bytes(c.size, '.');
    std::memcpy(&bytes[c.at], c.text.data(), c.text.size());
    EXPECT_EQ(Scan(bytes), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerSearch,
    ::testing::Values(
        SearchCase{"Block", "$BKINFO$", 5, 64, {{0, 5}}},
        SearchCase{"Boot", "$BOOTSI$", 0, 64, {{1, 0}}},
        // The second '$' ends the first one's partial match and is no start.
        SearchCase{"StrayFirstByte", "$$BKINFO$", 3, 64, {}},
        SearchCase{"TwoStrayFirstBytes", "$$$BKINFO$", 3, 64, {{0, 5}}},
        // "$BO" ends the block marker's match at 'O' but not the boot
        // marker's, which the next '$' ends: only the block marker starts there.
        SearchCase{"PartedAtTheThirdByte", "$BO$BKINFO$", 1, 64, {{0, 4}}},
        SearchCase{"BootMarkerAfterItsOwnFalseStart", "$BOO$BOOTSI$", 1, 64, {}},
        SearchCase{"BlockMarkerAfterTheBootMarkersFalseStart", "$BOO$BKINFO$", 1, 64, {{0, 5}}},
        SearchCase{"BothInPositionOrder", "$BKINFO$..$BOOTSI$.$BKINFO$", 9, 64, {{0, 9}, {1, 19}, {0, 28}}},
        // A match's last '$' starts the other marker's search, which the next
        // '$' then ends: a marker right behind the other one is not found.
        SearchCase{"BlockMarkerRightBehindBootMarker", "$BOOTSI$$BKINFO$", 0, 64, {{1, 0}}},
        SearchCase{"BootMarkerRightBehindBlockMarker", "$BKINFO$$BOOTSI$", 0, 64, {{0, 0}}},
        SearchCase{"MarkersBackToBack", "$BKINFO$BKINFO$", 0, 64, {{0, 0}}},
        // Runs of first bytes: every other one starts a match.
        SearchCase{"RunOfThree", "$$$$BOOTSI$", 7, 64, {}},
        SearchCase{"RunOfFour", "$$$$$BOOTSI$", 7, 64, {{1, 11}}},
        SearchCase{"AtTheEnd", "$BOOTSI$", 56, 64, {{1, 56}}},
        SearchCase{"CutByTheEnd", "$BOOTSI", 57, 64, {}},
        // Blocks larger than one segment: matches across and after 64 KiB.
        SearchCase{"AcrossSixtyFourKiB", "$BX$BKINFO$", 0xFFFB, 0x12000, {{0, 0xFFFE}}},
        SearchCase{"BeyondSixtyFourKiB", "$BOOTSI$", 0x11001, 0x12000, {{1, 0x11001}}},
        SearchCase{"FirstTwoBytesAcrossSixtyFourKiB", "$BKINFO$", 0xFFFF, 0x12000, {{0, 0xFFFF}}},
        SearchCase{"RunAcrossSixtyFourKiB", "$$$BOOTSI$", 0xFFFE, 0x12000, {{1, 0x10000}}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// A caller that reads a record behind a match moves that marker's search past
// it; the other marker's search is not moved.
TEST_F(MarkerSearch, CallerMovesOneMarkersSearchPastItsRecord) {
    std::vector<uint8_t> bytes(64, '.');
    const std::string text = "$BOOTSI$.$BKINFO$.$BOOTSI$.$BOOTSI$";
    std::memcpy(&bytes[0], text.data(), text.size());
    FarPtr block = MemAlloc(64);
    pc().memory().write(FarToLinear(block), bytes.data(), 64);
    MarkerPairScan scan;
    MarkerPairStart(&scan, "$BKINFO$", "$BOOTSI$");
    std::vector<Match> found;
    uint32_t at = 0;
    uint16_t which;
    while ((which = MarkerPairNext(&scan, block, 64, &at)) != MARKER_NONE) {
        found.emplace_back(which, at);
        if (which == 1 && at == 0) scan.resume[1] = 20;  // a boot record of 20 bytes
    }
    EXPECT_EQ(found, (std::vector<Match>{{1, 0}, {0, 9}, {1, 27}}));
}

}  // namespace
