// Scenarios of /pR, the file programmed as it is: every block that differs
// from it, boot blocks and partial blocks whole, whatever the versions, the
// block-information rule and the release build's policy say; the image checks
// still refuse a file that fails them, and /k cannot go with it.
#include <string>
#include <vector>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const std::string kStart = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n";
const std::string kAsIs = "\n Every block that differs from the file is programmed, whatever the versions say.\n";
const std::string kAdvance = "\n Advance Check.........\n";
const std::string kRestart = "\n Please restart your computer ";
const std::string kProgrammed = kStart + kAsIs + kAdvance + kRestart;

LogCheck Commands(const std::string& text, uint32_t address, int count) {
    return {.kind = "flash_cmd", .text = text, .count = count, .values = {{"address", address}}};
}
LogCheck AllCommands(const std::string& text, int count) { return {.kind = "flash_cmd", .text = text, .count = count}; }

// The demo-old image of the flash, with one byte of block A0000h's fill
// changed: its versions equal the flash's, so the block-information rule
// leaves every main block alone.
void OneByteInA0000(std::vector<uint8_t>& image, const vpc::RomLayout&) { image[0x20005] ^= 0x5A; }

// A flash newer than the file: COMV 2 over the demo-old image's 1.
void NewerComv(vpc::RomSettings& s) { s.comvVersion = 2; }

const bool added = AddScenarios({
    // The flash's versions leave every main block alone; /pR programs the one
    // that differs, and only that one.
    {.name = "slash_pr_programs_a_block_the_versions_would_leave",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old", .editImage = OneByteInA0000}},
     .args = {"/q", "/pR", "/iDEMO.ROM"},
     .console = kProgrammed,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {AllCommands("erase", 1), Commands("erase", 0xA0000, 1), AllCommands("read", 1 + 512 + 512)},
     .flashNow = "image"},
    // The release build refuses a file older than the flash; with /pR it
    // programs it, boot block included.
    {.name = "release_slash_pr_programs_an_older_bios",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old"}},
     .args = {"/q", "/pR", "/iDEMO.ROM"},
     .console = kProgrammed,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {Commands("erase", 0xF0000, 1)},
     .editFlash = NewerComv,
     .flashPreset = "demo-new",
     .build = Build::Release,
     .flashNow = "image"},
    // A partial block is programmed whole: the file as it is.
    {.name = "slash_pr_programs_a_partial_block_whole",
     .boardToml = "name = \"partial\"\npartialBlocks = [ 0xE0000 ]\npartialTrim = 0x2000\n",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/pR", "/iDEMO.ROM"},
     .console = kProgrammed,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 1, .values = {{"address", 0xE0000}, {"length", 0x10000}}}},
     .flashNow = "image"},
    // The image checks hold: a main BIOS whose module sum is wrong is refused
    // before anything is erased.
    {.name = "slash_pr_refuses_a_bad_main_bios",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new",
                .editRom = [](vpc::RomSettings& s) { s.modules.at(0).wrongSum = true; }}},
     .args = {"/q", "/pR", "/iDEMO.ROM"},
     .console = kStart + kAsIs + kAdvance + "\nERROR: The Main BIOS checksum is bad.\n\n\n",
     .exitCode = 0xFC,
     .log = {AllCommands("erase", 0)}},
    {.name = "slash_pr_with_slash_k_is_refused",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new"}},
     .args = {"/q", "/pR", "/k", "/iDEMO.ROM"},
     .console = " /pR and /k cannot go together\n" + UsageText(),
     .exitCode = 0x01,
     .log = {AllCommands("erase", 0)}},
});

}  // namespace
}  // namespace kovsim_test
