// kovsim's summary of a run: what the flash holds now, in its lines on
// standard error and in its status-file fields.
#include <gtest/gtest.h>

#include "tools/kovsim/run_summary.h"

namespace {

// A 4 KiB part of four 1 KiB blocks from FF000h, the last the boot block.
vpc::BoardProfile fourBlocks() {
    vpc::BoardProfile b;
    b.name = "four";
    b.flashSizeKiB = 4;
    b.blocks = {{0xFF000, 0x400}, {0xFF400, 0x400}, {0xFF800, 0x400}, {0xFFC00, 0x400}};
    b.bootBlockCount = 1;
    return b;
}

// Per block: O the old contents, N the image, E erased, X mixed.
std::vector<uint8_t> flashOf(const std::string& blocks) {
    std::vector<uint8_t> out;
    for (char c : blocks)
        for (int i = 0; i < 0x400; ++i)
            out.push_back(c == 'O' ? 0x11 : c == 'N' ? 0x22 : c == 'E' ? 0xFF : (i < 0x200 ? 0x22 : 0xFF));
    return out;
}

struct FlashCase {
    const char* name;
    std::string after;          // the flash after the run, per block
    bool imageKnown;
    std::string line;           // kovsim's line about the flash
    std::string now;            // the status file's flash_now
    bool bootErasedOrMixed;
};

void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.name; }

class FlashNow : public ::testing::TestWithParam<FlashCase> {};

TEST_P(FlashNow, SaysWhatTheFlashHoldsAndNamesTheBlocksErasedOrMixed) {
    const FlashCase& c = GetParam();
    kovsim::FlashRun run;
    run.before = flashOf("OOOO");
    run.after = flashOf(c.after);
    if (c.imageKnown) run.image = flashOf("NNNN");
    run.update = c.imageKnown;
    const kovsim::RunSummary s = kovsim::SummarizeRun(fourBlocks(), vpc::EventLog(), run, 0);
    const std::vector<std::string> lines = kovsim::SummaryLines(s);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], c.line);
    const std::string json = kovsim::SummaryJsonFields(s);
    EXPECT_NE(json.find("\"flash_now\":\"" + c.now + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"boot_block_erased_or_mixed\":") + (c.bootErasedOrMixed ? "true" : "false")),
              std::string::npos)
        << json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashNow,
    ::testing::Values(
        FlashCase{"image", "NNNN", true, "kovsim: the flash holds the image", "image", false},
        FlashCase{"old", "OOOO", true, "kovsim: the flash holds the old contents", "old", false},
        FlashCase{"adjacent_erased_blocks_as_one_range", "NEEO", true,
                  "kovsim: the flash holds neither the old contents nor the image: erased 000FF400h-000FFBFFh (2 "
                  "blocks); no boot block among them",
                  "neither", false},
        FlashCase{"erased_and_mixed_with_the_boot_block", "EONX", true,
                  "kovsim: the flash holds neither the old contents nor the image: erased 000FF000h; mixed "
                  "000FFC00h; a boot block among them",
                  "neither", true},
        FlashCase{"blocks_of_both_and_none_erased", "NNOO", true,
                  "kovsim: the flash holds neither the old contents nor the image: 2 blocks hold the image, 2 the "
                  "old contents",
                  "neither", false},
        FlashCase{"one_block_of_the_image", "NOOO", true,
                  "kovsim: the flash holds neither the old contents nor the image: 1 block holds the image, 3 the "
                  "old contents",
                  "neither", false},
        FlashCase{"no_image_to_compare_with", "OOEO", false,
                  "kovsim: the flash differs from the old contents: erased 000FF800h; no boot block among them",
                  "neither", false}),
    [](const ::testing::TestParamInfo<FlashCase>& i) { return std::string(i.param.name); });

TEST(RunSummary, AnImageTheFlashHeldAlreadyIsSaidSo) {
    kovsim::FlashRun run;
    run.before = run.after = run.image = flashOf("NNNN");
    run.update = true;
    const kovsim::RunSummary s = kovsim::SummarizeRun(fourBlocks(), vpc::EventLog(), run, 0);
    EXPECT_EQ(kovsim::SummaryLines(s)[1], "kovsim: the flash holds the image, as before the run");
}

// The counts: blocks the run erased and wrote, and the final states.
TEST(RunSummary, CountsTheBlocksAndListsTheirWords) {
    vpc::EventLog log;
    auto cmd = [&log](uint8_t c, uint32_t at, uint32_t length, uint8_t status) {
        log.add(vpc::Event{"flash_cmd", {{"cmd", c}, {"address", at}, {"length", length}, {"status", status}}, ""});
    };
    cmd(0x21, 0xFFC00, 0x400, 0);          // the trial read
    cmd(0x22, 0xFF000, 0x400, 0);          // erased
    cmd(0x22, 0xFF400, 0x400, 1);          // refused, then erased
    cmd(0x22, 0xFF400, 0x400, 0);
    cmd(0x23, 0xFF400, 0x400, 0);          // and written
    for (int i = 0; i < 7; ++i) cmd(0x22, 0xFF800, 0x400, 1);  // refused to the end
    kovsim::FlashRun run;
    run.before = flashOf("OOOO");
    run.after = flashOf("ENOO");
    run.image = flashOf("NNNN");
    run.update = true;
    const kovsim::RunSummary s = kovsim::SummarizeRun(fourBlocks(), log, run, 1500000);
    EXPECT_EQ(kovsim::SummaryLines(s)[0],
              "kovsim: blocks: 2 erased, 1 written, 0 verified, 2 retried, 1 failed, 0 unchanged, 1 not reached (of 4)");
    const std::string json = kovsim::SummaryJsonFields(s);
    for (const char* piece :
         {"\"blocks\":4,\"blocks_erased\":2,\"blocks_written\":1,\"blocks_verified\":0,\"blocks_retried\":2,"
          "\"blocks_failed\":1,\"blocks_unchanged\":0,\"blocks_not_reached\":1,\"blocks_skipped\":0",
          "\"block_states\":[\"000FF000h erased\",\"000FF400h written, not verified after 1 retry\","
          "\"000FF800h failed after 6 retries (erase refused)\",\"000FFC00h not reached (the run ended)\"]",
          "\"flash_erased\":[\"000FF000h\"],\"flash_mixed\":[]", "\"flash_busy_us\":1500000"})
        EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
}

}  // namespace
