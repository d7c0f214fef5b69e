// One kovsim run: a virtual PC from a board profile, the program on one of
// the two engines, its console text on standard output as it comes, and
// afterwards the flash contents, the event log, the block map and the ending.
#ifndef KOVDOS_TOOLS_KOVSIM_RUN_H
#define KOVDOS_TOOLS_KOVSIM_RUN_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/kovsim/cpu_engine.h"
#include "vpc/stop.h"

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

// Runs and reports; returns kovsim's exit status. Errors of kovsim itself
// (options, files) are reported on standard error with kStatusError.
int Run(const RunOptions& options, RunOutcome* outcome = nullptr);

}  // namespace kovsim

#endif
