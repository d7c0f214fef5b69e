// The technician's guide's batch file and exit-code file (docs/technician/)
// with the release KOVDOS.EXE under DOSBox's own shell. DOSBox has no flash
// service: the run ends with ERROR_NO_BIOS_SUPPORT, as CODES.TXT gives it its
// own value (E0h, not the FDh it shares), and the batch file takes that branch,
// writes it to the board's log and keeps no save file.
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

}  // namespace
