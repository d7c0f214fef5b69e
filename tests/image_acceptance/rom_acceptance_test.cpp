// Whether a ROM file is accepted: size, ROM identifier and boot-block sum,
// over small flash layouts written straight into the firmware's table format.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "image/rom_acceptance.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

// Writes a flash layout and a ROM file to go with it, calls CheckRomFile and compares its exit
// code, the console text and the state of romFile. InstallLayout puts the block table into the
// virtual PC's conventional memory and sets flashSize and romId; BuildFile sizes the file from
// flashSize, so it has to run second. The boot region is the last bootBlockCount blocks, at the
// end of the flash image, and the identifier and the sum both belong to it. Tests with a faulty
// board boot it before they install the layout, because the table lives in that machine's memory.
const char kRomId[] = "KOVDEMO1";

// The last `bootBlockCount` blocks form the region, so the count must not exceed the number of
// blocks. kTwoBoot gives 0x800 + 0x800 = 0x1000 bytes.
struct Layout {
    std::vector<uint32_t> blockSizes;  // contiguous from flashBase, table order
    uint16_t bootBlockCount;
};

struct Case {
    const char* name;
    Layout layout;
    int32_t fileSizeDelta = 0;           // file length minus flash size
    std::optional<uint32_t> idAt;        // region offset of the identifier
    // Eight bytes are copied, so the literal needs eight including its terminator: seven \0
    // escapes and the final zero make them up.
    const char* idText = kRomId;         // what is written there
    // Also where the sum starts; without a header it starts at region offset 0.
    std::optional<uint32_t> headerLength;  // "ZULEBBLK" header with this length
    bool fixSum = true;                  // make the summed words add up to 0
    // A change inside the summed range must break the sum; one outside it must not matter.
    std::vector<uint32_t> junkAt;        // region offsets changed after the fix
    uint16_t romIdCheck = 1;
    bool zeroRomId = false;              // the running BIOS gave no identifier
    ExitCode expected = NO_FLASH_ERROR;
    // Printed between "ERROR: " and two newlines, so a text with its own newline ends in three.
    const char* message = nullptr;       // error line text, nullptr: none
};

const Layout kSmall{{0x1000, 0x1000, 0x1000, 0x1000}, 1};
const Layout kTwoBoot{{0x1000, 0x1000, 0x800, 0x800}, 2};
const Layout kWide{{0x10000, 0x10000, 0x10000}, 2};  // region of 128 KiB

// Limits used below, for a region of 0x1000 bytes: the last identifier position is 0xFF7, so 0xFF8
// fails although eight bytes still fit there; by the same rule a region of 8 bytes has no
// position. A header length of 0x41 leaves 0xFBF bytes, that is 1007 whole words ending at 0xFFC,
// so offsets 0xFFD to 0xFFF are not summed. A length of 0x1000 leaves nothing to sum and passes,
// while 0x1004 is refused.
const Case kCases[] = {
    {.name = "NoBootBlocks", .layout = {{0x1000, 0x1000}, 0}, .fixSum = false},
    {.name = "OneByteLonger", .layout = kSmall, .fileSizeDelta = 1, .idAt = 0x10,
     .expected = ERROR_WRONG_ROM_FILE_SIZE, .message = "ROM file size does not match existing BIOS size."},
    {.name = "OneByteShorter", .layout = kSmall, .fileSizeDelta = -1, .idAt = 0x10,
     .expected = ERROR_WRONG_ROM_FILE_SIZE, .message = "ROM file size does not match existing BIOS size."},
    {.name = "IdAtLastPosition", .layout = kSmall, .idAt = 0x1000 - 9},
    {.name = "IdInLastEightBytes", .layout = kSmall, .idAt = 0x1000 - 8,
     .expected = ERROR_WRONG_ROM_FILE_ID,
     .message = "ROM file ROMID is not compatible with existing BIOS ROMID."},
    {.name = "NoId", .layout = kSmall, .expected = ERROR_WRONG_ROM_FILE_ID,
     .message = "ROM file ROMID is not compatible with existing BIOS ROMID."},
    {.name = "OnlyFiveBytesCount", .layout = kSmall, .idAt = 0x20, .idText = "KOVDEzzz"},
    {.name = "FourBytesAreNotEnough", .layout = kSmall, .idAt = 0x20, .idText = "KOVDzzzz",
     .expected = ERROR_WRONG_ROM_FILE_ID,
     .message = "ROM file ROMID is not compatible with existing BIOS ROMID."},
    {.name = "IdCheckOff", .layout = kSmall, .romIdCheck = 0},
    {.name = "IdCheckOffStillSums", .layout = kSmall, .fixSum = false, .romIdCheck = 0,
     .expected = ERROR_BOOT_BLOCK, .message = "Rom file boot block is not valid."},
    {.name = "NoRomIdMatchesZeros", .layout = kSmall, .idAt = 0x30, .idText = "\0\0\0\0\0\0\0",
     .zeroRomId = true},
    {.name = "NoRomIdNeedsFiveZeros", .layout = kSmall, .zeroRomId = true,
     .expected = ERROR_WRONG_ROM_FILE_ID,
     .message = "ROM file ROMID is not compatible with existing BIOS ROMID."},
    {.name = "TinyRegionHasNoPosition", .layout = {{0x1000, 8}, 1}, .idAt = 0,
     .expected = ERROR_WRONG_ROM_FILE_ID,
     .message = "ROM file ROMID is not compatible with existing BIOS ROMID."},
    {.name = "IdInEarlierBootBlock", .layout = kTwoBoot, .idAt = 0x100},
    {.name = "BadSum", .layout = kSmall, .idAt = 0x10, .fixSum = false,
     .expected = ERROR_BOOT_BLOCK, .message = "Rom file boot block is not valid."},
    {.name = "WholeRegionSummedWithoutHeader", .layout = kSmall, .idAt = 0x10, .junkAt = {0x0},
     .expected = ERROR_BOOT_BLOCK, .message = "Rom file boot block is not valid."},
    {.name = "HeaderBytesNotSummed", .layout = kSmall, .idAt = 0x100, .headerLength = 0x40,
     .junkAt = {0x20, 0x3F}},
    {.name = "HeaderLengthEndsInsideAWord", .layout = kSmall, .idAt = 0x100, .headerLength = 0x41,
     .junkAt = {0x1000 - 3, 0x1000 - 1}},
    {.name = "HeaderLengthIsTheRegion", .layout = kSmall, .idAt = 0x100, .headerLength = 0x1000,
     .fixSum = false},
    {.name = "HeaderLengthPastTheRegion", .layout = kSmall, .idAt = 0x100, .headerLength = 0x1004,
     .fixSum = false, .expected = ERROR_BOOT_BLOCK, .message = "Rom file boot block is not valid."},
    {.name = "HeaderLengthHuge", .layout = kSmall, .idAt = 0x100, .headerLength = 0xFFFFFFF0u,
     .fixSum = false, .expected = ERROR_BOOT_BLOCK, .message = "Rom file boot block is not valid."},
    {.name = "RegionNotWholeWords", .layout = {{0x1000, 0x1002}, 1}, .idAt = 0x10,
     .expected = ERROR_READ_FILE, .message = "Unable to read from disk\n"},
    {.name = "RegionOver64KiB", .layout = kWide, .idAt = 0x18000, .junkAt = {}},
};

class RomAcceptance : public VirtualPcTest, public ::testing::WithParamInterface<Case> {
protected:
    // Writes the block table into conventional memory and sets the flash
    // layout globals as discovery would.
    void InstallLayout(const Layout& layout, bool zeroRomId) {
        flashSize = 0;
        for (uint32_t s : layout.blockSizes) flashSize += s;
        // The blocks end at 1 MiB: a flash of 0x4000 bytes starts at 0xFC000.
        flashBase = flashSize <= 0x100000 ? 0x100000 - flashSize : 0;
        uint16_t count = static_cast<uint16_t>(layout.blockSizes.size());
        // Two 16-bit counts, then 8 bytes per block. RegionBufferNotAvailable relies on this being
        // one allocation; another one here would move its fault to a different request.
        blockTable = MemAlloc(4 + 8u * count);
        ASSERT_NE(blockTable, 0u);
        FarWrite16(blockTable, 0, count);
        FarWrite16(blockTable, 2, layout.bootBlockCount);
        uint32_t address = flashBase;
        for (uint16_t i = 0; i < count; ++i) {
            // Block 0 has its address at 4 and its size at 8, block 1 at 12 and 16.
            FarWrite32(blockTable, 4 + 8u * i, address);
            FarWrite32(blockTable, 8 + 8u * i, layout.blockSizes[i]);
            address += layout.blockSizes[i];
        }
        // romId is a global, so an identifier left by an earlier test has to be cleared.
        std::memset(romId, 0, sizeof romId);
        if (!zeroRomId) std::memcpy(romId, kRomId, 8);
    }

    // The order of steps matters: identifier and header are in place before the sum is balanced,
    // junk is applied after it, and the length changes last, because resize can move the buffer
    // and leave `region` dangling.
    std::vector<uint8_t> BuildFile(const Case& c) {
        std::vector<uint8_t> file(flashSize);
        for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(0x11 + i * 13 + (i >> 8));
        const Layout& l = c.layout;
        uint32_t regionSize = 0;
        for (size_t i = l.blockSizes.size() - l.bootBlockCount; i < l.blockSizes.size(); ++i)
            regionSize += l.blockSizes[i];
        // With no boot blocks this points just past the file's last byte, so such a case must not
        // set idAt, headerLength or junkAt.
        uint8_t* region = file.data() + (flashSize - regionSize);
        if (c.idAt) std::memcpy(region + *c.idAt, c.idText, 8);
        uint32_t from = 0;
        if (c.headerLength) {
            std::memcpy(region, "ZULEBBLK", 8);
            std::memcpy(region + 12, &*c.headerLength, 4);
            from = *c.headerLength;
        }
        // A header length at or past the region's end leaves nothing to balance, and for 0x1004
        // the subtraction below would wrap.
        if (c.fixSum && from < regionSize) {
            uint32_t words = (regionSize - from) / 4;
            // Adjust a summed word away from the identifier and the header.
            uint32_t fixAt = from + (words / 2) * 4;
            uint32_t sum = 0;
            for (uint32_t w = 0; w < words; ++w) {
                uint32_t v;
                std::memcpy(&v, region + from + 4 * w, 4);
                sum += v;
            }
            uint32_t v;
            std::memcpy(&v, region + fixAt, 4);
            // Taking the whole sum off one of its own words brings the total to 0 modulo 2^32:
            // with v = 3 and sum = 10, v becomes -7 and the other words still add 7.
            v -= sum;
            std::memcpy(region + fixAt, &v, 4);
        }
        for (uint32_t at : c.junkAt) region[at] ^= 0x5A;
        if (c.fileSizeDelta > 0) file.resize(file.size() + c.fileSizeDelta, 0);
        if (c.fileSizeDelta < 0) file.resize(file.size() + c.fileSizeDelta);
        return file;
    }
};

TEST_P(RomAcceptance, Decides) {
    const Case& c = GetParam();
    InstallLayout(c.layout, c.zeroRomId);
    WriteDiskFile("NEW.ROM", BuildFile(c));
    std::strcpy(romFileName, "NEW.ROM");
    optRomIdCheck = c.romIdCheck;

    EXPECT_EQ(CheckRomFile(), c.expected);
    // A size refusal leaves romFileSize unchecked; in the other cases it must hold the file's
    // length.
    if (c.expected != ERROR_WRONG_ROM_FILE_SIZE) {
        EXPECT_EQ(romFileSize, flashSize + c.fileSizeDelta);
    }
    if (c.message) {
        EXPECT_EQ(Console(), "\nERROR: " + std::string(c.message) + "\n\n");
        EXPECT_NE(romFile, nullptr);  // left for the clean-up at exit
    } else {
        EXPECT_EQ(Console(), "");
        EXPECT_EQ(romFile, nullptr);  // closed again on acceptance
    }
}

INSTANTIATE_TEST_SUITE_P(Table, RomAcceptance, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Inherits the helpers only: these tests run through TEST_F and have no parameter, so they must
// not call GetParam.
class RomAcceptanceFailures : public RomAcceptance {};

TEST_F(RomAcceptanceFailures, MissingFile) {
    InstallLayout(kSmall, false);
    std::strcpy(romFileName, "NONE.ROM");
    EXPECT_EQ(CheckRomFile(), ERROR_OPEN_IN_FILE);
    EXPECT_EQ(Console(), "\nERROR: Unable to open ROM file.\n\n");
}

TEST_F(RomAcceptanceFailures, RegionBufferNotAvailable) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults.push_back(vpc::FaultSpec{"dos_alloc_fail", std::nullopt, 1, 1, 0});  // the second allocation
    Boot(board);
    // A file that would otherwise be accepted, so only the failed allocation can refuse it.
    Case c{.name = "", .layout = kSmall, .idAt = 0x10};
    InstallLayout(c.layout, false);
    WriteDiskFile("NEW.ROM", BuildFile(c));
    std::strcpy(romFileName, "NEW.ROM");
    EXPECT_EQ(CheckRomFile(), ERROR_MEM_ALLOC);
    EXPECT_EQ(Console(), "\nERROR: Out of memory\n\n\n");
}

TEST_F(RomAcceptanceFailures, RegionBufferNotReleased) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults.push_back(vpc::FaultSpec{"dos_free_fail", std::nullopt, 1, 0, 0});
    Boot(board);
    // A valid image again: a failed release must be reported even when the file itself passes.
    Case c{.name = "", .layout = kSmall, .idAt = 0x10};
    InstallLayout(c.layout, false);
    WriteDiskFile("NEW.ROM", BuildFile(c));
    std::strcpy(romFileName, "NEW.ROM");
    EXPECT_EQ(CheckRomFile(), ERROR_MEM_FREE);
    EXPECT_EQ(Console(), "\nERROR: Unable to free memory\n\n\n");
}

// A remap that gives the refusal the byte of success does not turn it into
// an acceptance.
TEST_F(RomAcceptanceFailures, RefusalStaysARefusalUnderARemap) {
    Case c{.name = "", .layout = kSmall, .idAt = 0x10, .fixSum = false};
    InstallLayout(c.layout, false);
    WriteDiskFile("NEW.ROM", BuildFile(c));
    std::strcpy(romFileName, "NEW.ROM");
    // Both codes now map to the same byte, so CheckRomFile has to return the ExitCode itself and
    // not judge by its mapped value.
    exitCodes[ERROR_BOOT_BLOCK] = exitCodes[NO_FLASH_ERROR];
    EXPECT_EQ(CheckRomFile(), ERROR_BOOT_BLOCK);
}

}  // namespace
