// kovsim's summary of a run: whether the flash equals the file and which
// blocks still differ from it, in its lines on standard error and in its
// status-file fields.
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

// Per block: O as at the start, N the image, E erased, X other bytes.
std::vector<uint8_t> flashOf(const std::string& blocks) {
    std::vector<uint8_t> out;
    for (char c : blocks)
        for (int i = 0; i < 0x400; ++i)
            out.push_back(c == 'O' ? 0x11 : c == 'N' ? 0x22 : c == 'E' ? 0xFF : (i < 0x200 ? 0x22 : 0xFF));
    return out;
}

std::string joined(const std::vector<std::string>& lines, size_t from) {
    std::string out;
    for (size_t i = from; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
}

enum class Image { File, None, Unreadable, WrongSize };

struct FlashCase {
    const char* name;
    std::string after;        // the flash after the run, per block
    Image image;
    std::string lines;        // kovsim's lines about the flash
    std::string now;          // the status file's flash_now
    std::string equals;       // and flash_equals_image
    std::string differing;    // and blocks_differing
};

void PrintTo(const FlashCase& c, std::ostream* os) { *os << c.name; }

class FlashNow : public ::testing::TestWithParam<FlashCase> {};

TEST_P(FlashNow, SaysWhetherTheFlashEqualsTheFileAndWhichBlocksDiffer) {
    const FlashCase& c = GetParam();
    kovsim::FlashRun run;
    run.before = flashOf("OOOO");
    run.after = flashOf(c.after);
    run.update = c.image != Image::None;
    run.imageName = run.update ? "NEW.ROM" : "";
    if (c.image == Image::File) run.image = flashOf("NNNN");
    if (c.image == Image::WrongSize) run.image = flashOf("N");
    run.imageRead = c.image == Image::File || c.image == Image::WrongSize;
    const kovsim::RunSummary s = kovsim::SummarizeRun(fourBlocks(), vpc::EventLog(), run, 0);
    const std::vector<std::string> lines = kovsim::SummaryLines(s);
    EXPECT_EQ(joined(lines, 1), c.lines);
    for (const std::string& l : lines) EXPECT_LE(l.size(), 80u) << l;
    const std::string json = kovsim::SummaryJsonFields(s);
    for (const std::string& piece : {"\"flash_now\":\"" + c.now + "\"", "\"flash_equals_image\":" + c.equals,
                                     "\"blocks_differing\":" + c.differing})
        EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FlashNow,
    ::testing::Values(
        FlashCase{"equals_the_file", "NNNN", Image::File, "kovsim: the flash equals the file NEW.ROM\n", "image",
                  "true", "[]"},
        // A run that changed nothing over a flash that is not the image.
        FlashCase{"as_found_and_not_the_file", "OOOO", Image::File,
                  "kovsim: the flash differs from the file NEW.ROM in 4 of 4 blocks:\n"
                  "kovsim:   as the run found it 000FF000h-000FFFFFh (4 blocks, 1 boot block)\n",
                  "old", "false", "[\"000FF000h\",\"000FF400h\",\"000FF800h\",\"000FFC00h\"]"},
        FlashCase{"adjacent_erased_blocks_as_one_range", "NEEO", Image::File,
                  "kovsim: the flash differs from the file NEW.ROM in 3 of 4 blocks:\n"
                  "kovsim:   erased 000FF400h-000FFBFFh (2 blocks)\n"
                  "kovsim:   as the run found it 000FFC00h (boot block)\n",
                  "neither", "false", "[\"000FF400h\",\"000FF800h\",\"000FFC00h\"]"},
        FlashCase{"erased_other_bytes_and_as_found", "EONX", Image::File,
                  "kovsim: the flash differs from the file NEW.ROM in 3 of 4 blocks:\n"
                  "kovsim:   erased 000FF000h\n"
                  "kovsim:   other bytes 000FFC00h (boot block)\n"
                  "kovsim:   as the run found it 000FF400h\n",
                  "neither", "false", "[\"000FF000h\",\"000FF400h\",\"000FFC00h\"]"},
        FlashCase{"blocks_apart_are_listed_apart", "ONON", Image::File,
                  "kovsim: the flash differs from the file NEW.ROM in 2 of 4 blocks:\n"
                  "kovsim:   as the run found it 000FF000h, 000FF800h\n",
                  "neither", "false", "[\"000FF000h\",\"000FF800h\"]"},
        FlashCase{"no_file_and_nothing_changed", "OOOO", Image::None, "kovsim: the flash is as the run found it\n",
                  "old", "null", "[]"},
        FlashCase{"no_file_and_a_block_erased", "OOEO", Image::None,
                  "kovsim: the flash differs from how the run found it in 1 of 4 blocks:\n"
                  "kovsim:   erased 000FF800h\n",
                  "neither", "null", "[]"},
        FlashCase{"file_kovsim_cannot_read", "OOOO", Image::Unreadable,
                  "kovsim: the flash cannot be compared with NEW.ROM: no file kovsim can read\n"
                  "kovsim: the flash is as the run found it\n",
                  "old", "false", "[]"},
        FlashCase{"file_of_another_size", "OOOO", Image::WrongSize,
                  "kovsim: the file NEW.ROM is 1024 bytes, not the flash's size\n"
                  "kovsim: the flash is as the run found it\n",
                  "old", "false", "[]"}),
    [](const ::testing::TestParamInfo<FlashCase>& i) { return std::string(i.param.name); });

TEST(RunSummary, AnImageTheFlashHeldAlreadyIsSaidSo) {
    kovsim::FlashRun run;
    run.before = run.after = run.image = flashOf("NNNN");
    run.update = true;
    run.imageName = "NEW.ROM";
    const kovsim::RunSummary s = kovsim::SummarizeRun(fourBlocks(), vpc::EventLog(), run, 0);
    EXPECT_EQ(kovsim::SummaryLines(s)[1], "kovsim: the flash equals the file NEW.ROM, as it did before the run");
}

// The counts: blocks the run erased and wrote, and the final states; the
// block the run ended on.
TEST(RunSummary, CountsTheBlocksAndNamesWhereTheRunStopped) {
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
    run.imageName = "NEW.ROM";
    const kovsim::RunSummary s = kovsim::SummarizeRun(fourBlocks(), log, run, 1500000);
    const std::vector<std::string> lines = kovsim::SummaryLines(s);
    EXPECT_EQ(lines.front(), "kovsim: blocks: 2 erased, 1 written, 0 verified, 2 retried, 1 failed,");
    EXPECT_EQ(lines[1], "kovsim:   1 not reached");
    EXPECT_EQ(lines.back(), "kovsim: the run stopped in 000FF800h: failed after 6 retries (erase refused)");
    const std::string json = kovsim::SummaryJsonFields(s);
    for (const char* piece :
         {"\"blocks\":4,\"blocks_erased\":2,\"blocks_written\":1,\"blocks_verified\":0,\"blocks_retried\":2,"
          "\"blocks_failed\":1,\"blocks_unchanged\":0,\"blocks_not_reached\":1,\"blocks_skipped\":0",
          "\"block_states\":[\"000FF000h erased\",\"000FF400h written, not verified after 1 retry\","
          "\"000FF800h failed after 6 retries (erase refused)\",\"000FFC00h not reached (the run ended)\"]",
          "\"flash_erased\":[\"000FF000h\"],\"flash_mixed\":[]", "\"flash_busy_us\":1500000",
          "\"stopped_at\":\"000FF800h\""})
        EXPECT_NE(json.find(piece), std::string::npos) << piece << "\n" << json;
}

}  // namespace
