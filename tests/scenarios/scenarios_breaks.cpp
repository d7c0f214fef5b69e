// Scenarios of Ctrl-C, Ctrl-Break and critical errors: the program keeps
// DOS's INT 23h from ending it mid-flash and has DOS's INT 24h fail the call,
// which ends in the program's own error line and code.
#include <string>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const DiskFile kNewRom{.name = "DEMO.ROM", .romPreset = "demo-new"};
const std::string kHead =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n";
const std::string kRestart = "\n Please restart your computer ";
const LogCheck kOneCtrlC{.kind = "dos", .text = "Ctrl-C seen", .count = 1};

// The demo board with one fault of its DOS; BREAK ON when `breakOn`.
std::string DosFaultBoard(const std::string& fault, bool breakOn = false) {
    return std::string("name = \"dos-fault\"\n") + (breakOn ? "dosBreak = true\n" : "") + "faults = [ " + fault +
           " ]\n";
}

const bool added = AddScenarios({
    // A Ctrl-C at the 801st console write, in the write pass: DOS echoes it
    // and calls INT 23h, the program's handler has DOS do the write again,
    // and the update runs to its end.
    {.name = "ctrl_c_in_the_write_pass_is_ignored_and_the_update_ends",
     .boardToml = DosFaultBoard("{ kind = \"ctrl_break\", after = 800, count = 1 }"),
     .files = {kNewRom},
     .args = {"/iDEMO.ROM"},
     .consoleContains = {" Writing flash ..... 0x000A2C00 (27%) \r^C\n Writing flash ..... 0x000A3000 (27%) \r",
                         kRestart},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {kOneCtrlC},
     .blockStates = DemoBlockStates(std::vector<std::string>(8, "verified")),
     .flashNow = "image"},
    // With BREAK ON every DOS call checks: a Ctrl-C among the save's seeks
    // and writes, and one among the seeks and reads of the ROM file.
    {.name = "ctrl_c_during_the_save_is_ignored",
     .boardToml = DosFaultBoard("{ kind = \"ctrl_break\", after = 21, count = 1 }", true),
     .args = {"/q", "/oSAVE.BIN"},
     .console = "^C\n Write to file ...ok\n",
     .exitCode = 0x42,
     .log = {kOneCtrlC},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}}},
    {.name = "ctrl_c_during_the_rom_file_read_is_ignored",
     .boardToml = DosFaultBoard("{ kind = \"ctrl_break\", after = 25, count = 1 }", true),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "^C\n\n Advance Check.........\n" + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {kOneCtrlC}},
    // A critical error: the program's INT 24h handler fails the call, and the
    // program ends with its own error before the flash is touched.
    {.name = "critical_error_reading_the_rom_file_ends_before_the_flash",
     .boardToml = DosFaultBoard("{ kind = \"disk_error\", count = 1 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "\nERROR: Unable to read from disk\n\n\n",
     .exitCode = 0x31,
     .log = {{.kind = "dos", .text = "critical error 0Bh reading DEMO.ROM, INT 24h", .count = 1},
             {.kind = "flash_cmd", .text = "erase", .count = 0}},
     .flashNow = "old"},
    // A read of the exit-code file that fails could cut a code short ("7F"
    // to "7"): the file is refused, as for a code that is not hex.
    {.name = "critical_error_reading_the_exit_code_file_refuses_it",
     .boardToml = DosFaultBoard("{ kind = \"disk_error\", count = 1 }"),
     .files = {{.name = "CODES.TXT", .bytes = "ERROR_OPEN_IN_FILE = 7E\r\n"}},
     .args = {"/q", "/uCODES.TXT", "/iMISSING.ROM"},
     .console = "\nERROR: CODES.TXT line 1: the file cannot be read\n\n",
     .exitCode = 0x01,
     .log = {{.kind = "dos", .text = "critical error 0Bh reading CODES.TXT, INT 24h", .count = 1}}},
    {.name = "critical_error_writing_the_save_file_ends_in_its_error",
     .boardToml = DosFaultBoard("{ kind = \"disk_error\", value = 0x02, count = 1 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = "\nERROR: Unable to write to disk\n\n\n",
     .exitCode = 0x33,
     .log = {{.kind = "dos", .text = "critical error 02h writing SAVE.BIN, INT 24h", .count = 1}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Size, .size = 0}},
     .flashNow = "old"},
});

}  // namespace
}  // namespace kovsim_test
