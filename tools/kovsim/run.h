// One kovsim run: a virtual PC from a board profile, the program on one of
// the two engines, its console text on standard output as it comes, and
// afterwards the flash contents, the event log, the block map and the ending.
#ifndef KOVDOS_TOOLS_KOVSIM_RUN_H
#define KOVDOS_TOOLS_KOVSIM_RUN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "tools/kovsim/cpu_engine.h"
#include "tools/kovsim/exit_words.h"
#include "tools/kovsim/run_summary.h"
#include "vpc/board.h"
#include "vpc/stop.h"
#include "vpc/weak_cells.h"

namespace vpc {
class Pc;
class Dos;
}

namespace kovsim {

struct RunOptions {
    std::string boardFile;  // empty: the built-in demo board
    std::string engine = "cpu";
    std::string disk = ".";
    std::string program;    // cpu engine: the DOS program (empty: DefaultProgramPath())
    std::string flashOut;
    std::string logFile;
    std::string mapFile;
    std::string statusFile;
    std::optional<uint64_t> seed;
    bool rawConsole = false;  // the program's bytes as written (CR LF line ends)
    CpuLimits limits;
    std::vector<std::string> args;  // the program's own arguments
};

// The program's DOS name, argument 0 on both engines.
constexpr const char* kProgramDosPath = "C:\\KOVDOS.EXE";

// KOVDOS.EXE of the build whose sources this kovsim links (default_program.cpp).
std::string DefaultProgramPath();
// Which build of the program this kovsim links and runs: "the release build",
// "the configured build, an engineering build".
const char* ProgramBuildName();

// Allocates a block from the DOS arena whose owner is the block itself, as a
// program's own block (and its environment) belongs to its PSP.
uint16_t AllocateOwnBlock(vpc::Dos& dos, uint16_t paragraphs, uint16_t owner = 0);

// The native engine: the program's sources built for Linux, in this process
// (once per process: the program's globals start at their initial values
// only once).
void RunNativeEngine(vpc::Pc& pc, const std::vector<std::string>& args);

// Runs the program of `options` (engine, program, arguments, limits) on `pc`
// until it stops; pc.stop() says how. Nothing is reported.
void RunOnPc(vpc::Pc& pc, const RunOptions& options);
// Figures of a run for a caller in the same process (the benchmarks).
struct RunOutcome {
    uint64_t flashBusyUs = 0;  // the flash chip's busy time on the virtual clock
    // cpu engine, with the program's link map: the bytes of stack the program
    // has (from the end of its .bss to its initial SP) and the most it used.
    uint32_t stackRoom = 0;
    uint32_t stackUsed = 0;
};

// The DOS program the cpu engine runs (empty for the native engine).
struct ProgramFile {
    std::string path;
    std::vector<uint8_t> image;
};

// kovsim's checks of the options before anything runs (engine, --program,
// the disk folder); throws std::runtime_error.
void CheckRunOptions(const RunOptions& options);
ProgramFile LoadProgramFile(const RunOptions& options);

// The program's console text as it comes (CR LF shown as LF), and all its
// bytes so far as written.
using ConsoleSink = std::function<void(const std::string& text, const std::string& bytes)>;

// What kovsim learned from one run.
struct RunReport {
    vpc::Stop stop;
    std::vector<std::string> leftBehind;  // after an exit
    RunSummary summary;
    ExitBytes exitBytes{};                // the exit codes as the run's /u files left them
    std::string boardName;
    std::vector<uint8_t> flash;           // the flash afterwards
    std::vector<vpc::WeakCell> weak;      // and its weak cells
    std::string log;                      // the event log's lines, when options.logFile is set
    bool consoleEndsLine = true;          // the program's last text ended its line

    // The outcomes the exit code stands for ("ERROR_WRITE_FLASH"), "" for
    // another ending or a code that none has.
    std::string keywords() const;
    // The ending for the block map and the fleet, with the exit code's meaning.
    std::string endingPhrase() const;
};

// One run of options' program on `board`, its console text to `console`
// (none: not shown). Throws std::runtime_error for kovsim's own errors.
RunReport RunBoard(const vpc::BoardProfile& board, const RunOptions& options, const ProgramFile& program,
                   const ConsoleSink& console, RunOutcome* outcome = nullptr);

// The program's arguments as one line: "/q /iDEMO.ROM".
std::string ProgramArguments(const std::vector<std::string>& args);

// Runs and reports; returns kovsim's exit status. Errors of kovsim itself
// (options, files) are reported on standard error with kStatusError.
int Run(const RunOptions& options, RunOutcome* outcome = nullptr);

}  // namespace kovsim

#endif
