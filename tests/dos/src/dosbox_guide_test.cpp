// The technician's guide's batch file and exit-code file (docs/technician/):
// run with the release KOVDOS.EXE under DOSBox's own shell, and shown in full
// in the guide. DOSBox has no flash service: the run ends with
// ERROR_NO_BIOS_SUPPORT, as CODES.TXT gives it its own value (E0h, not the
// FDh it shares), and the batch file takes that branch, writes it to the
// board's log and keeps no save file. A stand-in for KOVDOS.EXE then tries
// the batch file's answer to every other exit code.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <string>

#include "tests/dos/src/dosbox_runner.h"

namespace fs = std::filesystem;

namespace {

TEST(DosboxGuide, BatchFileTakesTheBranchOfTheRemappedCode) {
    if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "DOS programs are not built (KOVDOS_BUILD_DOS=OFF)";
    if (!DosboxInstalled()) GTEST_SKIP() << "dosbox is not installed: DOSBox test skipped";
    char pattern[] = "/tmp/kovdos-guide-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path c = dir / "c";
    fs::create_directory(c);
    const fs::path guide = fs::path(KOVDOS_SOURCE_DIR) / "docs" / "technician";
    for (const char* name : {"UPDATE.BAT", "CODES.TXT"}) fs::copy_file(guide / name, c / name);
    fs::copy_file(KOVDOS_RELEASE_EXE_PATH, c / "KOVDOS.EXE");
    WriteFile(c / "NEW.ROM", std::string(512 * 1024, '\xFF'));

    DosboxRun run = RunLineUnderDosbox(dir, "CALL UPDATE.BAT B017");

    EXPECT_EQ(run.exitCode, 0xE0) << "DOSBox log:\n" << run.log;
    // The program's text, then the branch's word (DOS keeps the blank before
    // the ">>" of its ECHO line, DOSBox drops it).
    std::string log = NormaliseLineEnds(ReadFile(c / "B017.LOG"));
    const size_t blank = log.rfind(" \n");
    if (blank != std::string::npos && blank + 2 == log.size()) log.erase(blank, 1);
    EXPECT_EQ(log, "ASF Signature not found\n\nERROR: BIOS has no flash information available\n\n"
                   "UPDATE B017: NOSERVICE\n");
    EXPECT_FALSE(fs::exists(c / "B017.ROM"));
    if (!HasFailure()) fs::remove_all(dir);
}

// Every outcome of UPDATE.BAT's IF ERRORLEVEL cascade under DOSBox's shell,
// with STANDIN.EXE as KOVDOS.EXE ending with each code: the word the branch
// writes to the board's log, and what becomes of the save. The codes sit on
// both sides of each threshold of the cascade. A first run's save is dropped
// only where nothing was programmed; a save kept from an earlier run (the
// board's BIOS as it was) is never passed to /o again nor deleted. All cases
// run in one DOSBox session, each in a folder of its own.
TEST(DosboxGuide, BatchFileGivesEachExitCodeItsBranchAndKeepsTheEarlierSave) {
    if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "DOS programs are not built (KOVDOS_BUILD_DOS=OFF)";
    if (!DosboxInstalled()) GTEST_SKIP() << "dosbox is not installed: DOSBox test skipped";
    struct Case {
        const char* code;  // CODE.TXT: the exit code the stand-in ends with
        bool earlierSave;  // B017.ROM is there from an earlier run
        const char* word;  // the outcome's word in B017.LOG
        const char* save;  // B017.ROM afterwards ("" when deleted)
    };
    const Case cases[] = {
        {"00", false, "DONE", "SAVED"},       {"01", false, "REFUSED", "SAVED"},
        {"02", false, "UNKNOWN", "SAVED"},    {"0F", false, "UNKNOWN", "SAVED"},
        {"10", false, "MEMORY", "SAVED"},     {"2F", false, "MEMORY", "SAVED"},
        {"30", false, "FILES", ""},           {"33", false, "FILES", ""},
        {"34", false, "UNKNOWN", "SAVED"},    {"40", false, "NOSERVICE", ""},
        {"41", false, "DONE", "SAVED"},       {"42", false, "NOUPDATE", ""},
        {"43", false, "PARTLY", "SAVED"},     {"45", false, "PARTLY", "SAVED"},
        {"46", false, "UNKNOWN", "SAVED"},    {"50", false, "NOTDOS", ""},
        {"51", false, "UNKNOWN", "SAVED"},    {"E0", false, "NOSERVICE", ""},
        {"E1", false, "OTHERBOARD", ""},      {"E2", false, "BADFILE", ""},
        {"E4", false, "BADFILE", ""},         {"E5", false, "UNKNOWN", "SAVED"},
        {"42", true, "NOUPDATE", "KEPT"},     {"E2", true, "BADFILE", "KEPT"},
        {"10", true, "MEMORY", "KEPT"},       {"44", true, "PARTLY", "KEPT"},
    };
    char pattern[] = "/tmp/kovdos-guide-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const fs::path dir = pattern;
    const fs::path c = dir / "c";
    fs::create_directory(c);
    const fs::path guide = fs::path(KOVDOS_SOURCE_DIR) / "docs" / "technician";
    std::string all;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string folder = "T" + std::to_string(i);
        fs::create_directory(c / folder);
        for (const char* name : {"UPDATE.BAT", "CODES.TXT"}) fs::copy_file(guide / name, c / folder / name);
        fs::copy_file(STANDIN_EXE_PATH, c / folder / "KOVDOS.EXE");
        WriteFile(c / folder / "NEW.ROM", "NEW");
        WriteFile(c / folder / "CODE.TXT", cases[i].code);
        if (cases[i].earlierSave) WriteFile(c / folder / "B017.ROM", "KEPT");
        all += "CD \\" + folder + "\r\nCALL UPDATE.BAT B017\r\n";
    }
    all += "CD \\\r\n";
    WriteFile(c / "ALL.BAT", all);

    DosboxRun run = RunLineUnderDosbox(dir, "CALL ALL.BAT");

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& k = cases[i];
        SCOPED_TRACE(std::string("exit code ") + k.code + (k.earlierSave ? ", earlier save" : ", first run"));
        const fs::path folder = c / ("T" + std::to_string(i));
        const std::string log = NormaliseLineEnds(ReadFile(folder / "B017.LOG"));
        const size_t at = log.rfind("UPDATE B017: ");
        ASSERT_NE(at, std::string::npos) << "B017.LOG: " << log << "\nDOSBox log:\n" << run.log;
        const size_t word = at + 13;
        EXPECT_EQ(log.substr(word, log.find_first_of(" \n", word) - word), k.word) << log;
        EXPECT_EQ(fs::exists(folder / "B017.ROM") ? ReadFile(folder / "B017.ROM") : "", k.save);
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
