// kovsim's words for the program's exit codes: its table against the
// program's, and exit-code files read as the program reads them.
#include <gtest/gtest.h>

#include "base/exit_codes.h"
#include "tests/scenarios/kovsim_process.h"
#include "tools/kovsim/exit_words.h"

namespace {

TEST(ExitWords, TableIsTheProgramsKeywordsAndDefaults) {
    ASSERT_EQ(kovsim::kExitOutcomeCount, static_cast<size_t>(EXIT_CODE_COUNT));
    ExitCodesReset();
    for (size_t i = 0; i < kovsim::kExitOutcomeCount; ++i) {
        EXPECT_STREQ(kovsim::kExitOutcomes[i].keyword, exitCodeKeywords[i]);
        EXPECT_EQ(kovsim::kExitOutcomes[i].byte, exitCodes[i]) << exitCodeKeywords[i];
    }
}

struct FileCase {
    const char* name;
    const char* text;
    uint8_t code;          // an exit code
    const char* keywords;  // what it stands for after the file
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class ExitCodeFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(ExitCodeFiles, AreReadAsTheProgramReadsThem) {
    const FileCase& c = GetParam();
    kovsim::ExitBytes bytes = kovsim::DefaultExitBytes();
    kovsim::ApplyExitCodeFile(c.text, bytes);
    EXPECT_EQ(kovsim::KeywordsOf(c.code, bytes), c.keywords);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodeFiles,
    ::testing::Values(
        FileCase{"defaults_shared", "", 0xFD, "ERROR_NO_BIOS_SUPPORT or ERROR_WRONG_ROM_FILE_ID"},
        FileCase{"three_share_fc", "", 0xFC, "ERROR_WRONG_ROM_FILE_SIZE, ERROR_BOOT_BLOCK or ERROR_BIOS_CHECKSUM"},
        FileCase{"remapped_apart", "ERROR_WRONG_ROM_FILE_ID = E1\r\n", 0xFD, "ERROR_NO_BIOS_SUPPORT"},
        // After the value the rest of its line is a comment, whatever it holds.
        FileCase{"comment_after_the_value", "ERROR_BOOT_BLOCK = E3 ERROR_READ_FILE = E3\nERROR_MEM_FREE = E3", 0xE3,
                 "ERROR_BOOT_BLOCK or ERROR_MEM_FREE"},
        // Eight hex digits at most, read to the first other character; the low byte counts.
        FileCase{"low_byte_of_the_digits", "ERROR_READ_FLASH = 1A7x\n", 0xA7, "ERROR_READ_FLASH"},
        FileCase{"value_too_long_is_passed_over", "ERROR_READ_FLASH = 0000E7\n", 0x42, "ERROR_READ_FLASH"},
        FileCase{"code_no_outcome_has", "", 0x7F, ""}),
    [](const ::testing::TestParamInfo<FileCase>& i) { return std::string(i.param.name); });

// The files of a run: each /u in turn, up to one that cannot be opened.
TEST(ExitWords, RunReadsItsFilesInTurnUpToOneMissing) {
    kovsim_test::TempDir dir;
    kovsim_test::WriteFile(dir.file("A.TXT"), "ERROR_COMMAND_LINE = 7F\n");
    kovsim_test::WriteFile(dir.file("B.TXT"), "ERROR_COMMAND_LINE = 7E\n");
    kovsim_test::WriteFile(dir.file("C.TXT"), "ERROR_COMMAND_LINE = 7D\n");
    const kovsim::ExitBytes bytes = kovsim::ExitBytesOfRun(dir.path(), {"/uA.TXT", "/ib.txt", "/Ub.txt", "/uNONE.TXT",
                                                                        "/uC.TXT"});
    EXPECT_EQ(kovsim::KeywordsOf(0x7E, bytes), "ERROR_COMMAND_LINE");
}

}  // namespace
