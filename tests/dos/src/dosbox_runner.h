// Running a DOS program under DOSBox, headless, and collecting what it left.
//
// Each run gets a folder of its own: `dir`/c is mounted as C: and holds the
// program and whatever the caller put there; a batch file runs the program with
// its output redirected to OUT.TXT and records ERRORLEVEL in RC.TXT (DOSBox's
// own exit status is always 0).
#ifndef KOVDOS_TESTS_DOS_DOSBOX_RUNNER_H
#define KOVDOS_TESTS_DOS_DOSBOX_RUNNER_H

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

struct DosboxConfig {
    bool xms = true;
    bool ems = true;
    bool umb = true;
};

struct DosboxRun {
    std::string output;  // the program's handle 1
    int exitCode = -1;   // -1: no exit code recorded
    std::string log;     // DOSBox's own messages
};

bool DosboxInstalled();

// Copies `exe` onto C: (under its own file name) and runs it with `args`.
DosboxRun RunUnderDosbox(const std::filesystem::path& dir, const std::filesystem::path& exe,
                         const std::string& args, const DosboxConfig& config = DosboxConfig());
// Runs one command line of DOSBox's shell on C: as it is (a batch file of the
// caller's with CALL, so that the ERRORLEVEL after it is recorded); `output`
// is what it wrote to OUT.TXT, if it redirects there.
DosboxRun RunLineUnderDosbox(const std::filesystem::path& dir, const std::string& line,
                             const DosboxConfig& config = DosboxConfig());

std::string ReadFile(const std::filesystem::path& p);
void WriteFile(const std::filesystem::path& p, const std::string& text);
// CR LF as LF: DOS text (the program's console, its files, batch output)
// ends its lines with CR LF.
std::string NormaliseLineEnds(const std::string& s);

// Fixture of the DOSBox tests: skipped without DOSBox or without the DOS
// build; every test gets a fresh folder, kept only when the test failed.
template <class Param>
class DosboxTest : public ::testing::TestWithParam<Param> {
protected:
    explicit DosboxTest(const char* exe) : exe_(exe) {}

    void SetUp() override {
        if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "DOS programs are not built (KOVDOS_BUILD_DOS=OFF)";
        if (!DosboxInstalled()) GTEST_SKIP() << "dosbox is not installed: DOSBox test skipped";
        ASSERT_TRUE(std::filesystem::exists(exe_)) << exe_ << " missing";
        char pattern[] = "/tmp/kovdos-dosbox-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        std::filesystem::create_directory(dir_ / "c");
    }

    void TearDown() override {
        if (!dir_.empty() && !this->HasFailure()) std::filesystem::remove_all(dir_);
    }

    DosboxRun Run(const std::string& args, const DosboxConfig& config = DosboxConfig()) {
        return RunUnderDosbox(dir_, exe_, args, config);
    }

    std::filesystem::path exe_;
    std::filesystem::path dir_;  // dir_/c is C:
};

#endif
