// What kovsim makes of a run's firmware commands for each block: the final
// state, the retries, the reason, in the words of the summary and the map.
#include <gtest/gtest.h>

#include <functional>

#include "tools/kovsim/block_fates.h"
#include "vpc/firmware.h"

namespace {

using kovsim::BlockContent;
using kovsim::BlockState;

constexpr uint8_t kRead = 0x21, kErase = 0x22, kWrite = 0x23;
constexpr uint8_t kRefused = 0x0B;

// A 4 KiB part of two 2 KiB blocks at FF000h and FF800h, the second the boot
// block; the old contents and the image differ in every byte.
vpc::BoardProfile tinyBoard() {
    vpc::BoardProfile b;
    b.name = "tiny";
    b.flashSizeKiB = 4;
    b.blocks = {{0xFF000, 0x800}, {0xFF800, 0x800}};
    b.bootBlockCount = 1;
    return b;
}
constexpr uint32_t kBase = 0xFF000, kA = 0xFF000, kB = 0xFF800;

// Plays the firmware: logs each command as the virtual PC does and keeps the
// flash as a part would, with the faults a row asks for.
class Firmware {
public:
    Firmware() : flash_(0x1000, 0x11), image_(0x1000, 0x22) { before_ = flash_; }

    void read(uint32_t at, uint8_t status = 0, uint32_t checksumOff = 0, const char* note = "") {
        vpc::Event e = event(kRead, at, 0x400, status, note);
        if (status == 0) e.values.push_back({"checksum", vpc::ChunkChecksum(&flash_[at - kBase]) + checksumOff});
        log_.add(e);
    }
    void erase(uint32_t at, uint32_t length, uint8_t status = 0, const char* note = "") {
        log_.add(event(kErase, at, length, status, note));
        if (status == 0) std::fill(flash_.begin() + (at - kBase), flash_.begin() + (at - kBase + length), 0xFF);
    }
    // `lands`: false when the part drops the write while reporting it done.
    void write(uint32_t at, uint8_t status = 0, bool lands = true, const char* note = "") {
        vpc::Event e = event(kWrite, at, 0x400, status, note);
        e.values.push_back({"checksum", vpc::ChunkChecksum(&image_[at - kBase])});
        log_.add(e);
        if (status == 0 && lands)
            for (uint32_t i = 0; i < 0x400; ++i) flash_[at - kBase + i] &= image_[at - kBase + i];
    }
    // Discovery's trial read of the last KiB, then the comparison's read of
    // every KiB (and the save's before it).
    void start(bool save = false) {
        read(0xFFC00);
        for (int pass = 0; pass < (save ? 3 : 1); ++pass)
            for (uint32_t at = kBase; at < kBase + 0x1000; at += 0x400) read(at);
    }
    void eraseWriteVerify(uint32_t block) {
        erase(block, 0x800);
        write(block);
        write(block + 0x400);
        read(block);
        read(block + 0x400);
    }
    void stick(uint32_t at, uint8_t bits) { flash_[at - kBase] |= bits; }
    void imageInPlace(uint32_t block) {
        std::copy(image_.begin() + (block - kBase), image_.begin() + (block - kBase + 0x800),
                  before_.begin() + (block - kBase));
        std::copy(before_.begin(), before_.end(), flash_.begin());
    }

    const vpc::EventLog& log() const { return log_; }
    kovsim::FlashRun run(bool save = false, bool stopped = false) const {
        kovsim::FlashRun r;
        r.before = before_;
        r.after = flash_;
        r.image = image_;
        r.update = true;
        r.save = save;
        r.stopped = stopped;
        return r;
    }

private:
    static vpc::Event event(uint8_t cmd, uint32_t at, uint32_t length, uint8_t status, const char* note = "") {
        std::string text = cmd == kRead ? "read" : cmd == kErase ? "erase" : "write";
        if (*note) text += std::string(",") + note;
        return vpc::Event{"flash_cmd", {{"cmd", cmd}, {"address", at}, {"length", length}, {"status", status}}, text};
    }
    std::vector<uint8_t> flash_, image_, before_;
    vpc::EventLog log_;
};

struct FateCase {
    const char* name;
    std::function<void(Firmware&)> script;
    std::string a, b;  // the words of blocks FF000h and FF800h (the boot block)
    bool save = false, stopped = false;
    int stop = -1;     // the block where the run stopped: 0 (FF000h), 1 (FF800h) or none
};

void PrintTo(const FateCase& c, std::ostream* os) { *os << c.name; }

class BlockWords : public ::testing::TestWithParam<FateCase> {};

TEST_P(BlockWords, TellEachBlocksFinalState) {
    const FateCase& c = GetParam();
    Firmware fw;
    c.script(fw);
    const auto fates = kovsim::BlockFates(tinyBoard(), fw.log(), fw.run(c.save, c.stopped));
    ASSERT_EQ(fates.size(), 2u);
    EXPECT_EQ(kovsim::BlockWords(fates[0]), c.a);
    EXPECT_EQ(kovsim::BlockWords(fates[1]), c.b);
    EXPECT_TRUE(fates[1].boot);
    EXPECT_EQ(fates[0].stoppedHere, c.stop == 0);
    EXPECT_EQ(fates[1].stoppedHere, c.stop == 1);
}

// The program's sequence: a pass group erases, writes and verifies each block
// in table order; erase and write are tried up to 7 times; a verify that
// finds other bytes runs the group again, up to 6 runs.
INSTANTIATE_TEST_SUITE_P(
    Table, BlockWords,
    ::testing::Values(
        FateCase{"update_through",
                 [](Firmware& f) {
                     f.start();
                     f.eraseWriteVerify(kA);
                     f.eraseWriteVerify(kB);
                 },
                 "verified", "verified"},
        FateCase{"erase_refused_twice",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800, kRefused);
                     f.erase(kA, 0x800, kRefused);
                     f.eraseWriteVerify(kA);
                     f.eraseWriteVerify(kB);
                 },
                 "verified after 2 retries", "verified"},
        // The 7th refusal ends the run: the attempts repeated are 6.
        FateCase{"erase_refused_to_the_end",
                 [](Firmware& f) {
                     f.start();
                     for (int i = 0; i < 7; ++i) f.erase(kA, 0x800, kRefused);
                 },
                 "failed after 6 retries (erase refused)", "not reached (the run ended)", false, false, 0},
        // A write refused in the middle of a block: the block is written again from its start.
        FateCase{"write_refused_once",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.write(kA);
                     f.write(kA + 0x400, kRefused);
                     f.write(kA);
                     f.write(kA + 0x400);
                     f.read(kA);
                     f.read(kA + 0x400);
                     f.eraseWriteVerify(kB);
                 },
                 "verified after 1 retry", "verified"},
        // Both blocks erased by the erase pass, the writes of the first refused to the end.
        FateCase{"write_refused_to_the_end",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.erase(kB, 0x800);
                     for (int i = 0; i < 7; ++i) f.write(kA, kRefused);
                 },
                 "failed after 6 retries (write refused)", "erased", false, false, 0},
        FateCase{"write_dropped_is_found_by_the_verify_and_done_again",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.write(kA);
                     f.write(kA + 0x400, 0, false);
                     f.read(kA);
                     f.read(kA + 0x400);  // other bytes: the group runs again
                     f.eraseWriteVerify(kA);
                     f.eraseWriteVerify(kB);
                 },
                 "verified after 1 retry", "verified"},
        // Six runs, six mismatches: the last one ends the run, five were repeated.
        FateCase{"cells_that_never_program",
                 [](Firmware& f) {
                     f.start();
                     for (int run = 0; run < 6; ++run) {
                         f.erase(kA, 0x800);
                         f.write(kA);
                         f.stick(kA + 0x10, 0x80);
                         f.write(kA + 0x400);
                         f.read(kA);
                     }
                 },
                 "failed after 5 retries (holds other bytes than written)", "not reached (the run ended)", false, false, 0},
        // The flash holds the image, but every verify read returns other bytes.
        FateCase{"reads_that_always_flip_a_bit",
                 [](Firmware& f) {
                     f.start();
                     for (int run = 0; run < 6; ++run) {
                         f.erase(kA, 0x800);
                         f.write(kA);
                         f.write(kA + 0x400);
                         f.read(kA, 0, 1, "read_bit_flip");
                     }
                 },
                 "failed after 5 retries (verify found other bytes)", "not reached (the run ended)", false, false, 0},
        // A wrong checksum with the right bytes: the program compares the bytes.
        FateCase{"read_with_a_bad_checksum_still_verifies",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.write(kA);
                     f.write(kA + 0x400);
                     f.read(kA, 0, 7, "read_bad_checksum");
                     f.read(kA + 0x400);
                     f.eraseWriteVerify(kB);
                 },
                 "verified", "verified"},
        FateCase{"power_lost_in_the_first_block",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.erase(kB, 0x800);
                     f.write(kA);
                 },
                 "written, not verified (1 of 2 KiB written)", "erased", false, true, 0},
        // The power went inside the last command on the block: whatever
        // the bytes, it is torn (the firmware's note on the command says so).
        FateCase{"power_lost_inside_a_write",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.erase(kB, 0x800);
                     f.write(kA);
                     f.write(kA + 0x400, 0, true, "torn weak");
                 },
                 "failed (torn by the power cut)", "erased", false, true, 0},
        FateCase{"power_lost_inside_an_erase",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800, 0, "torn prefix");
                 },
                 "failed (torn by the power cut)", "not reached (the run ended)", false, true, 0},
        FateCase{"power_lost_before_the_verify",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.write(kA);
                     f.write(kA + 0x400);
                 },
                 "written, not verified", "not reached (the run ended)", false, true, 0},
        FateCase{"power_lost_in_the_comparison",
                 [](Firmware& f) { f.read(0xFFC00); f.read(kA); },
                 "not reached (the run ended)", "not reached (the run ended)", false, true, 0},
        // The first block already holds the image: read by the comparison, then verified.
        FateCase{"block_that_holds_the_image",
                 [](Firmware& f) {
                     f.imageInPlace(kA);
                     f.start();
                     f.read(kA);
                     f.read(kA + 0x400);
                     f.eraseWriteVerify(kB);
                 },
                 "unchanged", "verified"},
        // With /o the save reads every block twice first: the third read is
        // the comparison's, not a verify that found other bytes.
        FateCase{"save_and_comparison_are_no_verify",
                 [](Firmware& f) { f.start(true); },
                 "skipped (left by the rules)", "skipped (boot group not run)", true},
        FateCase{"block_that_holds_the_image_after_a_save",
                 [](Firmware& f) {
                     f.imageInPlace(kA);
                     f.start(true);
                     f.read(kA);
                     f.read(kA + 0x400);
                 },
                 "unchanged", "skipped (boot group not run)", true},
        // The discovery's trial read of the last KiB, then the comparison's:
        // no verify that found other bytes.
        FateCase{"trial_read_is_no_verify",
                 [](Firmware& f) { f.start(); },
                 "skipped (left by the rules)", "skipped (boot group not run)"},
        FateCase{"block_in_place_whose_verify_fails_is_programmed",
                 [](Firmware& f) {
                     f.imageInPlace(kA);
                     f.start();
                     f.read(kA, 0, 1, "read_bit_flip");
                     f.eraseWriteVerify(kA);
                 },
                 "verified after 1 retry", "skipped (boot group not run)"},
        // The KiB of the version records goes in after the block's verify.
        FateCase{"kib_held_for_the_end",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kB, 0x800);
                     f.write(kB + 0x400);
                     f.read(kB + 0x400);
                     f.write(kB);
                     f.read(kB);
                 },
                 "skipped (left by the rules)", "verified"},
        FateCase{"power_lost_before_the_held_kib",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kB, 0x800);
                     f.write(kB + 0x400);
                     f.read(kB + 0x400);
                 },
                 "skipped (left by the rules)", "written, not verified (1 of 2 KiB written)", false, true, 1},
        // Every pass was through when the held KiB is written: the boot block
        // after it was not due, though the run ended.
        FateCase{"held_kib_refused_to_the_end",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x800);
                     f.write(kA + 0x400);
                     f.read(kA + 0x400);
                     for (int i = 0; i < 7; ++i) f.write(kA, kRefused);
                 },
                 "failed after 6 retries (write refused)", "skipped (boot group not run)", false, false, 0},
        FateCase{"partial_block",
                 [](Firmware& f) {
                     f.start();
                     f.erase(kA, 0x400);
                     f.write(kA);
                     f.read(kA);
                 },
                 "verified (the first 1 KiB)", "skipped (boot group not run)"},
        FateCase{"read_refused_by_the_comparison",
                 [](Firmware& f) {
                     f.read(0xFFC00);
                     f.read(kA);
                     f.read(kA + 0x400);
                     f.read(kB, kRefused);
                 },
                 "not reached (the run ended)", "failed (read refused)", false, false, 1}),
    [](const ::testing::TestParamInfo<FateCase>& i) { return std::string(i.param.name); });

TEST(BlockFates, WithoutAnUpdateNothingIsReachedOrNot) {
    Firmware fw;
    fw.start();
    fw.read(kB, kRefused);  // a save that fails
    kovsim::FlashRun run = fw.run();
    run.update = false;
    const auto fates = kovsim::BlockFates(tinyBoard(), fw.log(), run);
    EXPECT_EQ(kovsim::BlockWords(fates[0]), "skipped (no update ran)");
    EXPECT_EQ(kovsim::BlockWords(fates[1]), "failed (read refused)");
}

TEST(BlockFates, ListedInFlashAddressOrderWithWhatEachHoldsNow) {
    vpc::BoardProfile board = tinyBoard();
    board.blocks = {{kB, 0x800}, {kA, 0x800}};  // top down: FF000h is the boot block now
    Firmware fw;
    fw.start();
    fw.erase(kB, 0x800);
    fw.write(kB);
    fw.write(kB + 0x400);
    fw.erase(kA, 0x800);
    const auto fates = kovsim::BlockFates(board, fw.log(), fw.run(false, true));
    ASSERT_EQ(fates.size(), 2u);
    EXPECT_EQ(fates[0].address, kA);
    EXPECT_TRUE(fates[0].boot);
    EXPECT_EQ(fates[0].now, BlockContent::Erased);
    EXPECT_EQ(fates[1].now, BlockContent::Image);
    EXPECT_EQ(kovsim::BlockWords(fates[0]), "erased");
    EXPECT_EQ(kovsim::BlockWords(fates[1]), "written, not verified");
}

}  // namespace
