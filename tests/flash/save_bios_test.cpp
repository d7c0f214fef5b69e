// Saving the flash to the /o file.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "flash/save_bios.h"
#include "tests/flash/flash_fixture.h"
#include "vpc/dos.h"

namespace {

class SaveBiosTest : public FlashTest {
protected:
    ProgramEnd Save(const char* name = "SAVED.ROM") {
        std::strcpy(saveFileName, name);
        return Run([] { SaveBiosToFile(); });
    }
    std::vector<uint8_t> Chip() { return pc().flash().contents(); }
};

struct LayoutCase {
    const char* name;
    std::vector<vpc::BlockSpec> blocks;
};

TEST_F(SaveBiosTest, FileIsTheFlashByteForByteWhateverTheTableOrder) {
    std::vector<vpc::BlockSpec> reversed = vpc::DemoBoard().blocks;
    std::reverse(reversed.begin(), reversed.end());
    std::vector<vpc::BlockSpec> uneven;  // 6 KiB and 58 KiB blocks: chunks of 4096 and less
    for (uint32_t a = 0x80000; a < 0x100000; a += 0x10000) {
        uneven.push_back({a, 0x1800});
        uneven.push_back({a + 0x1800, 0xE800});
    }
    const LayoutCase cases[] = {
        {"demo board", vpc::DemoBoard().blocks},
        {"listed from the top down", reversed},
        {"blocks that end inside a chunk", uneven},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.blocks = c.blocks;
        BootAndDiscover(board);
        ProgramEnd end = Save();
        EXPECT_EQ(end.kind, "returned") << Console();
        EXPECT_EQ(ReadDiskFile("SAVED.ROM"), Chip());
        // Every KiB read twice: the second read checks the first.
        EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 1024u);
        EXPECT_NE(Console().find(" Reading flash ..... done"), std::string::npos);
        // Every block's buffer went back to DOS, and the file is closed.
        EXPECT_TRUE(pc().dos().openFiles().empty());
    }
}

TEST_F(SaveBiosTest, ExistingFileIsReplaced) {
    BootAndDiscover(vpc::DemoBoard());
    WriteDiskFile("SAVED.ROM", std::vector<uint8_t>(0x90000, 0x11));
    EXPECT_EQ(Save().kind, "returned");
    EXPECT_EQ(ReadDiskFile("SAVED.ROM"), Chip());
}

// A read that the firmware got wrong with a checksum to match: the two reads
// of the block differ, and it is read again before it goes to the file.
TEST_F(SaveBiosTest, ReadThatDisagreesIsMadeAgain) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults.push_back({"read_bit_flip", 0x90000u, 1, 0, 0});
    BootAndDiscover(board);
    EXPECT_EQ(Save().kind, "returned") << Console();
    EXPECT_EQ(ReadDiskFile("SAVED.ROM"), Chip());
    EXPECT_GT(Addresses(vpc::kCmdRead).size(), 1024u);
}

TEST_F(SaveBiosTest, ReadFailureKeepsTheBlocksBefore) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults.push_back({"read_fail", 0xA0000u + 0x400, -1, 0, 0});  // second KiB of the third block
    BootAndDiscover(board);
    ProgramEnd end = Save();
    EXPECT_EQ(end.kind, "exit");
    EXPECT_EQ(end.exitCode, exitCodes[ERROR_READ_FLASH]);
    EXPECT_NE(Console().find("\nERROR: Unable to read block: 0x000A0000\n\n"), std::string::npos);
    std::vector<uint8_t> file = ReadDiskFile("SAVED.ROM");
    std::vector<uint8_t> chip = Chip();
    EXPECT_EQ(file, std::vector<uint8_t>(chip.begin(), chip.begin() + 0x20000));
}

struct FailureCase {
    const char* name;
    vpc::FaultSpec fault;
    const char* saveName;
    const char* message;  // nullptr: none
    ExitCode code;
};

TEST_F(SaveBiosTest, FailuresEndTheRunWithTheirCode) {
    const FailureCase cases[] = {
        {"file cannot be created", {}, "NOWHERE\\SAVED.ROM", "Unable to create output file\n",
         ERROR_OPEN_OUT_FILE},
        {"reads of a block that never agree", {"read_bit_flip", 0x90000u, -1, 0, 0}, "SAVED.ROM",
         "Unable to read block: 0x00090000\n", ERROR_READ_FLASH},
        {"no buffer for a block", {"dos_alloc_fail", std::nullopt, 1, 2, 0}, "SAVED.ROM",
         "Out of memory\n", ERROR_MEM_ALLOC},
        {"buffer not returned", {"dos_free_fail", std::nullopt, 1, 1, 0}, "SAVED.ROM", nullptr,
         ERROR_MEM_FREE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The faults skip what the discovery allocates (service buffer, trial
        // buffer) and frees (trial buffer).
        vpc::BoardProfile board = vpc::DemoBoard();
        if (!c.fault.kind.empty()) board.faults = {c.fault};
        BootAndDiscover(board);
        size_t consoleBefore = Console().size();
        ProgramEnd end = Save(c.saveName);
        EXPECT_EQ(end.kind, "exit");
        EXPECT_EQ(end.exitCode, exitCodes[c.code]);
        std::string printed = Console().substr(consoleBefore);
        if (c.message)
            EXPECT_NE(printed.find(std::string("\nERROR: ") + c.message + "\n"), std::string::npos) << printed;
        else
            EXPECT_EQ(printed.find("ERROR"), std::string::npos) << printed;
    }
}

TEST_F(SaveBiosTest, ShortWriteIsReported) {
    // The file layer writes whole 4-byte units: a block that ends 2 bytes into
    // a chunk leaves those 2 bytes unwritten. Discovery refuses such a block,
    // so the table gets it only afterwards.
    BootAndDiscover(vpc::DemoBoard());
    uint32_t table = FarToLinear(blockTable);
    pc().memory().write16(table, 1);
    pc().memory().write32(table + 4, 0x80000);
    pc().memory().write32(table + 8, 0x1002);
    ProgramEnd end = Save();
    EXPECT_EQ(end.exitCode, exitCodes[ERROR_WRITE_FILE]);
    EXPECT_NE(Console().find("\nERROR: Unable to write to disk\n\n"), std::string::npos);
}

}  // namespace
