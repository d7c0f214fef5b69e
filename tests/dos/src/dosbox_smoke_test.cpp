// KOVDOS.EXE under DOSBox: console text and exit code of whole runs.
//
// Each case runs in its own folder, mounted as C: with the program and the
// case's files; a batch file runs the program with its output redirected to
// OUT.TXT and records ERRORLEVEL in RC.TXT. Line ends of the console text are
// compared as "\n" (CR LF and LF alike).
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kUsage = " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n";
const std::string kBanner = std::string("ZUL Firmware Update Utility - Version 1.19") +
                            (KOVDOS_ENGINEERING_BUILD ? "(VELD V2.36ES(07.08.31BA))"
                                                      : "(VELD V2.36(07.08.31BA))") +
                            "\n" + KOVDOS_BANNER_NOTICE + "\n\n";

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
    {"RefusedSwitch", "/x", {}, kUsage, 0x01, {}},
    {"RemapFileChangesCommandLineCode", "/uMAP.TXT /x",
     {{"MAP.TXT", "ERROR_COMMAND_LINE = 7F\r\n"}}, kUsage, 0x7F, {}},
    {"BlanksAndTabsBetweenArguments", " /uMAP.TXT\t \t/x ",
     {{"MAP.TXT", "ERROR_COMMAND_LINE = 7F\r\n"}}, kUsage, 0x7F, {}},
    {"MissingRemapFile", "/uNONE.TXT /h", {}, kUsage, 0x01, {}},
    {"SaveWithoutFlashService", "/obackup.rom", {},
     kBanner + "ASF Signature not found\n\nERROR: BIOS has no flash information available\n\n",
     0xFD, {"BACKUP.ROM"}},
    // A device as the exit-code file: DOSBox's NUL reads as zero bytes for
    // ever and CON waits for the keyboard; both are refused before /h.
    {"RemapFileIsNul", "/uNUL /h", {}, kUsage, 0x01, {}},
    {"RemapFileIsNulWithExtension", "/unul.txt /h", {}, kUsage, 0x01, {}},
    {"RemapFileIsCon", "/uCON /h", {}, kUsage, 0x01, {}},
    // A save file that is the ROM file as this DOS resolves names (case,
    // ".", 8.3): refused before anything is written.
    {"SaveFileIsTheRomFile", "/oNEW.ROM /inew.rom", {{"NEW.ROM", "new image"}},
     kBanner + "\nERROR: Save file is the ROM file new.rom\n\n\n", 0x01, {}, true},
    {"SaveFileIsTheRomFileCutTo83", "/o.\\NEWIMAGE1.ROMX /iC:\\NEWIMAGE.ROM", {{"NEWIMAGE.ROM", "new image"}},
     kBanner + "\nERROR: Save file is the ROM file C:\\NEWIMAGE.ROM\n\n\n", 0x01, {}, true},
};

std::string ReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

std::string NormaliseLineEnds(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    return r;
}

bool DosboxInstalled() { return std::system("command -v dosbox >/dev/null 2>&1") == 0; }

struct DosRun {
    std::string output;
    int exitCode = -1;  // -1: no exit code recorded
    std::string log;
};

// Runs KOVDOS.EXE with `args` in a fresh folder `dir` that holds the case's files.
DosRun RunUnderDosbox(const fs::path& dir, const std::string& args) {
    fs::path drive = dir / "c";
    fs::copy_file(KOVDOS_EXE_PATH, drive / "KOVDOS.EXE", fs::copy_options::overwrite_existing);

    // ERRORLEVEL n is true for every exit code >= n: the last SET that runs
    // is the exact code.
    std::string bat = "KOVDOS.EXE " + args + " > OUT.TXT\r\n";
    for (int n = 0; n < 256; ++n) bat += "if errorlevel " + std::to_string(n) + " set RC=" +
                                         std::to_string(n) + "\r\n";
    bat += "echo %RC%> RC.TXT\r\n";
    WriteFile(drive / "RUN.BAT", bat);

    WriteFile(dir / "dosbox.conf",
              "[sdl]\nfullscreen=false\noutput=surface\n"
              "[dosbox]\nmemsize=16\n"
              "[cpu]\ncore=dynamic\ncycles=fixed 50000\n"
              "[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
              "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
              "[midi]\nmpu401=none\nmididevice=none\n"
              "[dos]\nxms=true\nems=true\numb=true\n"
              "[autoexec]\nmount c \"" + drive.string() + "\"\nc:\ncall RUN.BAT\nexit\n");

    // HOME points into the folder so that DOSBox keeps its own files there.
    std::string cmd = "cd '" + dir.string() + "' && HOME='" + dir.string() +
                      "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox -conf "
                      "dosbox.conf >dosbox.log 2>&1";
    std::system(cmd.c_str());

    DosRun run;
    run.output = ReadFile(drive / "OUT.TXT");
    run.log = ReadFile(dir / "dosbox.log");
    std::string rc = ReadFile(drive / "RC.TXT");
    if (!rc.empty() && std::isdigit(static_cast<unsigned char>(rc[0]))) run.exitCode = std::stoi(rc);
    return run;
}

class DosboxSmoke : public ::testing::TestWithParam<DosCase> {
protected:
    void SetUp() override {
        if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "KOVDOS.EXE is not built (KOVDOS_BUILD_DOS=OFF)";
        if (!DosboxInstalled()) GTEST_SKIP() << "dosbox is not installed: DOS smoke test skipped";
        ASSERT_TRUE(fs::exists(KOVDOS_EXE_PATH)) << KOVDOS_EXE_PATH << " missing";
        char pattern[] = "/tmp/kovdos-dosbox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::create_directory(dir_ / "c");
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }
    fs::path dir_;
};

TEST_P(DosboxSmoke, ConsoleTextAndExitCode) {
    const DosCase& c = GetParam();
    for (const auto& f : c.files) WriteFile(dir_ / "c" / f.first, f.second);

    DosRun run = RunUnderDosbox(dir_, c.args);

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

INSTANTIATE_TEST_SUITE_P(Cases, DosboxSmoke, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DosCase>& i) { return i.param.name; });

}  // namespace
