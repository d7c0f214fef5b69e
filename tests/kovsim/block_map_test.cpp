// The block map: states that stay apart in grey print, text that can be
// read on every fill, and the block where the run stopped drawn as the
// failure.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "tools/kovsim/block_map.h"

namespace {

using kovsim::BlockState;

// Relative luminance of "#rrggbb" (sRGB), and its lightness L* (0-100).
double luminance(const std::string& hex) {
    auto channel = [&hex](int at) {
        const double c = std::strtol(hex.substr(static_cast<size_t>(at), 2).c_str(), nullptr, 16) / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5);
}
double lightness(const std::string& hex) {
    const double y = luminance(hex);
    return y > 0.008856 ? 116 * std::cbrt(y) - 16 : 903.3 * y;
}
double contrast(const std::string& a, const std::string& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

const BlockState kStates[] = {BlockState::Skipped,  BlockState::NotReached, BlockState::Erased, BlockState::Written,
                              BlockState::Verified, BlockState::Unchanged,  BlockState::Failed};

// In grey print two states differ by their lightness or by their texture.
TEST(BlockMap, StatesStayApartInGreyPrintAndTheirTextCanBeRead) {
    for (BlockState a : kStates) {
        const kovsim::MapLook la = kovsim::MapLookOf(a);
        EXPECT_GE(contrast(la.fill, la.ink), 4.5) << kovsim::BlockStateName(a);
        for (BlockState b : kStates) {
            if (a >= b) continue;
            const kovsim::MapLook lb = kovsim::MapLookOf(b);
            const bool texture = std::string(la.pattern) != lb.pattern;
            EXPECT_TRUE(texture || std::abs(lightness(la.fill) - lightness(lb.fill)) >= 25)
                << kovsim::BlockStateName(a) << " and " << kovsim::BlockStateName(b);
        }
    }
}

kovsim::BlockFate fate(uint32_t address, BlockState state, const std::string& note = "") {
    kovsim::BlockFate f;
    f.address = address;
    f.size = 0x10000;
    f.state = state;
    f.note = note;
    return f;
}

// A power cut leaves its block "written, not verified": on the map it is the
// failure all the same, named as the place where the run stopped.
TEST(BlockMap, TheBlockWhereTheRunStoppedIsDrawnAsTheFailure) {
    kovsim::RunSummary s;
    s.blocks = {fate(0x80000, BlockState::Written, "15 of 64 KiB written"), fate(0x90000, BlockState::Erased)};
    s.blocks[0].stoppedHere = true;
    s.stoppedAt = 0;
    s.stopCause = "power lost";
    s.update = true;
    s.imageName = "NEW.ROM";
    kovsim::MapCaption caption;
    caption.boardName = "demo";
    caption.arguments = "/iNEW.ROM";
    caption.ending = "power lost after firmware command 700 (status 193)";
    const std::string svg = kovsim::BlockMapSvg(caption, s);
    const std::string failed = kovsim::MapLookOf(BlockState::Failed).fill;
    const std::string erased = kovsim::MapLookOf(BlockState::Erased).fill;
    const size_t cut = svg.find("<title>00080000h"), next = svg.find("<title>00090000h");
    ASSERT_NE(cut, std::string::npos);
    ASSERT_NE(next, std::string::npos);
    const std::string cutCell = svg.substr(cut, next - cut), nextCell = svg.substr(next);
    EXPECT_NE(cutCell.find("fill=\"" + failed + "\""), std::string::npos) << cutCell;
    EXPECT_NE(cutCell.find(">STOPPED HERE: power lost</text>"), std::string::npos) << cutCell;
    EXPECT_NE(cutCell.find(">written, not verified (15</text>"), std::string::npos) << "its own state stays";
    EXPECT_NE(nextCell.find("fill=\"" + erased + "\""), std::string::npos);
    EXPECT_EQ(nextCell.find("STOPPED HERE"), std::string::npos);
    EXPECT_NE(svg.find(">UPDATE FAILED: power lost after firmware command 700 (status 193)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">stopped:   in block 00080000h (power lost): written, not verified (15 of 64 KiB "
                       "written)</text>"),
              std::string::npos)
        << svg;
}

}  // namespace
