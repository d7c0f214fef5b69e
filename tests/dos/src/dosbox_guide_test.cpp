// The technician's guide's batch file and exit-code file (docs/technician/):
// run with the release KOVDOS.EXE under DOSBox's own shell, and shown in full
// in the guide. DOSBox has no flash service: the run ends with
// ERROR_NO_BIOS_SUPPORT, as CODES.TXT gives it its own value (E0h, not the
// FDh it shares), and the batch file takes that branch, writes it to the
// board's log and keeps no save file.
#include <gtest/gtest.h>

#include <cstdlib>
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
