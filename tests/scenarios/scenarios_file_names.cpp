// Scenarios of file names as DOS resolves them: a save file that is the ROM
// file under another spelling, and device names (NUL, CON, AUX...) given as
// the exit-code file, the save file or the ROM file.
#include <string>
#include <vector>

#include "tests/scenarios/scenario.h"

namespace kovsim_test {
namespace {

const std::string kRestart = "\n Please restart your computer ";
const std::vector<LogCheck> kNoFlashCommand = {{.kind = "flash_cmd", .count = 0}};

// /o and /i naming one file: saving first would put the flash's old contents
// over the new image, which the update would then program back. The command
// line is refused before any file is created or the flash service is sought.
struct SameFile {
    const char* name;
    const char* save;     // after /o
    const char* rom;      // after /i
    const char* romFile;  // the ROM file on the disk
};

const SameFile kSameFiles[] = {
    {"same_spelling", "NEW.ROM", "NEW.ROM", "NEW.ROM"},
    {"other_case", "new.rom", "NEW.ROM", "NEW.ROM"},
    {"with_the_drive", "C:NEW.ROM", "NEW.ROM", "NEW.ROM"},
    {"from_the_root", "C:\\NEW.ROM", "NEW.ROM", "NEW.ROM"},
    {"forward_slash", "/NEW.ROM", "c:new.rom", "NEW.ROM"},
    {"through_dot", ".\\NEW.ROM", "NEW.ROM", "NEW.ROM"},
    {"through_dot_dot", "SUB\\..\\NEW.ROM", "NEW.ROM", "NEW.ROM"},
    {"extension_cut_to_three", "NEW.ROMX", "NEW.ROM", "NEW.ROM"},
    {"name_cut_to_eight", "NEWIMAGE1.ROM", "NEWIMAGE.ROM", "NEWIMAGE.ROM"},
    {"in_a_folder", "SUB\\NEW.ROM", "sub/new.rom", "SUB/NEW.ROM"},
    {"folder_cut_to_eight", "LONGNAMES\\NEW.ROM", "LONGNAME\\NEW.ROM", "LONGNAME/NEW.ROM"},
};

std::vector<Scenario> SameFileRows() {
    std::vector<Scenario> rows;
    for (const SameFile& c : kSameFiles) {
        std::vector<LogCheck> log = kNoFlashCommand;
        log.push_back({.kind = "dos", .text = "create", .count = 0});
        rows.push_back({.name = std::string("save_file_is_the_rom_file_") + c.name,
                        .files = {{.name = c.romFile, .romPreset = "demo-new"}, {.name = "SUB/X.TXT", .bytes = "x"}},
                        .args = {"/q", std::string("/o") + c.save, std::string("/i") + c.rom},
                        .console = std::string("\nERROR: Save file is the ROM file ") + c.rom + "\n\n\n",
                        .exitCode = 0x01,
                        .log = log,
                        .diskAfter = {{.name = c.romFile, .is = DiskAfter::AsWritten}}});
    }
    // The same name in another folder is another file: saved, then updated.
    rows.push_back({.name = "save_file_of_the_same_name_in_another_folder",
                    .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}, {.name = "SUB/X.TXT", .bytes = "x"}},
                    .args = {"/q", "/oSUB\\NEW.ROM", "/iNEW.ROM"},
                    .consoleContains = {" Write to file ...ok\n", kRestart},
                    .exitCode = 0x00,
                    .flash = FlashAfter::Image,
                    .flashImage = "NEW.ROM",
                    .diskAfter = {{.name = "NEW.ROM", .is = DiskAfter::AsWritten},
                                  {.name = "SUB/NEW.ROM", .is = DiskAfter::InitialFlash}}});
    return rows;
}

// A device is no file of remappings, and reading one may never end (CON
// waits for a key; DOSBox's NUL gives zero bytes for ever): refused like a
// file that cannot be opened, before the /h after it is looked at.
std::vector<Scenario> DeviceRemapRows() {
    std::vector<Scenario> rows;
    for (const char* device : {"NUL", "CON", "nul.txt", "C:\\AUX", "COM1", "PRN", "lpt3"}) {
        std::string name = device;
        for (char& ch : name)
            if (ch == '\\' || ch == ':' || ch == '.') ch = '_';
        rows.push_back({.name = "exit_code_file_is_the_device_" + name,
                        .args = {std::string("/u") + device, "/h"},
                        .console = RefusedText(std::string("Cannot read exit-code file - ") + device),
                        .exitCode = 0x01,
                        .log = kNoFlashCommand});
    }
    return rows;
}

// A device as the save file keeps nothing (NUL), or sends the image to the
// screen or a printer: no backup is made, so the run ends as for a save file
// that cannot be created, before the update.
std::vector<Scenario> DeviceSaveRows() {
    std::vector<Scenario> rows;
    for (const char* device : {"NUL", "CON", "prn.txt", "LPT1", "COM2"}) {
        std::string name = device;
        for (char& ch : name)
            if (ch == '.') ch = '_';
        rows.push_back({.name = "save_file_is_the_device_" + name,
                        .files = {{.name = "NEW.ROM", .romPreset = "demo-new"}},
                        .args = {"/q", std::string("/o") + device, "/iNEW.ROM"},
                        .console = "\nERROR: Unable to create output file\n\n\n",
                        .exitCode = 0x32,
                        .log = {{.kind = "flash_cmd", .text = "erase", .count = 0}}});
    }
    return rows;
}

// A device as the ROM file has no length: refused by the size check, and
// never read (a read from CON would wait for the keyboard).
std::vector<Scenario> DeviceRomRows() {
    std::vector<Scenario> rows;
    for (const char* device : {"NUL", "CON", "AUX"}) {
        rows.push_back({.name = std::string("rom_file_is_the_device_") + device,
                        .args = {"/q", std::string("/i") + device},
                        .consoleContains = {"\nERROR: ROM file size does not match existing BIOS size.\n\n"},
                        .exitCode = 0xFC,
                        .log = {{.kind = "flash_cmd", .text = "erase", .count = 0}}});
    }
    return rows;
}

std::vector<Scenario> AllRows() {
    std::vector<Scenario> rows;
    for (auto part : {SameFileRows(), DeviceRemapRows(), DeviceSaveRows(), DeviceRomRows()})
        for (Scenario& s : part) rows.push_back(std::move(s));
    return rows;
}

const bool added = AddScenarios(AllRows());

}  // namespace
}  // namespace kovsim_test
