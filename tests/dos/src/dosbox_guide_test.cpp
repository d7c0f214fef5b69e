// The technician's guide's batch file and exit-code file (docs/technician/):
// run with the release KOVDOS.EXE under DOSBox's own shell, and shown in full
// in the guide. DOSBox has no flash service: the run ends with
// ERROR_NO_BIOS_SUPPORT, as CODES.TXT gives it its own value (E0h, not the
// FDh it shares), and the batch file takes that branch, writes it to the
// board's log and keeps no save file; a CODES.TXT with a typo is refused,
// and the batch file logs REFUSED. A stand-in for KOVDOS.EXE then tries the
// batch file's answer to every other exit code, and to the tags and saves
// that TAGCHECK.EXE refuses.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/dos/src/dosbox_runner.h"

namespace fs = std::filesystem;

namespace {

// The release KOVDOS.EXE under UPDATE.BAT, with the guide's CODES.TXT and
// with one whose typo once made the batch file log DONE (the code read as
// 00h): the file is refused, and the batch file takes its REFUSED branch.
struct GuideRun {
    const char* name;
    const char* codes;  // CODES.TXT; null: the guide's own
    int exitCode;
    const char* log;  // B017.LOG
};

void PrintTo(const GuideRun& r, std::ostream* os) { *os << r.name; }

class DosboxGuideRun : public ::testing::TestWithParam<GuideRun> {};

TEST_P(DosboxGuideRun, BatchFileTakesTheBranchOfTheRemappedCode) {
    if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "DOS programs are not built (KOVDOS_BUILD_DOS=OFF)";
    if (!DosboxInstalled()) GTEST_SKIP() << "dosbox is not installed: DOSBox test skipped";
    const GuideRun& r = GetParam();
    char pattern[] = "/tmp/kovdos-guide-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path c = dir / "c";
    fs::create_directory(c);
    const fs::path guide = fs::path(KOVDOS_SOURCE_DIR) / "docs" / "technician";
    fs::copy_file(guide / "UPDATE.BAT", c / "UPDATE.BAT");
    if (r.codes)
        WriteFile(c / "CODES.TXT", r.codes);
    else
        fs::copy_file(guide / "CODES.TXT", c / "CODES.TXT");
    fs::copy_file(KOVDOS_RELEASE_EXE_PATH, c / "KOVDOS.EXE");
    fs::copy_file(TAGCHECK_EXE_PATH, c / "TAGCHECK.EXE");
    WriteFile(c / "NEW.ROM", std::string(512 * 1024, '\xFF'));

    DosboxRun run = RunLineUnderDosbox(dir, "CALL UPDATE.BAT B017");

    EXPECT_EQ(run.exitCode, r.exitCode) << "DOSBox log:\n" << run.log;
    // The program's text, then the branch's word (DOS keeps the blank before
    // the ">>" of its ECHO line, DOSBox drops it).
    std::string log = NormaliseLineEnds(ReadFile(c / "B017.LOG"));
    const size_t blank = log.rfind(" \n");
    if (blank != std::string::npos && blank + 2 == log.size()) log.erase(blank, 1);
    EXPECT_EQ(log, r.log);
    EXPECT_FALSE(fs::exists(c / "B017.ROM"));
    if (!HasFailure()) fs::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Guide, DosboxGuideRun,
    ::testing::Values(
        GuideRun{"ShippedCodes", nullptr, 0xE0,
                 "ASF Signature not found\n\nERROR: BIOS has no flash information available\n\n"
                 "UPDATE B017: NOSERVICE\n"},
        GuideRun{"CodeThatIsNotHex", "ERROR_NO_BIOS_SUPPORT = ZZ\r\n", 0x01,
                 "\nERROR: CODES.TXT line 1: ERROR_NO_BIOS_SUPPORT needs a code of one or two hex digits\n\n"
                 "UPDATE B017: REFUSED\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The files of a folder, by name as the host sees them, with their contents.
std::map<std::string, std::string> Files(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::directory_iterator(folder)) files[e.path().filename().string()] = ReadFile(e.path());
    return files;
}

std::string Upper(std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
}

// Every outcome of UPDATE.BAT under DOSBox's shell, with STANDIN.EXE as
// KOVDOS.EXE ending with each code and the real TAGCHECK.EXE: the word the
// branch writes to the board's log, and what becomes of the save. The codes
// sit on both sides of each threshold of the IF ERRORLEVEL cascade. A first
// run's save is dropped only where nothing was programmed; a save kept from
// an earlier run (the board's BIOS as it was: as large as NEW.ROM) is never
// passed to /o again nor deleted. A tag that cannot name files of the board's
// own, a TAG.ROM of another size than NEW.ROM and a missing TAGCHECK.EXE stop
// the batch file before KOVDOS runs. All cases run in one DOSBox session, each
// in a folder of its own.
TEST(DosboxGuide, BatchFileGivesEachOutcomeItsBranchAndKeepsTheEarlierSave) {
    if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "DOS programs are not built (KOVDOS_BUILD_DOS=OFF)";
    if (!DosboxInstalled()) GTEST_SKIP() << "dosbox is not installed: DOSBox test skipped";
    struct Case {
        const char* code;    // CODE.TXT: the exit code the stand-in ends with
        const char* before;  // the tag's save before the run (under the name DOS cuts it to), or null
        const char* word;    // the outcome's word in the log; null: the folder is left as it was
        const char* save;    // the tag's save afterwards ("" when there is none)
        const char* tag = "B017";
        bool helper = true;  // TAGCHECK.EXE is on the disk
    };
    // NEW.ROM is "NEW": a save as large as the image is "OLD".
    const Case cases[] = {
        {"00", nullptr, "DONE", "SAVED"},       {"01", nullptr, "REFUSED", "SAVED"},
        {"02", nullptr, "UNKNOWN", "SAVED"},    {"0F", nullptr, "UNKNOWN", "SAVED"},
        {"10", nullptr, "MEMORY", "SAVED"},     {"2F", nullptr, "MEMORY", "SAVED"},
        {"30", nullptr, "FILES", ""},           {"33", nullptr, "FILES", ""},
        {"34", nullptr, "UNKNOWN", "SAVED"},    {"40", nullptr, "NOSERVICE", ""},
        {"41", nullptr, "DONE", "SAVED"},       {"42", nullptr, "NOUPDATE", ""},
        {"43", nullptr, "PARTLY", "SAVED"},     {"45", nullptr, "PARTLY", "SAVED"},
        {"46", nullptr, "UNKNOWN", "SAVED"},    {"50", nullptr, "NOTDOS", ""},
        {"51", nullptr, "UNKNOWN", "SAVED"},    {"E0", nullptr, "NOSERVICE", ""},
        {"E1", nullptr, "OTHERBOARD", ""},      {"E2", nullptr, "BADFILE", ""},
        {"E4", nullptr, "BADFILE", ""},         {"E5", nullptr, "UNKNOWN", "SAVED"},
        {"42", "OLD", "NOUPDATE", "OLD"},       {"E2", "OLD", "BADFILE", "OLD"},
        {"10", "OLD", "MEMORY", "OLD"},         {"44", "OLD", "PARTLY", "OLD"},
        // A save of another size than the image: cut short, or another file.
        {"00", "WRONG", "BADSAVE", "WRONG"},    {"00", "", "BADSAVE", ""},
        // Tags: eight characters are the most; NEW.ROM is the image; a longer
        // tag would take another board's files (BOARD123.ROM, BOARD123.LOG);
        // CON is the console whatever the extension.
        {.code = "00", .before = nullptr, .word = "DONE", .save = "SAVED", .tag = "BOARD123"},
        {.code = "00", .before = nullptr, .word = nullptr, .save = "NEW", .tag = "NEW"},
        {.code = "00", .before = nullptr, .word = nullptr, .save = "NEW", .tag = "New"},
        {.code = "00", .before = "OLD", .word = nullptr, .save = "", .tag = "BOARD12399"},
        {.code = "00", .before = nullptr, .word = nullptr, .save = "", .tag = "B-017"},
        {.code = "00", .before = nullptr, .word = nullptr, .save = "", .tag = "CON"},
        {.code = "00", .before = "OLD", .word = nullptr, .save = "OLD", .helper = false},
    };
    char pattern[] = "/tmp/kovdos-guide-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path c = dir / "c";
    fs::create_directory(c);
    const fs::path guide = fs::path(KOVDOS_SOURCE_DIR) / "docs" / "technician";
    std::string all;
    std::vector<std::map<std::string, std::string>> before;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        const fs::path folder = c / ("T" + std::to_string(i));
        fs::create_directory(folder);
        for (const char* name : {"UPDATE.BAT", "CODES.TXT"}) fs::copy_file(guide / name, folder / name);
        fs::copy_file(STANDIN_EXE_PATH, folder / "KOVDOS.EXE");
        if (k.helper) fs::copy_file(TAGCHECK_EXE_PATH, folder / "TAGCHECK.EXE");
        WriteFile(folder / "NEW.ROM", "NEW");
        WriteFile(folder / "CODE.TXT", k.code);
        if (k.before) WriteFile(folder / (Upper(k.tag).substr(0, 8) + ".ROM"), k.before);
        before.push_back(Files(folder));
        all += "CD \\T" + std::to_string(i) + "\r\nCALL UPDATE.BAT " + k.tag + "\r\n";
    }
    all += "CD \\\r\n";
    WriteFile(c / "ALL.BAT", all);

    DosboxRun run = RunLineUnderDosbox(dir, "CALL ALL.BAT");

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(std::string("UPDATE ") + k.tag + ", exit code " + k.code +
                     (k.before ? std::string(", ") + k.tag + ".ROM \"" + k.before + "\"" : ", first run") +
                     (k.helper ? "" : ", no TAGCHECK.EXE"));
        const fs::path folder = c / ("T" + std::to_string(i));
        const fs::path save = folder / (Upper(k.tag) + ".ROM");
        EXPECT_EQ(fs::exists(save) ? ReadFile(save) : "", k.save);
        if (k.word == nullptr) {
            EXPECT_EQ(Files(folder), before[i]) << "DOSBox log:\n" << run.log;
            continue;
        }
        const std::string log = NormaliseLineEnds(ReadFile(folder / (Upper(k.tag) + ".LOG")));
        const size_t at = log.rfind("UPDATE " + Upper(k.tag) + ": ");
        ASSERT_NE(at, std::string::npos) << "log: " << log << "\nDOSBox log:\n" << run.log;
        const size_t word = at + 9 + std::strlen(k.tag);
        EXPECT_EQ(log.substr(word, log.find_first_of(" \n", word) - word), k.word) << log;
        // KOVDOS runs unless the save is refused; a kept save is never given to /o.
        const bool ran = fs::exists(folder / "RAN.TXT");
        EXPECT_EQ(ran, std::string(k.word) != "BADSAVE") << log;
        if (ran && k.before) EXPECT_EQ(ReadFile(folder / "RAN.TXT").find("/o"), std::string::npos);
    }
    if (!HasFailure()) fs::remove_all(dir);
}

// The guide shows both files in full, for a technician to copy from: they
// must be the files that the test above runs.
TEST(DosboxGuide, GuideShowsTheFilesItShips) {
    const fs::path docs = fs::path(KOVDOS_SOURCE_DIR) / "docs";
    const std::string guide = ReadFile(docs / "technician.md");
    const std::string batch = NormaliseLineEnds(ReadFile(docs / "technician" / "UPDATE.BAT"));
    ASSERT_FALSE(batch.empty());
    EXPECT_NE(guide.find("```bat\n" + batch + "```\n"), std::string::npos) << "UPDATE.BAT differs from the guide's";
    const std::string codes = NormaliseLineEnds(ReadFile(docs / "technician" / "CODES.TXT"));
    ASSERT_FALSE(codes.empty());
    std::string indented;  // a code block of the guide: each line indented by four blanks
    for (size_t at = 0; at < codes.size();) {
        size_t end = codes.find('\n', at);
        if (end == std::string::npos) end = codes.size() - 1;
        indented += "    " + codes.substr(at, end - at + 1);
        at = end + 1;
    }
    EXPECT_NE(guide.find(indented), std::string::npos) << "CODES.TXT differs from the guide's";
}

}  // namespace
