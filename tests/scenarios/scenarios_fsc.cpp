// Scenarios of an "$FSC" service: the program does not close the service at
// its exit (no close command), so the service stays open and keeps the
// buffer it was given; both are declared left behind. Everything else the
// program took goes back on every exit, the normal end and error exits after
// flat mode and the image block: extended memory, flat mode, A20 as the
// program found it, NMI, the ROM file (the harness fails a row on anything
// else left behind). A reset or power-off ending closes the service itself.
#include <string>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

std::string FscBoard(const std::string& more = "") {
    return "name = \"fsc\"\nsignatures = [ { signature = \"$FSC\", offset = 0xE000 } ]\n" + more;
}

const std::string kHead =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
    "\n Advance Check.........\n";

// What an "$FSC" run leaves by rule: the open service and its buffer.
const std::vector<std::string> kFscRule = {kLeftInterfaceOpen, kLeftFirmwareBuffer};

const LogCheck kNoClose{.kind = "flash_cmd", .text = "close", .count = 0};
// The ROM file is closed by the program (its C library at the latest), not by
// DOS at the exit.
const LogCheck kNoFileLeftToDos{.kind = "dos", .text = "closed at exit", .count = 0};
const LogCheck kRomFileClosed{.kind = "dos", .text = "close DEMO.ROM"};

void BadModule(vpc::RomSettings& s) { s.modules.at(0).wrongSum = true; }
void PowerOffEntry(vpc::RomSettings& s) { s.entries.at(0).version = 0x0204; }

const bool added = AddScenarios({
    // The normal end on the XMS path: the image block is freed (and the copy
    // of the flash for its main-BIOS check before it).
    {.name = "fsc_update_through_xms_keeps_only_the_open_service",
     .boardToml = FscBoard(),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "\n Please restart your computer ",
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {kNoClose, kNoFileLeftToDos,
             {.kind = "far_call", .text = "xms", .count = 2, .values = {{"eax", 0x0A00}}}},
     .leftBehind = kFscRule},
    // An error exit after flat mode, with the image in the program's own
    // extended memory, on a board whose A20 was on at the start: A20 stays on.
    {.name = "fsc_bad_checksum_on_the_flat_path_with_a20_on_at_start",
     .boardToml = FscBoard("xms = false\na20AtStart = true\n"),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = BadModule}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "\nERROR: The Main BIOS checksum is bad.\n\n\n",
     .exitCode = 0xFC,
     .log = {kNoClose, kNoFileLeftToDos, {.kind = "flash_cmd", .text = "erase", .count = 0},
             {.kind = "int", .count = 0, .values = {{"vector", 0x15}, {"eax", 0x2400}}}},
     .leftBehind = kFscRule},
    // An error exit with the ROM file still open: no block for the image.
    {.name = "fsc_out_of_memory_with_the_rom_file_open",
     .boardToml = FscBoard("extendedKiB = 256\n"),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
                "\nERROR: Out of memory\n\n\n",
     .exitCode = 0x22,
     .log = {kNoClose, kNoFileLeftToDos, {.kind = "dos", .text = "close DEMO.ROM", .count = 2}},
     .leftBehind = kFscRule},
    // The last error exit, after the passes, with DOS loaded high: A20 is
    // still DOS's at the end.
    {.name = "fsc_cells_that_never_program_with_dos_high",
     .boardToml = FscBoard("dosHigh = true\nfaults = [ { kind = \"stuck_bits\", address = 0x90010, value = 0xFF } ]\n"),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/iDEMO.ROM"},
     .consoleContains = {"\nERROR: Block data does not match file: 0x00090000 ,\n"},
     .exitCode = 0x45,
     .flash = FlashAfter::Unchecked,
     .log = {kNoClose, kNoFileLeftToDos, kRomFileClosed,
             {.kind = "far_call", .text = "xms", .count = 0, .values = {{"eax", 0x0500}}}},
     .leftBehind = kFscRule},
    // The power-off ending closes the service before it asks for the power
    // button: then nothing at all is left.
    {.name = "fsc_power_off_ending_closes_the_service",
     .boardToml = FscBoard(),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = PowerOffEntry}},
     .args = {"/q", "/iDEMO.ROM"},
     .consoleContains = {"\n Please press power button to shut down the system "},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {{.kind = "flash_cmd", .text = "close", .count = 1}, kNoFileLeftToDos}},
});

}  // namespace
}  // namespace kovsim_test
