// Scenarios of the program sequence: the save-only run, remapped success,
// refused images, the pass-group repetition and its final report, the reset
// and power-off endings, /s, /k and a 4 KiB window.
#include <algorithm>
#include <cstdio>
#include <string>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const std::string kRestart = "\n Please restart your computer ";

// The demo board with 4 KiB blocks: a 4096-byte window.
std::string SmallBlockBoard() {
    std::string toml = "name = \"small-blocks-512k\"\nbootBlockCount = 4\nblocks = [\n";
    char line[64];
    for (uint32_t a = 0x80000; a < 0x100000; a += 0x1000) {
        std::snprintf(line, sizeof line, "  { address = 0x%X, size = 0x1000 },\n", a);
        toml += line;
    }
    return toml + "]\n";
}

// Every bit of one byte of block 90000h is stuck: its verify never matches.
const char* const kStuckBoard =
    "name = \"stuck\"\n"
    "faults = [ { kind = \"stuck_bits\", address = 0x90010, value = 0xFF } ]\n";

void ResetEntry(vpc::RomSettings& s) { s.entries.at(0).version = 0x0202; }
void PowerOffEntry(vpc::RomSettings& s) { s.entries.at(0).version = 0x0204; }
void BadModule(vpc::RomSettings& s) { s.modules.at(0).wrongSum = true; }
void PatchableHeader(vpc::RomSettings& s) { s.mainOffset = 0x1A; }
// An NC-block header at the start of block E0000h whose region is that block.
void NcBlockAtE0000(std::vector<uint8_t>& image, const vpc::RomLayout&) {
    const char header[8] = {'Z', 'U', 'L', 'N', 'C', 'B', 'L', 'K'};
    std::copy(header, header + 8, image.begin() + 0x60000);
    for (int i = 0; i < 4; ++i) image[0x6000C + i] = static_cast<uint8_t>(0x10000u >> (8 * i));
}

const bool added = AddScenarios({
    {.name = "save_only_ends_without_update",
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n",
     .exitCode = 0x42},
    {.name = "remapped_success_byte",
     .files = {{.name = "CODES.TXT", .bytes = "NO_FLASH_ERROR = 80\n"},
               {.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/uCODES.TXT", "/iDEMO.ROM"},
     .exitCode = 0x80,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM"},
    {.name = "progress_lines_of_the_file_read",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/iDEMO.ROM"},
     .consoleContains = {" Reading file ...... \r Reading file ...... 0x00000000 (0%) \r",
                         " Reading file ...... 0x0007F000 (99%) \r Reading file ...... done              \n",
                         kRestart},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM"},
    {.name = "rom_file_of_wrong_size_refused",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .romSize = 512 * 1024 - 4}},
     .args = {"/q", "/iDEMO.ROM"},
     .consoleContains = {"\nERROR: ROM file size does not match existing BIOS size.\n\n"},
     .exitCode = 0xFC},
    {.name = "bad_main_bios_checksum_refused",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = BadModule}},
     .args = {"/q", "/iDEMO.ROM"},
     .consoleContains = {"\nERROR: The Main BIOS checksum is bad.\n\n\n"},
     .exitCode = 0xFC,
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 0}}},
    {.name = "four_kib_window_with_own_checksum_buffer",
     .boardToml = SmallBlockBoard(),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
                "\n Advance Check.........\n" + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM"},
    {.name = "four_kib_window_bad_checksum_refused",
     .boardToml = SmallBlockBoard(),
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = BadModule}},
     .args = {"/q", "/iDEMO.ROM"},
     .exitCode = 0xFC},
    {.name = "persistent_mismatch_ends_with_verify_error",
     .boardToml = kStuckBoard,
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/iDEMO.ROM"},
     .consoleContains = {"Block data does not match file: 0x00090000 , KOV utility will program again .\n",
                         "\nERROR: Block data does not match file: 0x00090000\n\n"},
     .exitCode = 0x45,
     .flash = FlashAfter::Unchecked},
    {.name = "reset_ending_skips_the_cmos_step",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = ResetEntry}},
     .args = {"/q", "/iDEMO.ROM", "/pC"},
     .consoleContains = {"\n The system will reset "},
     .ending = "reset",
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {{.kind = "flash_cmd", .text = "reset", .count = 1}}},
    {.name = "power_off_ending",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = PowerOffEntry}},
     .args = {"/q", "/iDEMO.ROM"},
     .consoleContains = {"\n The BIOS update is finished \n Please press power button to shut down the system "},
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM"},
    {.name = "header_patch_changes_only_the_flash",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = PatchableHeader}},
     .args = {"/q", "/s", "/iDEMO.ROM"},
     .exitCode = 0x00,
     .flash = FlashAfter::Unchecked},
    // Without an NC block /k has no region to update: neither the main blocks
    // nor the boot block (whose versions differ) are touched.
    {.name = "nc_block_only_without_a_marker_updates_nothing",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/k", "/iDEMO.ROM"},
     .exitCode = 0x00,
     .flash = FlashAfter::Unchanged,
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 0}, {.kind = "flash_cmd", .text = "write", .count = 0}}},
    // The NC block at E0000h: that block alone, though the boot block's
    // versions differ.
    {.name = "nc_block_only_updates_the_region_alone",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editImage = NcBlockAtE0000}},
     .args = {"/q", "/k", "/iDEMO.ROM"},
     .exitCode = 0x00,
     .flash = FlashAfter::ImageInRanges,
     .flashImage = "DEMO.ROM",
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 1, .values = {{"address", 0xE0000}}},
             {.kind = "flash_cmd", .text = "erase", .count = 1}},
     .imageRanges = {{0xE0000, 0x10000}}},
});

}  // namespace
}  // namespace kovsim_test
