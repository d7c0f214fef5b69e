// Scenarios of the command line: usage, /h, /?, refused switches, /u remapping,
// the words DOS makes of the command tail, and the demo update that
// `./build.sh demo` shows.
#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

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
