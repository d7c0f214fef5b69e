// Scenarios of how a run ends on the machine: the firmware's reset after an
// update whose image asks for it, a power loss in mid-update, and a program
// under a protected-mode host, which must refuse to run.
#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const bool added = AddScenarios({
    {.name = "update_asking_for_reset_ends_by_reset",
     .files = {{.name = "RESET.ROM",
                .romPreset = "demo-new",
                .editRom = [](vpc::RomSettings& s) { s.entries.at(0).version |= 0x02; }}},
     .args = {"/iRESET.ROM"},
     .consoleContains = {"\n The system will reset "},
     .ending = "reset",
     .flash = FlashAfter::Image,
     .flashImage = "RESET.ROM",
     .log = {{.kind = "flash_cmd", .text = "reset", .count = 1}},
     .blockStates = DemoBlockStates({"verified", "verified", "verified", "verified", "verified", "verified",
                                     "verified", "verified"}),
     .flashNow = "image"},
    {.name = "power_lost_in_mid_update",
     .boardToml = "name = \"power-cut\"\nfaults = [ { kind = \"power_loss\", after = 600, count = 1 } ]\n",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/iDEMO.ROM"},
     .consoleContains = {" Erasing flash ..... ", " Writing flash ..... "},
     .ending = "power_loss",
     .flash = FlashAfter::Unchecked,
     .log = {{.kind = "flash_cmd_power_loss", .count = 1}},
     // After firmware command 600 of 1547: 80000h written but its first KiB,
     // held back to the end of the update, 90000h being written, the other
     // main blocks erased, the boot block not reached.
     .blockStates = DemoBlockStates({"written, not verified (63 of 64 KiB written)",
                                     "written, not verified (17 of 64 KiB written)", "erased", "erased", "erased",
                                     "erased", "erased", "not reached (the run ended)"}),
     .flashNow = "neither",
     .flashErased = {"000A0000h", "000B0000h", "000C0000h", "000D0000h", "000E0000h"},
     .flashMixed = {"00080000h", "00090000h"}},
    {.name = "protected_mode_host_refused",
     .boardToml = "name = \"under-a-host\"\nprotectedMode = true\n",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/iDEMO.ROM"},
     .console = BannerText() + "\nERROR: This program must be run in MS-DOS mode\n\n\n",
     .exitCode = 0x50,
     .log = {{.kind = "flash_cmd", .count = 0}}},
});

}  // namespace
}  // namespace kovsim_test
