// The block map's reading of the event log: what the firmware commands did to
// each block.
#include <gtest/gtest.h>

#include "tools/kovsim/block_map.h"

namespace {

using kovsim::BlockState;

vpc::Event cmd(uint8_t command, uint32_t address, uint32_t length, uint8_t status = 0) {
    return vpc::Event{"flash_cmd", {{"cmd", command}, {"address", address}, {"length", length}, {"status", status}}, ""};
}

constexpr uint8_t kRead = 0x21, kErase = 0x22, kWrite = 0x23;

// `times` full passes of 1 KiB reads over [address, address + size).
std::vector<vpc::Event> readsOver(uint32_t address, uint32_t size, int times) {
    std::vector<vpc::Event> out;
    for (int t = 0; t < times; ++t)
        for (uint32_t a = address; a < address + size; a += 0x400) out.push_back(cmd(kRead, a, 0x400));
    return out;
}

// Two 64 KiB blocks listed from the top down; the first listed is not the boot block.
vpc::BoardProfile twoBlocks() {
    vpc::BoardProfile b;
    b.flashSizeKiB = 128;
    b.blocks = {{0xF0000, 0x10000}, {0xE0000, 0x10000}};
    b.bootBlockCount = 1;
    return b;
}

struct FateCase {
    const char* name;
    std::vector<vpc::Event> events;  // on block E0000h
    BlockState state;
};

void PrintTo(const FateCase& c, std::ostream* os) { *os << c.name; }

class BlockFates : public ::testing::TestWithParam<FateCase> {};

TEST_P(BlockFates, StateFollowsTheCommands) {
    vpc::EventLog log;
    for (const vpc::Event& e : GetParam().events) log.add(e);
    log.add(cmd(kErase, 0xF0000, 0x10000, 1));  // the other block only
    const auto fates = kovsim::BlockFates(twoBlocks(), log);
    ASSERT_EQ(fates.size(), 2u);
    EXPECT_EQ(fates[0].address, 0xE0000u);  // flash address order
    EXPECT_TRUE(fates[0].boot);             // the last table entry
    EXPECT_FALSE(fates[1].boot);
    EXPECT_EQ(kovsim::BlockStateName(fates[0].state), kovsim::BlockStateName(GetParam().state));
    EXPECT_EQ(fates[1].state, BlockState::Failed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BlockFates,
    ::testing::Values(
        FateCase{"untouched", {}, BlockState::Skipped},
        FateCase{"read_only", {cmd(kRead, 0xE0000, 0x400)}, BlockState::Skipped},
        // Read by the comparison with the image, then verified, never programmed.
        FateCase{"read_in_full_twice", readsOver(0xE0000, 0x10000, 2), BlockState::Unchanged},
        FateCase{"read_in_full_once", readsOver(0xE0000, 0x10000, 1), BlockState::Skipped},
        FateCase{"erased", {cmd(kErase, 0xE0000, 0x10000)}, BlockState::Erased},
        FateCase{"written", {cmd(kErase, 0xE0000, 0x10000), cmd(kWrite, 0xE0000, 0x400)}, BlockState::Written},
        FateCase{"verified",
                 {cmd(kErase, 0xE0000, 0x10000), cmd(kWrite, 0xE0000, 0x400), cmd(kRead, 0xE0000, 0x400)},
                 BlockState::Verified},
        FateCase{"rewritten_after_verify",
                 {cmd(kErase, 0xE0000, 0x10000), cmd(kWrite, 0xE0000, 0x400), cmd(kRead, 0xE0000, 0x400),
                  cmd(kWrite, 0xE0400, 0x400)},
                 BlockState::Written},
        FateCase{"erase_failed_then_worked",
                 {cmd(kErase, 0xE0000, 0x10000, 3), cmd(kErase, 0xE0000, 0x10000), cmd(kWrite, 0xE0000, 0x400),
                  cmd(kRead, 0xE0000, 0x400)},
                 BlockState::Retried},
        FateCase{"erased_twice",
                 {cmd(kErase, 0xE0000, 0x10000), cmd(kErase, 0xE0000, 0x10000), cmd(kWrite, 0xE0000, 0x400)},
                 BlockState::Retried},
        FateCase{"write_failed_last",
                 {cmd(kErase, 0xE0000, 0x10000), cmd(kWrite, 0xE0000, 0x400, 2)}, BlockState::Failed}),
    [](const ::testing::TestParamInfo<FateCase>& i) { return std::string(i.param.name); });

}  // namespace

namespace {

// With the flash contents and the image known, a block that was programmed but
// does not hold the image is a failure the firmware's statuses never showed.
TEST(BlockFatesAgainstImage, ProgrammedBlockThatDiffersFails) {
    vpc::BoardProfile board = twoBlocks();
    kovsim::BlockMapInputs in;
    in.flash.assign(0x20000, 0x11);
    in.image = in.flash;
    in.flash[0x10000 + 5] = 0x10;  // a stuck bit in block F0000h (offset 10000h)
    vpc::EventLog log;
    for (uint32_t a : {0xE0000u, 0xF0000u}) {
        log.add(cmd(kErase, a, 0x10000));
        log.add(cmd(kWrite, a, 0x400));
        log.add(cmd(kRead, a, 0x400));
    }
    const auto fates = kovsim::BlockFates(board, log, in);
    EXPECT_EQ(fates[0].state, BlockState::Verified);
    EXPECT_EQ(fates[1].state, BlockState::Failed);
    EXPECT_EQ(fates[1].note, "differs from image");
}

TEST(BlockFatesAgainstImage, PartialEraseAndSkipReasons) {
    vpc::BoardProfile board;  // the demo board: eight blocks, the top one the boot block
    vpc::EventLog none;
    for (const auto& f : kovsim::BlockFates(board, none)) EXPECT_EQ(f.note, "no update ran");

    vpc::EventLog log;
    log.add(cmd(kErase, 0xE0000, 0xE000));  // the first E000h bytes only
    log.add(cmd(kWrite, 0xE0000, 0x400));
    const auto fates = kovsim::BlockFates(board, log);
    EXPECT_EQ(fates[6].note, "partial 56 KiB");
    EXPECT_EQ(fates[0].note, "left by the rules");
    EXPECT_EQ(fates[7].note, "boot group not run");
}

}  // namespace
