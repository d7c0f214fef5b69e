// Scenarios of what the read of the flash plans for the passes: blocks that
// already hold the image are neither erased nor written (still verified), the
// KiBs of the version records are written after every other write, and a boot
// block that fails its check in the flash is programmed again.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const std::string kStart = " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n";
const std::string kAdvance = "\n Advance Check.........\n";
const std::string kRestart = "\n Please restart your computer ";
const std::string kDamaged = "\n The boot block in the flash is damaged: it will be programmed again.\n";
const std::string kAgainF0000 = "Block data does not match file: 0x000F0000 , KOV utility will program again .\n";

LogCheck Commands(const std::string& text, uint32_t address, int count) {
    return {.kind = "flash_cmd", .text = text, .count = count, .values = {{"address", address}}};
}
LogCheck AllCommands(const std::string& text, int count) { return {.kind = "flash_cmd", .text = text, .count = count}; }

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// One byte of the fill in block B0000h, outside the main BIOS and the records.
void OneByteInB0000(std::vector<uint8_t>& image, const vpc::RomLayout&) { image[0x30005] ^= 0x5A; }

// The demo-old image with the versions of a newer one: the block-information
// entry and the boot-block version raised.
void NewerVersions(vpc::RomSettings& s) {
    s.entries.at(0).version = 0x0200;
    s.bootBlockVersion = 2;
    s.minorVersion = 1;
}

const DiskFile kNewRom{.name = "DEMO.ROM", .romPreset = "demo-new"};

// A 1 MiB part whose records' block F0000h is a main block: the boot blocks
// are the two 4 KiB blocks at the top.
std::string SmallBlocksBoard() {
    std::string t = "name = \"records-in-main\"\nflashSizeKiB = 1024\nbootBlockCount = 2\n"
                    "romId = \"KOVSMB01\"\nextendedKiB = 4096\nblocks = [\n";
    for (uint32_t a = 0; a < 0xF0000; a += 0x10000) t += "  { address = " + std::to_string(a) + ", size = 65536 },\n";
    t += "  { address = 0xF0000, size = 0xE000 }, { address = 0xFE000, size = 0x1000 },\n"
         "  { address = 0xFF000, size = 0x1000 },\n]\n";
    return t;
}
const std::string kSmallBlocks = SmallBlocksBoard();

// The demo-new image of the small-blocks board with its "$BOOTSI$" record one
// KiB above the "$BKINFO$" record: the records' block F0000h holds two KiBs
// written last.
void BootRecordInTheNextKiB(vpc::RomSettings& s) { s.bootInfoOffset = 0xF0500; }

// A flash that an update of the small-blocks board left with the image's
// records in place over a records' block that is not yet the image: every
// other block holds the image already. The flash's records claim the image's
// versions, so the block-information rule alone would leave the block alone
// and end 00h over it.
Scenario RecordsLeftOverAnUnfinishedBlock(const std::string& name, std::function<void(vpc::RomSettings&)> layout,
                                          std::function<void(std::vector<uint8_t>&)> leftOver, int erases) {
    return {.name = name,
            .boardToml = kSmallBlocks,
            .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = layout}},
            .args = {"/q", "/iDEMO.ROM"},
            .consoleContains = {kAdvance + kRestart},
            .exitCode = 0x00,
            .flash = FlashAfter::Image,
            .flashImage = "DEMO.ROM",
            .log = {AllCommands("erase", erases), Commands("erase", 0xF0000, 1)},
            .editFlash = layout,
            .flashPreset = "demo-new",
            .editFlashBytes = leftOver};
}

const std::string kMainDamaged = "\n The main BIOS in the flash is damaged: its blocks will be programmed again.\n";

// A bit of the main BIOS's first module in the flash that reads 0 where it
// should read 1 (a cell that a bad write or a fault cleared): no interrupted
// update looks so, and the flash's versions are the file's.
void ModuleBitCleared(std::vector<uint8_t>& flash) {
    size_t at = 0x200;
    while (flash[at] == 0) ++at;
    flash[at] &= static_cast<uint8_t>(flash[at] - 1);
}

const bool added = AddScenarios({
    // A newer image that differs from the flash in one main block and in the
    // records' boot block: the other main blocks, which the versions ask to
    // program, already hold its bytes and are only verified.
    {.name = "newer_image_programs_only_the_blocks_that_differ",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old", .editRom = NewerVersions, .editImage = OneByteInB0000}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {AllCommands("erase", 2), Commands("erase", 0xB0000, 1), Commands("erase", 0xF0000, 1),
             AllCommands("write", 128), Commands("read", 0x80000, 2), Commands("read", 0xB0000, 2),
             AllCommands("read", 1 + 512 + 512)},
     .blockStates = DemoBlockStates({"unchanged", "unchanged", "unchanged", "verified", "unchanged", "unchanged",
                                     "unchanged", "verified"}),
     .flashNow = "image"},
    // The read of the flash reads 90000h first, the verify second: the block
    // that seemed in place is programmed in the next run.
    {.name = "unchanged_block_that_fails_its_verify_is_programmed",
     .boardToml = "name = \"flip\"\nfaults = [ { kind = \"read_bit_flip\", address = 0x90000, after = 1, count = 1 } ]\n",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old", .editRom = NewerVersions}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance +
                "Block data does not match file: 0x00090000 , KOV utility will program again .\n" + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {AllCommands("erase", 2), Commands("erase", 0x90000, 1), Commands("erase", 0xF0000, 1),
             Commands("write", 0x90000, 1), AllCommands("write", 128)},
     .blockStates = DemoBlockStates({"unchanged", "verified after 1 retry", "unchanged", "unchanged", "unchanged",
                                     "unchanged", "unchanged", "verified"}),
     .flashNow = "image"},

    // The version records' KiB (F0000h-F03FFh of the demo image) goes in last.
    {.name = "version_records_are_written_after_every_other_write",
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {Commands("write", 0xF0000, 1), AllCommands("write", 512)},
     .logInOrder = {Commands("erase", 0xF0000, 1), Commands("write", 0xF0400, 1), Commands("write", 0xFFC00, 1),
                    Commands("read", 0xFFC00, 1), Commands("write", 0xF0000, 1), Commands("read", 0xF0000, 1)}},
    {.name = "version_records_in_a_main_block_wait_for_the_boot_group",
     .boardToml = kSmallBlocks,
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .logInOrder = {Commands("erase", 0xF0000, 1), Commands("write", 0xF0400, 1), Commands("erase", 0xFE000, 1),
                    Commands("write", 0xFFC00, 1), Commands("read", 0xFFC00, 1), Commands("write", 0xF0000, 1),
                    Commands("read", 0xF0000, 1)}},
    {.name = "version_records_that_cannot_be_written_end_the_run",
     .boardToml = "name = \"records-fail\"\nfaults = [ { kind = \"write_fail\", address = 0xF0000, count = 7 } ]\n",
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + "\nERROR: Unable to write block: 0x000F0000\n\n\n",
     .exitCode = 0x44,
     .flash = FlashAfter::Unchecked,
     .log = {Commands("write", 0xF0000, 7), Commands("write", 0xFFC00, 1)},
     // Every other KiB is in place: the boot block lacks only its records' KiB, erased.
     // The main group's first KiB went in before the records, after its block's verify.
     .blockStates = DemoBlockStates({"written, not verified", "verified", "verified", "verified", "verified",
                                     "verified", "verified", "failed after 6 retries (write refused)"}),
     .flashNow = "neither",
     .flashMixed = {"000F0000h"}},
    // Cells in the records' KiB that never program: the block that holds them
    // goes alone round its group's passes again (its erase clears the KiB)
    // before each new try, six tries in all, and the run ends with the main
    // group's report. The other blocks, written and verified, are not erased
    // again: the flash holds the image's records by then, and a block erased
    // under them would be left alone by the next run.
    {.name = "version_records_that_never_verify_send_their_block_round_again",
     .boardToml = kSmallBlocks + "faults = [ { kind = \"stuck_bits\", address = 0xF0010, value = 0xFF } ]\n",
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + Times(kAgainF0000, 6) + "\nERROR: Block data does not match file: 0x000F0000\n\n",
     .exitCode = 0x45,
     .flash = FlashAfter::Unchecked,
     .log = {Commands("erase", 0xF0000, 6), Commands("erase", 0x00000, 1), Commands("erase", 0xE0000, 1),
             Commands("erase", 0xFE000, 1), Commands("write", 0xF0000, 6)}},
    // The flash such a run leaves, and one cut off between the records' two
    // KiBs: the records' block is programmed again. The KiB that the cut left
    // erased tells that an update was cut off: every block that already holds
    // the image is programmed again too (the cut may have torn the write of one
    // that reads right), the 18 blocks of the part in all.
    RecordsLeftOverAnUnfinishedBlock("version_records_over_a_kib_that_never_verified_are_written_again", nullptr,
                                     [](std::vector<uint8_t>& flash) { flash[0xF0010] = 0xFF; }, 1),
    RecordsLeftOverAnUnfinishedBlock(
        "version_records_cut_off_between_their_kibs_are_written_again", BootRecordInTheNextKiB,
        [](std::vector<uint8_t>& flash) { std::fill(flash.begin() + 0xF0400, flash.begin() + 0xF0800, 0xFF); }, 18),

    // The flash's main BIOS fails the file's module check: its blocks that
    // differ from the file are programmed though the versions are the same.
    {.name = "damaged_main_bios_in_the_flash_is_programmed_again",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old"}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + kMainDamaged + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {AllCommands("erase", 1), Commands("erase", 0x80000, 1)},
     .editFlashBytes = ModuleBitCleared,
     .flashNow = "image"},
    // Blocks outside the checked modules keep what the versions keep there.
    {.name = "damaged_main_bios_keeps_board_data_of_other_blocks",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old", .editImage = OneByteInB0000}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kAdvance + kMainDamaged + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::ImageInRanges,
     .flashImage = "DEMO.ROM",
     .log = {AllCommands("erase", 1), Commands("erase", 0x80000, 1)},
     .editFlashBytes = ModuleBitCleared,
     .imageRanges = {{0x80000, 0x10000}}},
    // The release build may not program an older BIOS: it says so and ends 42h.
    {.name = "release_damaged_main_bios_of_a_newer_flash_is_refused",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old"}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + "\n The BIOS is too old ,maybe it isn't compatible with this MB .\n"
                         "\n Please get the newest BIOS on " KOVDOS_SUPPORT_URL "\n"
                         "\nERROR: The main BIOS in the flash is damaged and this update may not program it.\n\n\n",
     .exitCode = 0x42,
     .log = {AllCommands("erase", 0)},
     .editFlash = [](vpc::RomSettings& s) { s.comvVersion = 2; },
     .editFlashBytes = ModuleBitCleared,
     .build = Build::Release},
    // A boot block in the flash that does not sum to zero: the versions of
    // flash and file are the same, the boot block is programmed all the same.
    {.name = "damaged_boot_block_in_the_flash_is_programmed_again",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-old"}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kStart + kDamaged + kAdvance + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {AllCommands("erase", 1), Commands("erase", 0xF0000, 1)},
     .editFlash = [](vpc::RomSettings& s) { s.bootSumWrong = true; },
     .blockStates = DemoBlockStates({"skipped (left by the rules)", "skipped (left by the rules)",
                                     "skipped (left by the rules)", "skipped (left by the rules)",
                                     "skipped (left by the rules)", "skipped (left by the rules)",
                                     "skipped (left by the rules)", "verified"}),
     .flashNow = "image"},
});

}  // namespace
}  // namespace kovsim_test
