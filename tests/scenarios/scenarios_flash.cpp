// Scenarios of the flash service: saving the BIOS to a file, the failures of
// discovery and of the save, the clean-up's close, the update passes under
// erase, write and verify faults, and blocks handled in part or skipped.
#include <string>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const std::string kHead =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
    "\n Advance Check.........\n";
const std::string kRestart = "\n Please restart your computer ";
const std::string kNoFlashInfo = "\nERROR: BIOS has no flash information available\n\n";
const std::string kAgain90000 = "Block data does not match file: 0x00090000 , KOV utility will program again .\n";

// The demo board with one fault of the flash service.
std::string FaultBoard(const std::string& fault) {
    return "name = \"faulty\"\nfaults = [ " + fault + " ]\n";
}

// Firmware commands of one kind at one flash address.
LogCheck Commands(const std::string& text, uint32_t address, int count) {
    return {.kind = "flash_cmd", .text = text, .count = count, .values = {{"address", address}}};
}
LogCheck AllCommands(const std::string& text, int count) { return {.kind = "flash_cmd", .text = text, .count = count}; }

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const DiskFile kNewRom{.name = "DEMO.ROM", .romPreset = "demo-new"};

// kovsim's words for the blocks of the demo board.
const std::string kNotReached = "not reached (the run ended)";
const std::string kNotVerified = "written, not verified";
const std::string kNoUpdate = "skipped (no update ran)";

// Every block verified but block `i` (0: 80000h, ..., 7: F0000h, the boot block).
std::vector<std::string> VerifiedBut(size_t i, const std::string& words) {
    std::vector<std::string> all(8, "verified");
    all[i] = words;
    return DemoBlockStates(all);
}

// The flash's own block-information entry is 0100h over the main blocks; a
// file entry of the same high byte over block A0000h leaves that block alone.
void SameVersionOverA0000(vpc::RomSettings& s) { s.entries = {{0x0100, 0xA0000, 0x10000}}; }

const bool added = AddScenarios({
    // Saving the BIOS.
    {.name = "save_writes_the_flash_to_the_file",
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n",
     .exitCode = 0x42,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}}},
    {.name = "save_of_a_block_table_listed_from_the_top_down",
     .boardToml = "name = \"top-down\"\nblocks = [\n"
                  "  { address = 0xF0000, size = 0x10000 }, { address = 0xE0000, size = 0x10000 },\n"
                  "  { address = 0xD0000, size = 0x10000 }, { address = 0xC0000, size = 0x10000 },\n"
                  "  { address = 0xB0000, size = 0x10000 }, { address = 0xA0000, size = 0x10000 },\n"
                  "  { address = 0x90000, size = 0x10000 }, { address = 0x80000, size = 0x10000 },\n]\n",
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n",
     .exitCode = 0x42,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}}},
    // Chunks of 4096 bytes and a shorter last one; a block buffer over 64 KiB.
    {.name = "save_of_uneven_blocks_writes_short_last_chunks",
     .boardToml = "name = \"uneven\"\neraseGranularity = 2048\nblocks = [\n"
                  "  { address = 0x80000, size = 0x70000 }, { address = 0xF0000, size = 0x1800 },\n"
                  "  { address = 0xF1800, size = 0xE800 },\n]\n",
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n",
     .exitCode = 0x42,
     .log = {{.kind = "dos", .text = "write SAVE.BIN 2048", .count = 2}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}}},
    {.name = "save_read_failure_in_the_third_block_keeps_the_first_two",
     .boardToml = FaultBoard("{ kind = \"read_fail\", address = 0xA0000, count = 1 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = "\nERROR: Unable to read block: 0x000A0000\n\n\n",
     .exitCode = 0x42,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlashPrefix, .size = 0x20000}},
     .blockStates = DemoBlockStates({kNoUpdate, kNoUpdate, "failed (read refused)", kNoUpdate, kNoUpdate, kNoUpdate,
                                     kNoUpdate, kNoUpdate}),
     .flashNow = "old"},
    // A cell read wrong with a checksum to match: the save's second read of
    // the block disagrees, the block is read again, and the file is the flash.
    {.name = "save_read_that_disagrees_is_made_again",
     .boardToml = FaultBoard("{ kind = \"read_bit_flip\", address = 0x90000, count = 1 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n",
     .exitCode = 0x42,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}}},
    // The disk fills up in the middle of the save: DOS writes what fits and
    // says how much; the run ends before the update touches the flash.
    {.name = "save_on_a_disk_that_fills_up_ends_before_the_update",
     .boardToml = FaultBoard("{ kind = \"disk_full\", value = 100000 }"),
     .files = {kNewRom},
     .args = {"/q", "/oSAVE.BIN", "/iDEMO.ROM"},
     .console = "\nERROR: Unable to write to disk\n\n\n",
     .exitCode = 0x33,
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 0}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlashPrefix, .size = 100000}}},
    {.name = "save_file_in_a_missing_folder_cannot_be_created",
     .args = {"/q", "/oNODIR\\SAVE.BIN"},
     .console = "\nERROR: Unable to create output file\n\n\n",
     .exitCode = 0x32,
     .log = {{.kind = "flash_cmd", .text = "read", .count = 1}}},  // the trial read only
    {.name = "save_over_a_read_only_file_is_refused",
     .files = {{.name = "SAVE.BIN", .bytes = "old", .readOnly = true}},
     .args = {"/q", "/oSAVE.BIN"},
     .console = "\nERROR: Unable to create output file\n\n\n",
     .exitCode = 0x32,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Size, .size = 3}}},

    // Discovery.
    {.name = "signature_past_the_scanned_range_is_not_found",
     .boardToml = "name = \"late-signature\"\nsignatures = [ { signature = \"$ASF\", offset = 0xFFFB } ]\n",
     .args = {"/q", "/oSAVE.BIN"},
     .console = "ASF Signature not found\n" + kNoFlashInfo,
     .exitCode = 0xFD,
     .log = {{.kind = "flash_cmd", .count = 0}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Absent}}},
    // Its ParamBlock would end past the 0FFFFh mapped bytes of the segment
    // (and, on DOS, wrap onto the interrupt vectors): no service.
    {.name = "header_whose_param_block_passes_the_segment_is_no_service",
     .boardToml = "name = \"late-header\"\nsignatures = [ { signature = \"$ASF\", offset = 0xFFE0 } ]\n",
     .args = {"/q", "/oSAVE.BIN"},
     .console = kNoFlashInfo,
     .exitCode = 0xFD,
     .log = {{.kind = "flash_cmd", .count = 0}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Absent}}},
    {.name = "write_protect_refuses_and_the_cleanup_closes_the_service",
     .boardToml = "name = \"protected\"\nwriteProtect = true\n",
     .args = {"/q", "/oSAVE.BIN"},
     .console = "Flash write protect.\n" + kNoFlashInfo,
     .exitCode = 0xFD,
     .log = {{.kind = "flash_cmd", .text = "close", .count = 1}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Absent}}},
    {.name = "open_refused_with_status_1_sends_no_close",
     .boardToml = FaultBoard("{ kind = \"open_status\", value = 1 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = kNoFlashInfo,
     .exitCode = 0x40,
     .log = {{.kind = "flash_cmd", .text = "open", .count = 1}, {.kind = "flash_cmd", .text = "close", .count = 0}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Absent}}},
    {.name = "open_answered_with_status_2_is_accepted",
     .boardToml = FaultBoard("{ kind = \"open_status\", value = 2 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n",
     .exitCode = 0x42,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}}},
    {.name = "trial_read_failure_ends_discovery",
     .boardToml = FaultBoard("{ kind = \"read_fail\", address = 0xFFC00, count = 1 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = kNoFlashInfo,
     .exitCode = 0x42,
     .log = {{.kind = "flash_cmd", .text = "close", .count = 1}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::Absent}}},

    // The clean-up's close: an earlier code is kept, success becomes its code.
    {.name = "close_failure_after_a_save_keeps_the_save_code",
     .boardToml = FaultBoard("{ kind = \"close_fail\" }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n\nERROR: Unable to close BIOS flash interface\n\n\n",
     .exitCode = 0x42,
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}},
     // The firmware refused the close: the interface stays open, and its
     // buffer is kept, since the firmware may still use it.
     .leftBehind = {kLeftInterfaceOpen, kLeftFirmwareBuffer}},
    {.name = "close_failure_after_an_update_ends_with_its_code",
     .boardToml = FaultBoard("{ kind = \"close_fail\" }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kRestart + "\nERROR: Unable to close BIOS flash interface\n\n\n",
     .exitCode = 0x41,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .leftBehind = {kLeftInterfaceOpen, kLeftFirmwareBuffer},  // as above
     .blockStates = VerifiedBut(0, "verified"),
     .flashNow = "image"},
    // The service closes, but DOS refuses to free its buffer (the save's tenth
    // free): the program reports it, and the block is left for DOS to free at
    // the exit.
    {.name = "buffer_free_refused_at_the_close",
     .boardToml = FaultBoard("{ kind = \"dos_free_fail\", after = 9, count = 1 }"),
     .args = {"/q", "/oSAVE.BIN"},
     .console = " Write to file ...ok\n\nERROR: Unable to close BIOS flash interface\n\n\n",
     .exitCode = 0x42,
     .log = {{.kind = "flash_cmd", .text = "close", .count = 1}},
     .diskAfter = {{.name = "SAVE.BIN", .is = DiskAfter::InitialFlash}},
     .leftBehind = {kLeftFirmwareBuffer}},

    // Update passes under faults.
    {.name = "erase_failing_six_times_is_retried_and_the_pass_goes_on",
     .boardToml = FaultBoard("{ kind = \"erase_fail\", address = 0x90000, count = 6 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {Commands("erase", 0x90000, 7), Commands("erase", 0xA0000, 1)},
     .blockStates = VerifiedBut(1, "verified after 6 retries"),
     .flashNow = "image"},
    {.name = "erase_failing_seven_times_ends_the_program",
     .boardToml = FaultBoard("{ kind = \"erase_fail\", address = 0x90000, count = 7 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "\nERROR: Unable to erase block: 0x00090000\n\n\n",
     .exitCode = 0x43,
     .flash = FlashAfter::Unchecked,
     .log = {Commands("erase", 0x90000, 7), Commands("erase", 0xA0000, 0),
             {.kind = "flash_cmd", .text = "write", .count = 0}},
     // The erase pass erased 80000h before it: the board is left with a block erased.
     .blockStates = DemoBlockStates({"erased", "failed after 6 retries (erase refused)", kNotReached, kNotReached,
                                     kNotReached, kNotReached, kNotReached, kNotReached}),
     .flashNow = "neither",
     .flashErased = {"00080000h"}},
    {.name = "write_failing_six_times_is_retried_and_the_pass_goes_on",
     .boardToml = FaultBoard("{ kind = \"write_fail\", address = 0x90000, count = 6 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {Commands("write", 0x90000, 7)},
     .blockStates = VerifiedBut(1, "verified after 6 retries"),
     .flashNow = "image"},
    {.name = "write_failing_seven_times_ends_the_program",
     .boardToml = FaultBoard("{ kind = \"write_fail\", address = 0x90000, count = 7 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "\nERROR: Unable to write block: 0x00090000\n\n\n",
     .exitCode = 0x44,
     .flash = FlashAfter::Unchecked,
     .log = {Commands("write", 0x90000, 7), Commands("write", 0xA0000, 0)},
     // The erase pass was through: every main block after 80000h is left erased.
     .blockStates = DemoBlockStates({"written, not verified", "failed after 6 retries (write refused)", "erased",
                                     "erased", "erased", "erased", "erased", kNotReached}),
     .flashNow = "neither",
     .flashErased = {"00090000h", "000A0000h", "000B0000h", "000C0000h", "000D0000h", "000E0000h"}},
    // The ROM comparison reads 90000h first; the verify's read is the second.
    {.name = "verify_mismatch_in_the_second_block_runs_the_group_again",
     .boardToml = FaultBoard("{ kind = \"read_bit_flip\", address = 0x90000, after = 1, count = 1 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kAgain90000 + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     // The new run erases and writes 90000h alone: 80000h verified in the first.
     .log = {Commands("erase", 0x80000, 1), Commands("erase", 0x90000, 2), Commands("erase", 0xA0000, 1),
             Commands("erase", 0xF0000, 1)},
     .blockStates = VerifiedBut(1, "verified after 1 retry"),
     .flashNow = "image"},
    {.name = "write_reported_done_but_ignored_is_caught_by_verify",
     .boardToml = FaultBoard("{ kind = \"write_ignored\", address = 0x90000, count = 1 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kAgain90000 + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::Image,
     .flashImage = "DEMO.ROM",
     .log = {Commands("write", 0x90000, 2)},
     .blockStates = VerifiedBut(1, "verified after 1 retry"),
     .flashNow = "image"},
    {.name = "cells_that_never_program_end_after_six_runs",
     .boardToml = FaultBoard("{ kind = \"stuck_bits\", address = 0x90010, value = 0xFF }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + Times(kAgain90000, 6) + "\nERROR: Block data does not match file: 0x00090000\n\n",
     .exitCode = 0x45,
     .flash = FlashAfter::Unchecked,
     // Each new run erases and writes 90000h alone: 12 erases in all, not 42.
     .log = {Commands("erase", 0x90000, 6), Commands("erase", 0x80000, 1), Commands("erase", 0xA0000, 1),
             AllCommands("erase", 12), Commands("erase", 0xF0000, 0)},
     // The sixth run ends at 90000h's verify: the blocks after it are written, not verified.
     .blockStates = DemoBlockStates({kNotVerified, "failed after 5 retries (holds other bytes than written)",
                                     kNotVerified, kNotVerified, kNotVerified, kNotVerified, kNotVerified,
                                     kNotReached}),
     .flashNow = "neither",
     .flashMixed = {"00090000h"}},

    {.name = "cells_that_never_program_on_an_fsc_service_name_the_protection",
     .boardToml = "name = \"fsc-stuck\"\n"
                  "signatures = [ { signature = \"$FSC\", offset = 0xE000 }, { signature = \"$ASF\", offset = 0xE100 } ]\n"
                  "faults = [ { kind = \"stuck_bits\", address = 0x90010, value = 0xFF } ]\n",
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + Times(kAgain90000, 6) +
                "\nERROR: Block data does not match file: 0x00090000 ,\n"
                "       Maybe your flash write protection fuction is enable in BIOS\n\n\n",
     .exitCode = 0x45,
     .flash = FlashAfter::Unchecked,
     // An "$FSC" service is not closed at the exit: it stays open with its buffer.
     .leftBehind = {kLeftInterfaceOpen, kLeftFirmwareBuffer}},
    // The boot group: its own retries and its own final report.
    {.name = "boot_block_erase_failing_seven_times_ends_the_program",
     .boardToml = FaultBoard("{ kind = \"erase_fail\", address = 0xF0000, count = 7 }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + "\nERROR: Unable to erase block: 0x000F0000\n\n\n",
     .exitCode = 0x43,
     .flash = FlashAfter::Unchecked,
     .log = {Commands("erase", 0xF0000, 7), Commands("erase", 0x80000, 1),
             {.kind = "flash_cmd", .text = "write", .count = 0, .values = {{"address", 0xF0000}}}},
     // The boot block was never erased: the main BIOS is the new one, the boot block the old.
     // The main group's first KiB, held back for the end, is written at the failure's end,
     // after its block's verify.
     .blockStates = DemoBlockStates({kNotVerified, "verified", "verified", "verified", "verified", "verified",
                                     "verified", "failed after 6 retries (erase refused)"}),
     .flashNow = "neither"},
    {.name = "boot_block_cells_that_never_program_end_after_six_runs",
     .boardToml = FaultBoard("{ kind = \"stuck_bits\", address = 0xF0010, value = 0xFF }"),
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead +
                Times("Block data does not match file: 0x000F0000 , KOV utility will program again .\n", 6) +
                "\nERROR: Block data does not match file: 0x000F0000\n\n\n",
     .exitCode = 0x45,
     .flash = FlashAfter::Unchecked,
     .log = {Commands("erase", 0xF0000, 6), Commands("erase", 0x80000, 1)},
     .blockStates = DemoBlockStates({kNotVerified, "verified", "verified", "verified", "verified", "verified",
                                     "verified", "failed after 5 retries (holds other bytes than written)"}),
     .flashNow = "neither",
     .flashMixed = {"000F0000h"}},

    // Blocks handled in part or skipped.
    {.name = "partial_block_is_programmed_up_to_the_trimmed_length",
     .boardToml = "name = \"partial\"\npartialBlocks = [ 0xE0000 ]\npartialTrim = 0x2000\n",
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::ImageInRanges,
     .flashImage = "DEMO.ROM",
     .log = {{.kind = "flash_cmd", .text = "erase", .count = 1, .values = {{"address", 0xE0000}, {"length", 0xE000}}},
             Commands("write", 0xED000, 1), Commands("write", 0xEE000, 0)},
     .imageRanges = {{0x80000, 0x6E000}, {0xF0000, 0x10000}},
     .blockStates = VerifiedBut(6, "verified (the first 56 KiB)"),
     .flashNow = "neither",
     .flashMixed = {"000E0000h"}},
    // 100000h - E0000h - 2000h = 1E000h: the partial block's check is met.
    {.name = "partial_block_whose_check_is_met_is_skipped",
     .boardToml = "name = \"partial-check\"\npartialBlocks = [ 0xE0000 ]\npartialTrim = 0x2000\n"
                  "partialCheck = 0x1E000\n",
     .files = {kNewRom},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::ImageInRanges,
     .flashImage = "DEMO.ROM",
     .log = {Commands("erase", 0xE0000, 0), Commands("write", 0xE0000, 0)},
     .imageRanges = {{0x80000, 0x60000}, {0xF0000, 0x10000}}},
    {.name = "block_of_an_equal_block_information_version_is_skipped",
     .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = SameVersionOverA0000}},
     .args = {"/q", "/iDEMO.ROM"},
     .console = kHead + kRestart,
     .exitCode = 0x00,
     .flash = FlashAfter::ImageInRanges,
     .flashImage = "DEMO.ROM",
     .log = {Commands("erase", 0xA0000, 0), Commands("write", 0xA0000, 0), Commands("read", 0xA0000, 1)},
     .imageRanges = {{0x80000, 0x20000}, {0xB0000, 0x50000}},
     .blockStates = VerifiedBut(2, "skipped (left by the rules)"),
     .flashNow = "neither"},
});

}  // namespace
}  // namespace kovsim_test
