// Board profiles: everything that describes one virtual board, loaded from
// TOML (see docs/boards.md) or built in (the demo board).
#ifndef KOVDOS_VPC_BOARD_H
#define KOVDOS_VPC_BOARD_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vpc {

struct BlockSpec {
    uint32_t address = 0;  // flash address (in the firmware's address space)
    uint32_t size = 0;
};

struct SignatureSpec {
    std::string signature = "$ASF";  // "$ASA", "$AAP", "$AAF", "$FSC" or "$ASF"
    uint16_t offset = 0xE000;        // offset in the BIOS segment F000h
};

struct E820Entry {
    uint64_t base = 0;
    uint64_t length = 0;
    uint32_t type = 1;
};

// An answer the XMS driver gives to one call of `function` (the value in AH)
// instead of carrying it out: AX, BX and DX as given, nothing else changed.
struct XmsAnswer {
    uint8_t function = 0;
    uint16_t ax = 0;
    uint16_t bx = 0;
    uint16_t dx = 0;
};

// One injected fault. Which commands it hits and how often: see faults.h.
struct FaultSpec {
    std::string kind;                      // "erase_fail", "write_fail", "read_fail", "read_bad_checksum",
                                           // "read_bit_flip", "write_ignored", "write_partial",
                                           // "stuck_bits", "open_status", "close_fail", "power_loss",
                                           // "write_protect", "no_erase_check", "dos_alloc_fail",
                                           // "dos_free_fail", "xms_lock_fail", "xms_move_fail",
                                           // "disk_full", "ctrl_break", "disk_error" (vpc/faults.h)
    std::optional<uint32_t> address;       // flash address it applies to (any when empty)
    int32_t count = -1;                    // how many times it fires (-1: for ever)
    uint32_t after = 0;                    // fire only after this many matching commands
    uint32_t value = 0;                    // status value, bit mask, byte count, command index...
    std::string torn;                      // power_loss: "" the cut after the command; "prefix",
                                           // "random", "weak": inside it (vpc/faults.h)
};

struct BoardProfile {
    std::string name = "demo";

    // Flash part and the firmware's tables.
    uint32_t flashSizeKiB = 512;
    std::vector<BlockSpec> blocks;         // table order, as the firmware lists them
    uint16_t bootBlockCount = 1;
    std::vector<uint32_t> partialBlocks;   // addresses listed in the PartialBlockTable
    uint32_t partialTrim = 0;
    uint32_t partialCheck = 0;
    uint32_t eraseGranularity = 4096;      // the chip's smallest erasable unit
    std::vector<SignatureSpec> signatures{SignatureSpec{}};
    uint16_t port = 0xB2;
    uint16_t infoSegment = 0x9000;         // real-mode segment of the info table
    std::string romId = "KOVDEMO1";        // 8 bytes after "_TG_" (empty: no tag)
    bool writeProtect = false;             // "$FPV" followed by 1
    bool fpvMarker = true;                 // "$FPV" present at all
    uint16_t resetKey = 0;                 // filled from the build setting when 0
    std::string flashFile;                 // initial contents from a file
    std::string flashBuild = "demo-old";   // else built by the ROM builder with this preset

    // Chip timings (microseconds) for the virtual clock.
    uint32_t sectorEraseUs = 25000;        // 4 KiB sector
    uint32_t blockEraseUs = 150000;        // 64 KiB block
    uint32_t pageProgramUs = 250;          // 256-byte page

    // Memory and BIOS.
    uint32_t extendedKiB = 16384;          // extended memory above 1 MiB
    std::vector<E820Entry> e820;           // empty: derived from extendedKiB
    std::string e820Mode = "normal";      // "normal", "carry_end", "fail", "none",
                                           // "bad_signature", "short_record", "cycle" (docs/boards.md)
    bool e801 = true;
    std::optional<uint16_t> e801KiB;       // E801h AX=CX; empty: derived from extendedKiB
    std::optional<uint16_t> e801Blocks;    // E801h BX=DX; empty: derived from extendedKiB
    bool int88 = true;                     // INT 15h AH=88h answers (else carry set)
    std::optional<uint16_t> int88KiB;      // empty: derived from extendedKiB
    bool a20Bios = true;                   // INT 15h AX=2400h/2401h supported
    // What INT 15h AX=2400h/2401h write and AX=2402h reads: "both" (both gates;
    // the line), "port92" (port 92h only, every call, as Bochs's BIOS),
    // "port92_if_changed" (port 92h only, skipped when its bit already reads
    // as asked, as SeaBIOS).
    std::string a20BiosGate = "both";
    std::string a20Gates = "last";         // "last" (the gate written last decides) or "either"
    bool port92 = true;                    // the chipset's port 92h (bit 1 A20, bit 0 reset)
    bool a20AtStart = false;               // A20 on when the program starts
    // With A20 off at the start: the gates that hold it off, "both", "kbc"
    // (port 92h's bit reads 1) or "port92" (the 8042's reads 1); the last two
    // need a20Gates = "last".
    std::string a20OffThrough = "both";
    bool dosHigh = false;                  // DOS=HIGH: DOS in the HMA, A20 held on through the XMS driver
    bool dosBreak = false;                 // BREAK ON: DOS checks for Ctrl-C on nearly every INT 21h call
    bool kbcNeverReady = false;
    bool clockRuns = true;
    bool clockCarry = false;               // INT 1Ah AH=02h reports a stopped clock
    bool xms = true;
    std::vector<XmsAnswer> xmsAnswers;     // taken in order, each by the first call of its function
    bool ems = false;
    uint8_t dosMajor = 6;                  // what INT 21h AX=3306h reports in BL
    uint8_t dosMinor = 22;
    bool protectedMode = false;            // the program runs under a protected-mode host (PE set)
    uint16_t firmwareFlags = 0;            // INT 15h AX=2501h flag word
    bool firmwareFlagService = true;
    // false: a write into memory that is not RAM is not refused. For boards
    // whose BIOS answers need not match their memory (fuzz targets that check
    // the program against the answers themselves).
    bool ramChecks = true;

    std::vector<FaultSpec> faults;
    uint64_t seed = 1;
};

BoardProfile DemoBoard();
// The name of the first field in which two profiles differ, or "" when they
// are the same.
std::string FirstDifference(const BoardProfile& a, const BoardProfile& b);
// The E820 map the BIOS reports: the profile's, or derived from extendedKiB and
// the flash size when the profile gives none.
std::vector<E820Entry> EffectiveE820(const BoardProfile& board);
// Where the part sits in the firmware's address space: below 1 MiB for parts
// of at most 1 MiB, else from 0.
uint32_t FlashBase(const BoardProfile& board);
// Throws std::runtime_error with a message naming the file and the field.
BoardProfile LoadBoardProfile(const std::string& path);
BoardProfile ParseBoardProfile(const std::string& tomlText, const std::string& sourceName);

}  // namespace vpc

#endif
