/*
 * Runs DOS command lines in a headless DOSBox and reads the outcome back from files, as nothing
 * else comes out of the emulator. RunUnderDosbox copies the program to C: and hands a redirected
 * command line to RunLineUnderDosbox, which writes RUN.BAT and dosbox.conf, starts DOSBox and
 * waits. The folder's c subfolder has to exist beforehand, and a folder shared by two runs would
 * mix up their results.
 */
#include "tests/dos/src/dosbox_runner.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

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

// Drops a CR only directly before an LF. A lone CR stays, and CR CR LF becomes CR LF.
std::string NormaliseLineEnds(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    return r;
}

bool DosboxInstalled() { return std::system("command -v dosbox >/dev/null 2>&1") == 0; }

DosboxRun RunUnderDosbox(const fs::path& dir, const fs::path& exe, const std::string& args,
                         const DosboxConfig& config) {
    std::string name = exe.filename().string();
    fs::copy_file(exe, dir / "c" / name, fs::copy_options::overwrite_existing);
    return RunLineUnderDosbox(dir, name + " " + args + " > OUT.TXT", config);
}

DosboxRun RunLineUnderDosbox(const fs::path& dir, const std::string& line, const DosboxConfig& config) {
    fs::path drive = dir / "c";
    // ERRORLEVEL n is true for every exit code >= n: the last SET that runs
    // is the exact code.
    std::string bat = line + "\r\n";
    // For exit code 5 the lines for 0 to 5 run and those from 6 on don't, which leaves RC=5.
    for (int n = 0; n < 256; ++n) bat += "if errorlevel " + std::to_string(n) + " set RC=" +
                                         std::to_string(n) + "\r\n";
    bat += "echo %RC%> RC.TXT\r\n";
    WriteFile(drive / "RUN.BAT", bat);

    auto onOff = [](bool b) { return b ? "true" : "false"; };
    WriteFile(dir / "dosbox.conf",
              std::string("[sdl]\nfullscreen=false\noutput=surface\n"
                          "[dosbox]\nmemsize=16\n"
                          "[cpu]\ncore=dynamic\ncycles=fixed 50000\n"
                          "[mixer]\nnosound=true\n[sblaster]\nsbtype=none\n[gus]\ngus=false\n"
                          "[speaker]\npcspeaker=false\ntandy=off\ndisney=false\n"
                          "[midi]\nmpu401=none\nmididevice=none\n"
                          "[dos]\nxms=") +
                  onOff(config.xms) + "\nems=" + onOff(config.ems) + "\numb=" + onOff(config.umb) +
                  "\n[autoexec]\nmount c \"" + drive.string() + "\"\nc:\ncall RUN.BAT\nexit\n");

    // HOME points into the folder so that DOSBox keeps its own files there.
    std::string cmd = "cd '" + dir.string() + "' && HOME='" + dir.string() +
                      "' SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 60 dosbox -conf "
                      "dosbox.conf >dosbox.log 2>&1";
    // The status is ignored: a run killed after 60 seconds leaves no RC.TXT, and exitCode stays
    // -1.
    std::system(cmd.c_str());

    DosboxRun run;
    run.output = ReadFile(drive / "OUT.TXT");
    run.log = ReadFile(dir / "dosbox.log");
    std::string rc = ReadFile(drive / "RC.TXT");
    // A missing file reads as an empty string. The digit check keeps std::stoi from throwing on
    // anything else; it stops at the line end after the number.
    if (!rc.empty() && std::isdigit(static_cast<unsigned char>(rc[0])))
        run.exitCode = std::stoi(rc);
    return run;
}
