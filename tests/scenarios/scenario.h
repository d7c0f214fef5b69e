// The scenario table: whole runs of the program on a virtual board, each run
// on both engines (native and cpu) in a child process of its own. A scenario
// is one row (a struct literal); files tests/scenarios/scenarios_*.cpp each
// add their rows with AddScenarios.
//
// Every row checks its own expectations on both engines, and the engines must
// agree byte for byte on the console text, the ending and exit code, the flash
// contents afterwards and the sequence of firmware commands, and on what the
// program left behind at its exit (XMS blocks and A20 enables, segment limits,
// GDTR/IDTR, A20, NMI, interrupt flag, vectors, the flash interface and its
// buffer), and on kovsim's summary of the run. A row fails when anything is
// left behind that it does not declare.
#ifndef KOVDOS_TESTS_SCENARIOS_SCENARIO_H
#define KOVDOS_TESTS_SCENARIOS_SCENARIO_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/scenarios/kovsim_process.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace kovsim_test {

// A file on the program's disk (drive C:).
struct DiskFile {
    std::string name;  // may name folders on the way ("SUB/NEW.ROM"): they are made
    std::string bytes;        // the contents, unless romPreset is set
    std::string romPreset;    // a ROM image of the ROM builder for the scenario's board
    std::function<void(vpc::RomSettings&)> editRom;  // changes to the preset's settings
    std::optional<uint32_t> romSize;                 // cut or pad (FFh) the image to this size
    // Changes to the built image's bytes, with the builder's layout (after romSize).
    std::function<void(std::vector<uint8_t>&, const vpc::RomLayout&)> editImage;
    bool readOnly = false;  // without write permission: DOS sees the read-only attribute
};

enum class FlashAfter {
    Unchanged,  // as the board started
    Image,      // equal to the disk file named by flashImage
    Unchecked,  // only the engines' agreement counts
    ImageInRanges,  // flashImage inside imageRanges, the board's initial contents elsewhere
};

// A range of flash addresses (the firmware's address space).
struct FlashRange {
    uint32_t address = 0;
    uint32_t size = 0;
};

// What a file of the disk must be after the run.
enum class DiskAfter {
    Absent,
    AsWritten,           // the bytes the row put there, unchanged
    InitialFlash,        // the board's flash contents before the run, byte for byte
    InitialFlashPrefix,  // the first `size` bytes of them, and nothing more
    Size,                // `size` bytes long
};

struct DiskCheck {
    std::string name;
    DiskAfter is = DiskAfter::Absent;
    uint32_t size = 0;
};

// An expectation on the event log: events of `kind` whose text contains
// `text` and whose named fields have the given values; count -1: at least one.
struct LogCheck {
    std::string kind;
    std::string text;
    int count = -1;
    std::vector<std::pair<std::string, uint64_t>> values;
};

struct Scenario {
    std::string name;                  // letters, digits and '_'
    std::string boardToml;             // a board profile; empty: the built-in demo board
    std::vector<DiskFile> files;
    std::vector<std::string> args;     // the program's arguments
    std::optional<std::string> console;          // the exact console text
    std::vector<std::string> consoleContains;    // pieces it must contain
    std::string ending = "exit";       // "exit", "reset", "power_loss", "fault", "timeout"
    int exitCode = 0;                  // for "exit"
    FlashAfter flash = FlashAfter::Unchanged;
    std::string flashImage;            // the disk file the flash must equal (FlashAfter::Image)
    std::vector<LogCheck> log;
    // Events that must occur in this order (others may lie between); count is not used.
    std::vector<LogCheck> logInOrder;
    // The board's first flash contents: the ROM builder's "demo-old" image for
    // the board with these changes (instead of the board's own).
    std::function<void(vpc::RomSettings&)> editFlash;
    // The builder's preset those first contents start from ("demo-old" unless
    // given), and changes to their bytes after the build; either one makes
    // the row's first flash as editFlash does.
    std::string flashPreset;
    std::function<void(std::vector<uint8_t>&)> editFlashBytes;
    std::vector<FlashRange> imageRanges;  // for FlashAfter::ImageInRanges
    std::vector<DiskCheck> diskAfter;     // files of the disk after the run
    // cpu engine: the run is stopped (ending "timeout") after this many of the
    // program's instructions; 0: only the harness's time bound. For rows whose
    // fault is a walk that goes round and round.
    uint64_t maxInstructions = 0;
    // What kovsim reports left behind at the exit, exactly (in any order):
    // each row that leaves something says what and why. Empty: nothing.
    std::vector<std::string> leftBehind;
    // The build of the program the row runs (both engines): the configured
    // one, or the release build for the paths only it can reach.
    Build build = Build::Configured;
    // kovsim's account of the run (its status file): each block's final
    // state in flash address order, in the block map's words, e.g.
    // "00090000h failed after 6 retries (erase refused)". Empty: not checked.
    std::vector<std::string> blockStates;
    // What kovsim finds the flash holds afterwards: "old", "image" or
    // "neither", and then the blocks erased and mixed. Empty: not checked.
    std::string flashNow;
    std::vector<std::string> flashErased, flashMixed;
};

// Texts of kovsim's left-behind report that rows declare.
using vpc::kLeftFirmwareBuffer;
using vpc::kLeftInterfaceOpen;

bool AddScenarios(std::vector<Scenario> rows);
const std::vector<Scenario>& AllScenarios();

// The demo board's eight blocks, 00080000h to 000F0000h, each with its
// words for Scenario::blockStates.
std::vector<std::string> DemoBlockStates(const std::vector<std::string>& words);

// Texts of the program used by many rows.
std::string BannerText(Build build = Build::Configured);
std::string UsageText();
// A refused command line: the program's line naming what it refused, then the usage.
std::string RefusedText(const std::string& refusal);
// /?: the usage line and the switch list after the banner.
std::string SwitchListText();

}  // namespace kovsim_test

#endif
