// Scenarios of the ROM image checks on both engines: the file's size, the ROM
// identifier in the boot-block region and the region's sum, the /pV dump of
// the information records and the version policy, and the main-BIOS sums of
// excluded, grouped and window-spanning modules.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

constexpr uint32_t kRomSize = 512 * 1024;
constexpr uint64_t kBootBlock = 0xF0000;  // the demo board's one boot block
const FlashRange kBelowBootBlock{0x80000, 0x70000};
constexpr bool kEngineering = KOVDOS_ENGINEERING_BUILD != 0;

const std::string kRestart = "\n Please restart your computer ";
// What a /q run that updates prints, the policy's line included.
const std::string kQuietUpdate =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
    "\n Advance Check.........\n" + kRestart;

std::string ErrorLine(const std::string& text) { return "\nERROR: " + text + "\n\n"; }

// A refusal sends no erase or write command at all.
const std::vector<LogCheck> kNothingProgrammed = {{.kind = "flash_cmd", .text = "erase", .count = 0},
                                                  {.kind = "flash_cmd", .text = "write", .count = 0}};

LogCheck BootBlockErases(int count) {
    return {.kind = "flash_cmd", .text = "erase", .count = count, .values = {{"address", kBootBlock}}};
}

void Put32(std::vector<uint8_t>& image, uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image.at(at + i) = uint8_t(value >> (8 * i));
}

uint32_t Get32(const std::vector<uint8_t>& image, uint32_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (at + i < image.size() ? image[at + i] : 0);
    return v;
}

// A refused ROM file: the error line, its exit code, nothing sent to the flash.
Scenario Refused(std::string name, DiskFile file, std::string text, int code,
                 std::vector<std::string> extraArgs = {}) {
    file.name = "DEMO.ROM";
    file.romPreset = "demo-new";
    std::vector<std::string> args{"/q"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back("/iDEMO.ROM");
    return {.name = std::move(name),
            .files = {std::move(file)},
            .args = args,
            .consoleContains = {ErrorLine(text)},
            .exitCode = code,
            .log = kNothingProgrammed};
}

// An accepted ROM file: the whole update runs and the flash ends equal to it.
Scenario Updated(std::string name, DiskFile file, std::vector<std::string> extraArgs = {},
                 std::vector<LogCheck> log = {}) {
    file.name = "DEMO.ROM";
    file.romPreset = "demo-new";
    std::vector<std::string> args{"/q"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    args.push_back("/iDEMO.ROM");
    return {.name = std::move(name),
            .files = {std::move(file)},
            .args = args,
            .console = kQuietUpdate,
            .exitCode = 0x00,
            .flash = FlashAfter::Image,
            .flashImage = "DEMO.ROM",
            .log = std::move(log)};
}

const std::string kSizeText = "ROM file size does not match existing BIOS size.";
const std::string kRomIdText = "ROM file ROMID is not compatible with existing BIOS ROMID.";
const std::string kBootText = "Rom file boot block is not valid.";

// The demo's boot-block region is 64 KiB: the last position the identifier
// search tests is 64 KiB - 9.
constexpr uint32_t kLastIdPosition = 0x10000 - 9;

std::vector<Scenario> AcceptanceRows() {
    std::vector<Scenario> rows = {
        Refused("rom_file_one_byte_short_refused", {.romSize = kRomSize - 1}, kSizeText, 0xFC),
        Refused("rom_file_one_byte_long_refused", {.romSize = kRomSize + 1}, kSizeText, 0xFC),
        Updated("rom_id_at_the_last_tested_position_accepted",
                {.editRom = [](vpc::RomSettings& s) { s.romIdOffset = kLastIdPosition; }}),
        Refused("rom_id_one_past_the_last_tested_position_refused",
                {.editRom = [](vpc::RomSettings& s) { s.romIdOffset = kLastIdPosition + 1; }}, kRomIdText, 0xFD),
        Refused("rom_file_without_rom_id_refused", {.editRom = [](vpc::RomSettings& s) { s.romId.clear(); }},
                kRomIdText, 0xFD),
        // Without the header the region is summed from its first byte.
        Updated("boot_block_without_header_summed_whole",
                {.editRom = [](vpc::RomSettings& s) { s.bootHeader = false; }}),
        // The bytes inside the header are left out of the sum: changing them
        // keeps the file valid.
        Updated("boot_block_header_bytes_left_out_of_the_sum",
                {.editImage =
                     [](std::vector<uint8_t>& image, const vpc::RomLayout& l) {
                         Put32(image, l.bootRegion + 16, 0x12345678);
                         Put32(image, l.bootRegion + 28, 0x9ABCDEF0);
                     }}),
        Refused("boot_block_bad_sum_refused", {.editRom = [](vpc::RomSettings& s) { s.bootSumWrong = true; }},
                kBootText, 0xFC),
        Refused("boot_block_without_header_bad_sum_refused",
                {.editRom =
                     [](vpc::RomSettings& s) {
                         s.bootHeader = false;
                         s.bootSumWrong = true;
                     }},
                kBootText, 0xFC),
        Refused("boot_block_header_longer_than_the_region_refused",
                {.editImage =
                     [](std::vector<uint8_t>& image, const vpc::RomLayout& l) {
                         Put32(image, l.bootRegion + 12, l.bootRegionSize + 4);
                     }},
                kBootText, 0xFC),
    };
    // Two boot blocks: a 128 KiB region, more than one segment of the
    // program's buffer, searched and summed to its end.
    const std::string twoBootBlocks = "name = \"two-boot-blocks\"\nbootBlockCount = 2\n";
    std::vector<Scenario> wide = {
        Updated("rom_id_at_the_end_of_a_128k_region_accepted",
                {.editRom = [](vpc::RomSettings& s) { s.romIdOffset = 0x20000 - 9; }}),
        Refused("rom_id_one_past_the_end_of_a_128k_region_refused",
                {.editRom = [](vpc::RomSettings& s) { s.romIdOffset = 0x20000 - 8; }}, kRomIdText, 0xFD),
        Refused("byte_changed_in_the_second_64k_of_the_region_refused",
                {.editImage = [](std::vector<uint8_t>& image,
                                 const vpc::RomLayout& l) { image.at(l.bootRegion + 0x18000) ^= 0x01; }},
                kBootText, 0xFC),
    };
    for (Scenario& s : wide) {
        s.boardToml = twoBootBlocks;
        rows.push_back(std::move(s));
    }
    // /n, which switches the identifier test off in an engineering build
    // only: scenarios_release.cpp.
    return rows;
}

// The /pV dump of the demo board's flash (demo-old) and a demo-new file.
const std::string kVerboseDump =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
    "\n ************** BIOS ROM INFO **************"
    "\n Product Name : K O V D O S   D E M O   B O A R D"
    "\n The Bios Rom Bootblock version is   1"
    "\n The bios Rom COMV  version     is   1"
    "\n Major version                  is   1"
    "\n Minor version                  is   0"
    "\n************** FILE ROM INFO **************"
    "\n Product Name : K O V D O S   D E M O   B O A R D"
    "\n The File Rom Bootblock version is   2"
    "\n The File Rom COMV  version     is   1"
    "\n Major version                  is   1"
    "\n Minor version                  is   1"
    "\n *******Please any key to flash BIOS********"
    " \n COUNT : 0001"
    " \n DISKINFOBL_COUNT : 0001"
    " \n DISKINFOBL_COUNTSTR : 0000"
    "\n ROMBKINFOVERSION : 0001"
    "\n ROMBKINFOVERSIONSTR : 0000"
    "\n block  1 "
    "\n FILE version : 0200"
    "\n FILE BL_STADD: 00080000"
    "\n FILE BL_Size : 00070000"
    "\n ROM version : 0100"
    "\n ROM BL_STADD: 00080000"
    "\n ROM BL_Size : 00070000"
    "\n Advance Check.........\n" + kRestart;

void SameBootBlockVersion(vpc::RomSettings& s) { s.bootBlockVersion = 1; }

// Records of a flash and a file that differ in every field the dump shows:
// 20-character names (the flash's shows 19), two-digit versions, hex digits in
// the entries, a required utility version on the flash side only, and a third
// file entry beyond the flash's two that asks for reset and power-off.
void EditedFlashRecords(vpc::RomSettings& s) {
    s.productName = "ABCDEFGHIJKLMNOPQRST";
    s.majorVersion = 12;
    s.minorVersion = 34;
    s.requiredUtilityVersion = 3;
    s.entries = {{0x0100, 0x80000, 0x40000}, {0x01AB, 0xC0000, 0x30000}};
}

void EditedFileRecords(vpc::RomSettings& s) {
    SameBootBlockVersion(s);
    s.productName = "abcdefghijklmnopqrst";
    s.majorVersion = 2;
    s.minorVersion = 5;
    s.entries = {{0x0200, 0x80000, 0x40000}, {0x01F8, 0xC0000, 0x30000}, {0x0206, 0xF0000, 0x10000}};
}

const std::string kEditedDump =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"
    "\n ************** BIOS ROM INFO **************"
    "\n Product Name : A B C D E F G H I J K L M N O P Q R S"
    "\n The Bios Rom Bootblock version is   1"
    "\n The bios Rom COMV  version     is   1"
    "\n Major version                  is  12"
    "\n Minor version                  is  34"
    "\n************** FILE ROM INFO **************"
    "\n Product Name : a b c d e f g h i j k l m n o p q r s t"
    "\n The File Rom Bootblock version is   1"
    "\n The File Rom COMV  version     is   1"
    "\n Major version                  is   2"
    "\n Minor version                  is   5"
    "\n *******Please any key to flash BIOS********"
    " \n COUNT : 0002"
    " \n DISKINFOBL_COUNT : 0003"
    " \n DISKINFOBL_COUNTSTR : 0000"
    "\n ROMBKINFOVERSION : 0002"
    "\n ROMBKINFOVERSIONSTR : 0003"
    "\n block  1 "
    "\n FILE version : 0200"
    "\n FILE BL_STADD: 00080000"
    "\n FILE BL_Size : 00040000"
    "\n ROM version : 0100"
    "\n ROM BL_STADD: 00080000"
    "\n ROM BL_Size : 00040000"
    "\n block  2 "
    "\n FILE version : 01f8"
    "\n FILE BL_STADD: 000c0000"
    "\n FILE BL_Size : 00030000"
    "\n ROM version : 01ab"
    "\n ROM BL_STADD: 000c0000"
    "\n ROM BL_Size : 00030000"
    "\n Advance Check.........\n" + kRestart;

const std::string kDumpStart =
    " WARING!! Do not turn off power during flash BIOS\n Search necessary information\n";
const std::string kFileInfoOfDemoNew =
    "\n************** FILE ROM INFO **************"
    "\n Product Name : K O V D O S   D E M O   B O A R D"
    "\n The File Rom Bootblock version is   2"
    "\n The File Rom COMV  version     is   1"
    "\n Major version                  is   1"
    "\n Minor version                  is   1"
    "\n *******Please any key to flash BIOS********";
const std::string kBiosInfoOfDemoOld =
    "\n ************** BIOS ROM INFO **************"
    "\n Product Name : K O V D O S   D E M O   B O A R D"
    "\n The Bios Rom Bootblock version is   1"
    "\n The bios Rom COMV  version     is   1"
    "\n Major version                  is   1"
    "\n Minor version                  is   0";

std::string Counts(int count, int fileCount, int fileStr, int romCount, int romStr) {
    char text[200];
    std::snprintf(text, sizeof text,
                  " \n COUNT : %04d \n DISKINFOBL_COUNT : %04d \n DISKINFOBL_COUNTSTR : %04d"
                  "\n ROMBKINFOVERSION : %04d\n ROMBKINFOVERSIONSTR : %04d",
                  count, fileCount, fileStr, romCount, romStr);
    return text;
}

std::string BlockLines(int number, uint16_t fileVersion, uint32_t fileStart, uint32_t fileSize,
                       uint16_t romVersion, uint32_t romStart, uint32_t romSize) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "\n block %2d \n FILE version : %04x\n FILE BL_STADD: %08x\n FILE BL_Size : %08x"
                  "\n ROM version : %04x\n ROM BL_STADD: %08x\n ROM BL_Size : %08x",
                  number, fileVersion, fileStart, fileSize, romVersion, romStart, romSize);
    return text;
}

// A flash without either record: no BIOS part in the dump, no entries in
// use, versions 0, so the boot block (file version 2) is reprogrammed.
Scenario MissingRecordsRow() {
    Scenario r = Updated("flash_without_information_records", {}, {"/pV"}, {BootBlockErases(1)});
    r.editFlash = [](vpc::RomSettings& s) {
        s.blockInfo = false;
        s.bootInfo = false;
    };
    r.console = kDumpStart + kFileInfoOfDemoNew + Counts(0, 1, 0, 0, 0) + "\n Advance Check.........\n" + kRestart;
    return r;
}

// A file without its boot information: its versions count as 0 (COMV below
// the flash's, allowed in an engineering build); the boot-block versions
// differ, so the boot block is reprogrammed.
Scenario FileWithoutBootInfoRow() {
    DiskFile file{.editRom = [](vpc::RomSettings& s) { s.bootInfo = false; }};
    if (!kEngineering) {
        Scenario r = Refused("file_without_boot_information", file, "", 0x42);
        r.consoleContains = {"\n The BIOS is too old ,maybe it isn't compatible with this MB .\n"};
        return r;
    }
    Scenario r = Updated("file_without_boot_information", file, {"/pV"}, {BootBlockErases(1)});
    r.console = kDumpStart + kBiosInfoOfDemoOld + Counts(1, 1, 0, 1, 0) +
                BlockLines(1, 0x0200, 0x80000, 0x70000, 0x0100, 0x80000, 0x70000) + "\n Advance Check.........\n" +
                kRestart;
    return r;
}

// Count bytes of 255 on both sides: ten entries are used and shown, no more.
Scenario CountsAboveTenRow() {
    Scenario r = Updated("entry_counts_above_ten", {.editRom = [](vpc::RomSettings& s) { s.blockInfoCount = 255; }},
                         {"/pV"});
    r.editFlash = [](vpc::RomSettings& s) { s.blockInfoCount = 255; };
    std::string text = kDumpStart + kBiosInfoOfDemoOld + kFileInfoOfDemoNew + Counts(10, 255, 0, 255, 0) +
                       BlockLines(1, 0x0200, 0x80000, 0x70000, 0x0100, 0x80000, 0x70000);
    for (int i = 2; i <= 10; ++i) text += BlockLines(i, 0, 0, 0, 0, 0, 0);
    r.console = text + "\n Advance Check.........\n" + kRestart;
    return r;
}

// Records at odd places of 128 KiB blocks, where the searches change step:
// on the flash, the block record's "$B" split by the first 64 KiB segment of
// its block's buffer (the scan's first step) and the boot record beyond it;
// in the file, both records across the 512-byte buffers in which the file's
// tail is read.
Scenario RecordsAtOddPlacesRow() {
    DiskFile file{.editRom = [](vpc::RomSettings& s) {
        s.blockInfoOffset = 0x701FD;
        s.bootInfoOffset = 0x703FB;
    }};
    Scenario r = Updated("records_at_odd_places_of_128k_blocks", file, {"/pV"}, {BootBlockErases(0)});
    r.boardToml =
        "name = \"wide-blocks\"\nblocks = [\n"
        "  { address = 0x80000, size = 0x20000 },\n  { address = 0xA0000, size = 0x20000 },\n"
        "  { address = 0xC0000, size = 0x20000 },\n  { address = 0xE0000, size = 0x20000 },\n]\n"
        "bootBlockCount = 1\n";
    r.editFlash = [](vpc::RomSettings& s) {
        s.blockInfoOffset = 0x6FFFF;
        s.bootInfoOffset = 0x70401;
        s.fillSeed = 2;  // a fill without "$B" in the block before the record
    };
    r.log = {{.kind = "flash_cmd", .text = "erase", .count = 1, .values = {{"address", 0xE0000}}}};
    r.console = kDumpStart + kBiosInfoOfDemoOld + kFileInfoOfDemoNew + Counts(1, 1, 0, 1, 0) +
                BlockLines(1, 0x0200, 0x80000, 0x60000, 0x0100, 0x80000, 0x60000) + "\n Advance Check.........\n" +
                kRestart;
    return r;
}

std::vector<Scenario> PolicyRows() {
    Scenario dump = Updated("verbose_dump_of_flash_and_file_records", {}, {"/pV"});
    dump.console = kVerboseDump;
    // Equal COMV and boot-block versions: the boot block is left alone and
    // keeps the old BIOS's bytes.
    Scenario equal = Updated("equal_versions_leave_the_boot_block", {.editRom = SameBootBlockVersion}, {},
                             {BootBlockErases(0)});
    equal.flash = FlashAfter::ImageInRanges;
    equal.imageRanges = {kBelowBootBlock};
    std::vector<Scenario> rows = {dump, equal};
    // The block-information rule: the first region (file version 02h above
    // the flash's 01h) is programmed, the second (equal) and the boot block
    // are not. The flash's required utility version allows this in an
    // engineering build only.
    if (kEngineering) {
        Scenario edited = Updated("verbose_dump_of_edited_records_and_the_regions_they_select",
                                  {.editRom = EditedFileRecords}, {"/pV"},
                                  {{.kind = "flash_cmd", .text = "erase", .count = 4}});
        edited.console = kEditedDump;
        edited.editFlash = EditedFlashRecords;
        edited.flash = FlashAfter::ImageInRanges;
        edited.imageRanges = {{0x80000, 0x40000}};
        rows.push_back(edited);
    }
    rows.push_back(MissingRecordsRow());
    rows.push_back(RecordsAtOddPlacesRow());
    rows.push_back(FileWithoutBootInfoRow());
    rows.push_back(CountsAboveTenRow());
    rows.insert(rows.end(), {
        // A different boot-block version alone reprograms it (the demo-new file).
        Updated("other_boot_block_version_reprograms_the_boot_block", {}, {}, {BootBlockErases(1)}),
        Updated("higher_comv_reprograms_the_boot_block",
                {.editRom =
                     [](vpc::RomSettings& s) {
                         SameBootBlockVersion(s);
                         s.comvVersion = 2;
                     }},
                {}, {BootBlockErases(1)}),
    });

    // An older COMV version or a newer required utility: an engineering build
    // updates without a word; a release build refuses with the "too old" lines.
    struct Old {
        const char* name;
        void (*edit)(vpc::RomSettings&);
        const char* releaseLine;
    };
    const Old old[] = {
        {"lower_comv_version_than_the_flash",
         [](vpc::RomSettings& s) {
             SameBootBlockVersion(s);
             s.comvVersion = 0;
         },
         "\n The BIOS is too old ,maybe it isn't compatible with this MB .\n\n Please get the newest BIOS on "},
        {"required_utility_version_above_this_one",
         [](vpc::RomSettings& s) {
             SameBootBlockVersion(s);
             s.requiredUtilityVersion = 1;
         },
         "\n The utility is too old ,maybe it isn't compatible with this MB .\n\n Please get the newest utility on "},
    };
    for (const Old& o : old) {
        if (kEngineering) {
            Scenario r = Updated(o.name, {.editRom = o.edit}, {}, {BootBlockErases(0)});
            r.flash = FlashAfter::ImageInRanges;
            r.imageRanges = {kBelowBootBlock};
            rows.push_back(r);
        } else {
            rows.push_back({.name = o.name,
                            .files = {{.name = "DEMO.ROM", .romPreset = "demo-new", .editRom = o.edit}},
                            .args = {"/q", "/iDEMO.ROM"},
                            .consoleContains = {o.releaseLine},
                            .exitCode = 0x42,
                            .log = kNothingProgrammed});
        }
    }
    return rows;
}

// One module of the demo-new main BIOS made to sum wrong: 1 is excluded from
// the sums, 2 a group of three, 3 an ordinary module longer than one 64 KiB
// window.
std::vector<Scenario> MainChecksumRows() {
    auto wrong = [](size_t index) {
        return DiskFile{.editRom = [index](vpc::RomSettings& s) { s.modules.at(index).wrongSum = true; }};
    };
    const std::string bad = "The Main BIOS checksum is bad.\n";
    auto header = [](uint32_t offset) {
        return DiskFile{.editRom = [offset](vpc::RomSettings& s) { s.mainOffset = offset; }};
    };
    // The chain's last module (an ordinary one) links back to the first, its
    // own sum kept right: every module sums to zero and the chain never ends.
    // The refusal must cost no more than a valid chain's check: the bound is
    // about three times what the whole update of the demo board takes, where
    // going round until the walk's module bound costs about 2.2 billion.
    Scenario loop = Refused(
        "module_chain_looping_back_refused",
        {.editImage =
             [](std::vector<uint8_t>& image, const vpc::RomLayout& l) {
                 const uint32_t last = l.moduleHeaders.back();
                 const uint32_t linear = l.moduleHeaders.front() + 8 + 0x100000 - uint32_t(image.size());
                 Put32(image, last + 8, (linear & 0xF) | (linear >> 4) << 16);
                 Put32(image, last + 16, 0);
                 uint32_t sum = 0;
                 for (uint32_t i = 0; i < 20 + Get32(image, last); i += 4) sum += Get32(image, last + i);
                 Put32(image, last + 16, 0u - sum);
             }},
        bad, 0xFC);
    loop.maxInstructions = 100'000'000;
    return {
        // The header's link words lie in the next 64 KiB window.
        Updated("main_bios_header_at_the_end_of_a_window", header(0xFFF0)),
        // A signature across two windows is not found.
        Refused("main_bios_header_across_two_windows_not_found", header(0xFFF8), bad, 0xFC),
        Updated("excluded_module_with_a_wrong_sum_accepted", wrong(1)),
        Refused("module_group_with_a_wrong_sum_refused", wrong(2), bad, 0xFC),
        Refused("module_across_two_windows_with_a_wrong_sum_refused", wrong(3), bad, 0xFC),
        loop,
    };
}

std::vector<Scenario> AllRows() {
    std::vector<Scenario> rows = AcceptanceRows();
    for (auto part : {PolicyRows(), MainChecksumRows()})
        for (Scenario& s : part) rows.push_back(std::move(s));
    return rows;
}

const bool added = AddScenarios(AllRows());

}  // namespace
}  // namespace kovsim_test
