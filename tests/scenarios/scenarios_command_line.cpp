// Scenarios of the command line: usage, /h, /?, refused switches, /u remapping
// and the exit-code file's rules, the words DOS makes of the command tail,
// and the demo update that `./build.sh demo` shows.
#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

// The exit-code file as technicians write it, with the typos that used to
// change what a code means. Each row asks for a ROM file that is not there
// (ERROR_OPEN_IN_FILE, 30h), or updates a write-protected board
// (ERROR_NO_BIOS_SUPPORT, FDh), after the file has been read.
const std::string kQuietStart = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n";
const std::string kNoRomFile = kQuietStart + "\nERROR: Unable to open ROM file.\n\n";

struct RemapRow {
    const char* name;
    const char* codes;     // CODES.TXT
    bool writeProtected;   // else the ROM file is missing
    std::string console;
    int exitCode;
};

std::vector<Scenario> RemapRows() {
    const RemapRow rows[] = {
        // A code that is not hex, or above FFh, used to read as 00h.
        {"remap_code_that_is_not_hex_refuses_the_file", "ERROR_NO_BIOS_SUPPORT = ZZ\r\n", true,
         "\nERROR: CODES.TXT line 1: ERROR_NO_BIOS_SUPPORT needs a code of one or two hex digits\n\n", 0x01},
        {"remap_code_above_ff_refuses_the_file", "ERROR_MEM_FREE = 23\r\nERROR_OPEN_IN_FILE = 100\r\n", false,
         "\nERROR: CODES.TXT line 2: ERROR_OPEN_IN_FILE needs a code of one or two hex digits\n\n", 0x01},
        {"remap_code_with_0x_is_read_as_hex", "ERROR_OPEN_IN_FILE = 0x7E\r\n", false, kNoRomFile, 0x7E},
        // A failure with the code of success would look like one to the batch file.
        {"remap_failure_with_the_code_of_success_refuses_the_file", "ERROR_OPEN_IN_FILE = 00\r\n", false,
         "\nERROR: CODES.TXT line 1: ERROR_OPEN_IN_FILE would share code 00h with NO_FLASH_ERROR\n\n", 0x01},
        // Lines of their own: without blanks around "=", with lone CRs, and
        // nothing after a Ctrl-Z.
        {"remap_line_without_blanks_leaves_the_next_line_alone", "ERROR_MEM_FREE=23\r\nERROR_OPEN_IN_FILE = 7E\r\n",
         false, kNoRomFile, 0x7E},
        {"remap_file_with_lone_cr_line_ends", "ERROR_MEM_FREE = 23\rERROR_OPEN_IN_FILE = 7E\r", false, kNoRomFile,
         0x7E},
        {"remap_file_ends_at_ctrl_z",
         "ERROR_OPEN_IN_FILE = 7E\r\n\x1A" "REM the old codes\r\nERROR_OPEN_IN_FILE = 00\r\n", false, kNoRomFile,
         0x7E},
        // A keyword the program does not know is named, and its line passed over.
        {"remap_unknown_keyword_is_named", "ERROR_OPEN_IN_FLE = 7E\r\n", false,
         "WARNING: CODES.TXT line 1: unknown keyword \"ERROR_OPEN_IN_FLE\" ignored\n" + kNoRomFile, 0x30},
    };
    std::vector<Scenario> out;
    for (const RemapRow& r : rows) {
        Scenario s{.name = r.name,
                   .files = {{.name = "CODES.TXT", .bytes = r.codes}},
                   .args = {"/q", "/uCODES.TXT", r.writeProtected ? "/iNEW.ROM" : "/iMISSING.ROM"},
                   .console = r.console,
                   .exitCode = r.exitCode,
                   .log = {{.kind = "flash_cmd", .text = "erase", .count = 0},
                           {.kind = "flash_cmd", .text = "write", .count = 0}}};
        if (r.writeProtected) {
            s.boardToml = "name = \"protected\"\nwriteProtect = true\n";
            s.files.push_back({.name = "NEW.ROM", .romPreset = "demo-new"});
        }
        out.push_back(std::move(s));
    }
    return out;
}

const bool remapsAdded = AddScenarios(RemapRows());

const bool added = AddScenarios({
    {.name = "no_arguments_prints_usage",
     .console = UsageText(),
     .exitCode = 0x01,
     .log = {{.kind = "flash_cmd", .count = 0}}},
    {.name = "help_prints_banner_and_usage",
     .args = {"/h"},
     .console = BannerText() + UsageText(),
     .exitCode = 0x00},
    {.name = "help_switch_lists_the_switches",
     .args = {"/?"},
     .console = BannerText() + SwitchListText(),
     .exitCode = 0x00,
     .log = {{.kind = "flash_cmd", .count = 0}}},
    {.name = "unknown_switch_refused",
     .args = {"/x"},
     .console = RefusedText("Invalid switch - /x"),
     .exitCode = 0x01,
     .log = {{.kind = "flash_cmd", .count = 0}}},
    {.name = "quiet_with_extra_letter_refused",
     .args = {"/qq"},
     .console = RefusedText("Invalid switch - /qq"),
     .exitCode = 0x01},
    {.name = "help_with_extra_letter_refused",
     .args = {"/hx"},
     .console = RefusedText("Invalid switch - /hx"),
     .exitCode = 0x01},
    {.name = "remap_file_changes_command_line_code",
     .files = {{.name = "REMAP.TXT", .bytes = "ERROR_COMMAND_LINE = 7F  refused command lines\n"}},
     .args = {"/uREMAP.TXT", "/x"},
     .console = RefusedText("Invalid switch - /x"),
     .exitCode = 0x7F},
    {.name = "remap_file_missing_refuses_before_help",
     .args = {"/uMISSING.TXT", "/h"},
     .console = RefusedText("Cannot read exit-code file - MISSING.TXT"),
     .exitCode = 0x01},
    // The arguments reach the program as one command tail that its start-up
    // splits on blanks and tabs: "/i DEMO.ROM" is "/i" with no name, then a
    // word that is no switch.
    {.name = "blank_inside_an_argument_splits_it",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/i DEMO.ROM"},
     .console = RefusedText("Invalid parameter - DEMO.ROM"),
     .exitCode = 0x01,
     .log = {{.kind = "flash_cmd", .count = 0}}},
    {.name = "blanks_and_tabs_around_an_argument_are_dropped",
     .args = {" \t/h\t "},
     .console = BannerText() + UsageText(),
     .exitCode = 0x00},
    {.name = "demo_update_reprograms_every_block",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/iDEMO.ROM"},
     .consoleContains = {" Erasing BootBlock ... ", "\n Please restart your computer "},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {{.kind = "flash_cmd", .text = "erase"}, {.kind = "flash_cmd", .text = "reset", .count = 0}}},
});

}  // namespace
}  // namespace kovsim_test
