// KOVDOS.EXE under DOSBox: console text and exit code of whole runs.
//
// Each case runs in its own folder, mounted as C: with the program and the
// case's files (dosbox_runner.h). Line ends of the console text are compared as
// "\n" (CR LF and LF alike).
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tests/dos/src/dosbox_runner.h"

namespace fs = std::filesystem;

namespace {

const std::string kUsage = " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n";
std::string Refused(const std::string& refusal) { return " " + refusal + "\n" + kUsage; }
std::string Banner(bool engineering) {
    return std::string("ZUL Firmware Update Utility - Version 1.19") +
           (engineering ? "(VELD V2.36ES(07.08.31BA))" : "(VELD V2.36(07.08.31BA))") + "\n" +
           KOVDOS_BANNER_NOTICE + "\n\n";
}
const std::string kBanner = Banner(KOVDOS_ENGINEERING_BUILD);

// What README.md shows /? printing after the banner: its indented block that
// begins with the usage line.
std::string ReadmeSwitchList() {
    std::istringstream readme(ReadFile(fs::path(KOVDOS_SOURCE_DIR) / "README.md"));
    std::string line, block;
    bool inside = false;
    while (std::getline(readme, line)) {
        if (!inside && line.rfind("     Usage: kovdos", 0) != 0) continue;
        if (line.empty()) {
            block += "\n";
        } else if (line.rfind("    ", 0) == 0) {
            block += line.substr(4) + "\n";
        } else {
            break;
        }
        inside = true;
    }
    while (block.size() > 1 && block.compare(block.size() - 2, 2, "\n\n") == 0) block.pop_back();
    return block;
}
const std::string kNoFlashService = "ASF Signature not found\n\nERROR: BIOS has no flash information available\n\n";

struct DosCase {
    const char* name;
    const char* args;  // after the program name
    std::vector<std::pair<std::string, std::string>> files;  // put on C: before the run
    std::string output;
    int exitCode;
    std::vector<std::string> absentAfter;  // names that must not exist on C: afterwards
    bool filesKept = false;                // the case's files are as they were put there
};

void PrintTo(const DosCase& c, std::ostream* os) { *os << "KOVDOS " << c.args; }

// One line per case.
const std::vector<DosCase> kCases = {
    {"NoArguments", "", {}, kUsage, 0x01, {}},
    {"Help", "/h", {}, kBanner + kUsage, 0x00, {}},
    {"SwitchList", "/?", {}, kBanner + ReadmeSwitchList(), 0x00, {}},
    {"RefusedSwitch", "/x", {}, Refused("Invalid switch - /x"), 0x01, {}},
    {"RemapFileChangesCommandLineCode", "/uMAP.TXT /x",
     {{"MAP.TXT", "ERROR_COMMAND_LINE = 7F\r\n"}}, Refused("Invalid switch - /x"), 0x7F, {}},
    {"BlanksAndTabsBetweenArguments", " /uMAP.TXT\t \t/x ",
     {{"MAP.TXT", "ERROR_COMMAND_LINE = 7F\r\n"}}, Refused("Invalid switch - /x"), 0x7F, {}},
    {"MissingRemapFile", "/uNONE.TXT /h", {}, Refused("Cannot read exit-code file - NONE.TXT"), 0x01, {}},
    {"SaveWithoutFlashService", "/obackup.rom", {}, kBanner + kNoFlashService, 0xFD, {"BACKUP.ROM"}},
    // A device as the exit-code file: DOSBox's NUL reads as zero bytes for
    // ever and CON waits for the keyboard; both are refused before /h.
    {"RemapFileIsNul", "/uNUL /h", {}, Refused("Cannot read exit-code file - NUL"), 0x01, {}},
    {"RemapFileIsNulWithExtension", "/unul.txt /h", {}, Refused("Cannot read exit-code file - nul.txt"), 0x01, {}},
    {"RemapFileIsCon", "/uCON /h", {}, Refused("Cannot read exit-code file - CON"), 0x01, {}},
    // A save file that is the ROM file as this DOS resolves names (case,
    // ".", 8.3): refused before anything is written.
    {"SaveFileIsTheRomFile", "/oNEW.ROM /inew.rom", {{"NEW.ROM", "new image"}},
     kBanner + "\nERROR: Save file is the ROM file new.rom\n\n\n", 0x01, {}, true},
    {"SaveFileIsTheRomFileCutTo83", "/o.\\NEWIMAGE1.ROMX /iC:\\NEWIMAGE.ROM", {{"NEWIMAGE.ROM", "new image"}},
     kBanner + "\nERROR: Save file is the ROM file C:\\NEWIMAGE.ROM\n\n\n", 0x01, {}, true},
};

// The release build, the program for a boot disk: its banner, and /n, /pB
// and /pN taken without complaint (the run goes on to look for the flash
// service, which DOSBox does not have).
const std::vector<DosCase> kReleaseCases = {
    {"Help", "/h", {}, Banner(false) + kUsage, 0x00, {}},
    {"EngineeringSwitchesAccepted", "/n /pBN /obackup.rom", {}, Banner(false) + kNoFlashService, 0xFD, {"BACKUP.ROM"}},
};

class Smoke : public DosboxTest<DosCase> {
protected:
    explicit Smoke(const char* exe) : DosboxTest(exe) {}
    void RunCase(const DosCase& c);
};

class DosboxSmoke : public Smoke {
protected:
    DosboxSmoke() : Smoke(KOVDOS_EXE_PATH) {}
};

class ReleaseDosboxSmoke : public Smoke {
protected:
    ReleaseDosboxSmoke() : Smoke(KOVDOS_RELEASE_EXE_PATH) {}
};

void Smoke::RunCase(const DosCase& c) {
    for (const auto& f : c.files) WriteFile(dir_ / "c" / f.first, f.second);

    DosboxRun run = Run(c.args);

    EXPECT_EQ(NormaliseLineEnds(run.output), c.output) << "folder kept: " << dir_;
    EXPECT_EQ(run.exitCode, c.exitCode) << "DOSBox log:\n" << run.log;
    if (c.filesKept)
        for (const auto& f : c.files) EXPECT_EQ(ReadFile(dir_ / "c" / f.first), f.second) << f.first;
    for (const auto& name : c.absentAfter) {
        bool found = false;
        for (const auto& e : fs::directory_iterator(dir_ / "c")) {
            std::string n = e.path().filename().string();
            for (auto& ch : n) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (n == name) found = true;
        }
        EXPECT_FALSE(found) << name << " was created";
    }
}

TEST_P(DosboxSmoke, ConsoleTextAndExitCode) { RunCase(GetParam()); }
TEST_P(ReleaseDosboxSmoke, ConsoleTextAndExitCode) { RunCase(GetParam()); }

auto CaseName = [](const ::testing::TestParamInfo<DosCase>& i) { return std::string(i.param.name); };
INSTANTIATE_TEST_SUITE_P(Cases, DosboxSmoke, ::testing::ValuesIn(kCases), CaseName);
INSTANTIATE_TEST_SUITE_P(Cases, ReleaseDosboxSmoke, ::testing::ValuesIn(kReleaseCases), CaseName);

}  // namespace
