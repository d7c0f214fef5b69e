// The main-BIOS module checksums over an image in extended memory.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image_fixture.h"

using imagetest::CONTINUED;
using imagetest::EXCLUDED;
using imagetest::Module;
using imagetest::Put16;
using imagetest::Put32;
using imagetest::RomImage;

namespace {

// Builds ROM images whose module sums are right, damages chosen bytes or links, and checks whether
// VerifyMainChecksum answers 1 or 0. A case's function makes the image in host memory; Load then
// copies it into the virtual PC's extended memory and sets imageHandle and romFileSize. The check
// takes no arguments, so Load has to come first. Damage has to follow Chain, which rebalances the
// sums and would hide it. SumDwords is tested directly on host arrays.
constexpr uint32_t K64 = 0x10000;

// `name` becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores. `build` may replace the image outright, but the result must still be `size` bytes
// long.
struct ChecksumCase {
    const char* name;
    uint32_t size;
    std::function<void(RomImage&)> build;
    uint16_t expected;
};

// Signature at 0x100 of a 128 KiB image, modules from 0x1000 on unless a case
// says otherwise.
RomImage Standard(uint32_t size, const std::vector<Module>& modules, uint32_t signatureAt = 0x100) {
    RomImage img(size);
    // The signature goes in first so that Chain balances final bytes, even if the record lay
    // inside a module. `modules` must not be empty, because front() is read here.
    img.Signature(signatureAt, modules.front().at);
    img.Chain(modules);
    return img;
}

// The body of 0x33 bytes makes header plus body 71 bytes, which rounds up to 18 dwords or 72
// bytes; the byte at 0x1247 is summed and the one at 0x1248 is not.
const std::vector<Module> kOrdinary = {{0x1000, 0x100}, {0x1200, 0x33}, {0x1300, 0x1F0}};
// The links run 0x1000, 0x2000, 0x1800, so a group must be followed by its links and not by
// address. Chain writes 0x40 + 0x81 + 0x64 = 0x125 into the last header's size field.
const std::vector<Module> kGroup = {{0x1000, 0x40, CONTINUED}, {0x2000, 0x81, CONTINUED}, {0x1800, 0x64}};

std::vector<ChecksumCase> Cases() {
    return {
        {"OrdinaryChain", 0x20000, [](RomImage& i) { i = Standard(0x20000, kOrdinary); }, 1},
        {"OrdinaryBadBody", 0x20000, [](RomImage& i) { i = Standard(0x20000, kOrdinary); i.bytes[0x1220] ^= 1; }, 0},
        {"OrdinaryBadHeaderByte", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, kOrdinary); i.bytes[0x1300 + 13] ^= 4; }, 0},
        // A body of 0x33 bytes: its last word takes one byte after the body.
        {"OddLengthTakesTheNextByte", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, kOrdinary); i.bytes[0x1200 + 20 + 0x33] ^= 1; }, 0},
        {"OddLengthIgnoresTheByteAfterThat", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, kOrdinary); i.bytes[0x1200 + 20 + 0x34] ^= 1; }, 1},
        {"ExcludedBadSumIsIgnored", 0x20000,
         [](RomImage& i) {
             i = Standard(0x20000, {{0x1000, 0x10}, {0x1100, 0x50, EXCLUDED}, {0x1200, 0x20}});
             i.bytes[0x1120] ^= 0xFF;
         }, 1},
        {"Group", 0x20000, [](RomImage& i) { i = Standard(0x20000, kGroup); }, 1},
        {"GroupBadMiddleBody", 0x20000, [](RomImage& i) { i = Standard(0x20000, kGroup); i.bytes[0x2020] ^= 1; }, 0},
        {"GroupBadLastHeader", 0x20000, [](RomImage& i) { i = Standard(0x20000, kGroup); i.bytes[0x1800 + 12] ^= 1; }, 0},
        // The headers of a group's other modules are not summed.
        {"GroupFirstHeaderNotSummed", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, kGroup); i.bytes[0x1000 + 12] ^= 1; }, 1},
        // Bit 40h means nothing on a module with 20h, nor on a group's last.
        {"GroupIgnoresExcludedBits", 0x20000,
         [](RomImage& i) {
             // Honouring 40h on this group would skip the damaged body and give 1, so the expected
             // 0 shows that it is still summed.
             i = Standard(0x20000, {{0x1000, 0x40, CONTINUED | EXCLUDED}, {0x1800, 0x64, EXCLUDED}});
             i.bytes[0x1030] ^= 1;
         }, 0},
        {"TwoGroupsInARow", 0x20000,
         [](RomImage& i) {
             // The last headers hold 0x84 and 0x60. The size total has to restart between the
             // groups: 0x60 - (0x30 + 0x10) gives the final body's 0x20.
             i = Standard(0x20000, {{0x1000, 0x40, CONTINUED}, {0x1100, 0x44}, {0x1200, 0x30, CONTINUED},
                                    {0x1300, 0x10, CONTINUED}, {0x1400, 0x20}});
         }, 1},
        {"SecondGroupBad", 0x20000,
         [](RomImage& i) {
             i = Standard(0x20000, {{0x1000, 0x40, CONTINUED}, {0x1100, 0x44}, {0x1200, 0x30, CONTINUED},
                                    {0x1300, 0x10, CONTINUED}, {0x1400, 0x20}});
             i.bytes[0x1320] ^= 1;
         }, 0},
        {"GroupAfterExcludedAndOrdinaryAfterGroup", 0x20000,
         [](RomImage& i) {
             i = Standard(0x20000, {{0x1000, 0x10, EXCLUDED}, {0x1100, 0x40, CONTINUED}, {0x1200, 0x44},
                                    {0x1300, 0x18}});
         }, 1},
        // One module across three 64 KiB windows.
        {"ModuleAcrossWindows", 0x40000, [](RomImage& i) { i = Standard(0x40000, {{0x2000, 0x2A001}}); }, 1},
        {"ModuleAcrossWindowsBadInThirdWindow", 0x40000,
         [](RomImage& i) { i = Standard(0x40000, {{0x2000, 0x2A001}}); i.bytes[0x2000 + 0x25000] ^= 0x80; }, 0},
        // The header's link words lie in the next window.
        {"SignatureInAWindowsLastSearchedBytes", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, kOrdinary, 0xFFF7); }, 1},
        {"SignatureStartingPastTheSearchedBytes", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, kOrdinary, 0xFFF8); }, 0},
        {"SignatureInAPartialLastWindow", 0x28000,
         [](RomImage& i) { i = Standard(0x28000, kOrdinary, 0x21000); }, 0},
        {"ImageSmallerThanAWindow", 0xF000, [](RomImage& i) { i = Standard(0xF000, kOrdinary); }, 0},
        {"OnlyTheFirstSignatureCounts", 0x20000,
         [](RomImage& i) {
             i = Standard(0x20000, kOrdinary, 0x800);
             i.Signature(0x100, 0x3000);  // an earlier copy that leads to a bad module
             // Balances the second chain before the damage below. The chain behind 0x800 stays
             // good, so a search that took the later signature would return 1.
             i.Chain({{0x3000, 0x10}});
             i.bytes[0x3018] ^= 1;
         }, 0},
        // The module in the image's last bytes (its header within 64 KiB + 8
        // of the end).
        {"ModuleAtTheEndOfTheImage", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, {{0x1000, 0x10}, {0x1FF00, 0xEC}}); }, 1},
        {"OddModuleEndingAtTheImageEnd", 0x20000,
         [](RomImage& i) { i = Standard(0x20000, {{0x1000, 0x10}, {0x1FF01, 0xEB}}); }, 1},
        // 512 KiB: linear 80000h is image offset 0; 1 MiB: offsets are linear.
        {"HalfMegabyteImage", 0x80000,
         [](RomImage& i) { i = Standard(0x80000, {{0x10, 0x20}, {0x7F000, 0x100}}, 0x40000); }, 1},
        {"OneMegabyteImage", 0x100000,
         [](RomImage& i) { i = Standard(0x100000, {{0xF0000, 0x100}, {0x8, 0x20}}, 0xE0000); }, 1},
    };
}

// ImageOnPc is already a ::testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would add a second Test base.
class Checksum : public imagetest::ImageOnPc, public ::testing::WithParamInterface<ChecksumCase> {};

TEST_P(Checksum, Table) {
    RomImage img(GetParam().size);
    GetParam().build(img);
    ASSERT_EQ(img.bytes.size(), GetParam().size);
    Load(img.bytes);
    EXPECT_EQ(VerifyMainChecksum(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Images, Checksum, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The link words for a 512 KiB image are those the firmware itself uses.
TEST(ChecksumMapping, LinksOfAHalfMegabyteImage) {
    RomImage img(0x80000);
    // LinkTo needs only the image's size: 0 + 8 + 0x100000 - 0x80000 = 0x80008, split into
    // 8000h:8. A link names the byte 8 past the header's start.
    auto [s, o] = img.LinkTo(0);
    EXPECT_EQ(s * 16 + o, 0x80008);
    RomImage full(0x100000);
    auto [s2, o2] = full.LinkTo(0xF0000);
    EXPECT_EQ(s2 * 16 + o2, 0xF0008);
}

// Malformed chains: every one is bad, and every read stays in the image.
struct MalformedCase {
    const char* name;
    std::function<void(RomImage&)> spoil;
};

class Malformed : public imagetest::ImageOnPc, public ::testing::WithParamInterface<MalformedCase> {};

const std::vector<Module> kMalformedBase = {{0x1000, 0x40}, {0x1100, 0x40, CONTINUED}, {0x1200, 0x80}};

TEST_P(Malformed, IsBad) {
    RomImage img = Standard(0x20000, kMalformedBase);
    Load(img.bytes);
    ASSERT_EQ(VerifyMainChecksum(), 1) << "the chain before it is spoiled";
    GetParam().spoil(img);
    Load(img.bytes);
    EXPECT_EQ(VerifyMainChecksum(), 0);
    // A result of 0 is not enough: the virtual PC must not have recorded a stop on the way.
    EXPECT_EQ(pc_->stop().kind, vpc::Stop::None);
}

// Several numbers sit close to a limit. BodyPastTheEnd: 0x1000 + 0x1F000 is exactly the image's
// end, and the header's 20 bytes push it over. HugeBody: 0xFFFFFFF0 + 20 wraps to 4 in 32 bits, so
// an unguarded addition would look small. LinkPastTheEnd: FFFE:FFF0 is linear 10FFD0h. In the last
// case 0x3F - 0x40 would make the final body's size negative.
INSTANTIATE_TEST_SUITE_P(
    Chains, Malformed,
    ::testing::Values(
        // Segment 0: before the image (which starts at linear E0000h).
        MalformedCase{"HeaderLinkBeforeTheImage", [](RomImage& i) { Put16(i.bytes, 0x100 + 20, 0); }},
        MalformedCase{"LinkBeforeTheImage", [](RomImage& i) { Put16(i.bytes, 0x1000 + 10, 0x1000); }},
        MalformedCase{"LinkPastTheEnd",
                      [](RomImage& i) { Put16(i.bytes, 0x1000 + 8, 0xFFF0); Put16(i.bytes, 0x1000 + 10, 0xFFFE); }},
        MalformedCase{"HeaderCutByTheEnd", [](RomImage& i) { i.SetLink(0x1000 + 8, 0x20000 - 10); }},
        MalformedCase{"BodyPastTheEnd", [](RomImage& i) { Put32(i.bytes, 0x1000, 0x1F000); }},
        MalformedCase{"HugeBody", [](RomImage& i) { Put32(i.bytes, 0x1000, 0xFFFFFFF0u); }},
        MalformedCase{"ExcludedBodyPastTheEnd",
                      [](RomImage& i) { i.bytes[0x1000 + 15] = EXCLUDED; Put32(i.bytes, 0x1000, 0x40000); }},
        MalformedCase{"CycleToItself", [](RomImage& i) { i.SetLink(0x1000 + 8, 0x1000); i.bytes[0x1000 + 15] = EXCLUDED; }},
        MalformedCase{"CycleThroughAGroup",
                      [](RomImage& i) {
                          // The walk never reaches a group's last module here, so the loop has to
                          // be noticed inside the group and not only between groups.
                          i.SetLink(0x1100 + 8, 0x1100);  // the continued module names itself
                      }},
        // Every module and group sums to zero; only the way round is wrong.
        MalformedCase{"LastLinksBackToTheFirst", [](RomImage& i) { i.Chain(kMalformedBase, 0); }},
        MalformedCase{"LastLinksBackIntoTheGroup", [](RomImage& i) { i.Chain(kMalformedBase, 1); }},
        MalformedCase{"GroupEndsAtTheChainEnd", [](RomImage& i) { i.SetEnd(0x1100); }},
        MalformedCase{"GroupLastSizeBelowTheBodiesBefore", [](RomImage& i) { Put32(i.bytes, 0x1200, 0x3F); }}),
    [](const auto& info) { return std::string(info.param.name); });

class ChecksumBuffer : public imagetest::ImageOnPc {};

TEST_F(ChecksumBuffer, UsesTheChecksumBufferAndLeavesTheWindowAlone) {
    RomImage img = Standard(0x20000, kOrdinary);
    Load(img.bytes);
    const uint32_t buffer = 0x50000;
    checksumBuffer = MakeFar(buffer >> 4, 0);
    window = MakeFar(kWindow >> 4, 0);
    // Filled after Load, so that only the check itself could change the pattern; image bytes read
    // into the window would overwrite it.
    pc_->memory().fill(kWindow, 0xCC, 4096);
    EXPECT_EQ(VerifyMainChecksum(), 1);
    std::vector<uint8_t> w(4096);
    pc_->memory().read(kWindow, w.data(), w.size());
    EXPECT_EQ(w, std::vector<uint8_t>(4096, 0xCC));
}

TEST(SumDwords, TakesTheBytesPastAnUnalignedLength) {
    // Eight bytes, because a length of 5 rounds up to two dwords and reads up to index 7.
    const uint8_t data[8] = {1, 0, 0, 0, 2, 3, 0, 0};
    EXPECT_EQ(SumDwords(4, data), 1u);
    EXPECT_EQ(SumDwords(5, data), 1u + 0x0302u);
    EXPECT_EQ(SumDwords(0, data), 0u);
    // The sum is kept modulo 2^32: 0xFFFFFFFF + 2 leaves 1.
    const uint8_t wrap[8] = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    EXPECT_EQ(SumDwords(8, wrap), 1u);
}

}  // namespace
