// The whole program sequence on the virtual demo board: from the command line
// to the exit code, with the flash contents and the console text afterwards.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/build_settings.h"
#include "driver/command_line.h"
#include "driver/program.h"
#include "flash/service_discovery.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/cmos.h"
#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace {

const std::string kUsage = " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n";
const std::string kRestart = "\n Please restart your computer ";

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class MainSequence : public VirtualPcTest {
protected:
    void TearDown() override {
        engineeringBuild = savedEngineering_;
        VirtualPcTest::TearDown();
    }

    std::string Banner() const {
        return std::string("ZUL Firmware Update Utility - Version 1.19") +
               (engineeringBuild ? "(VELD V2.36ES(07.08.31BA))" : "(VELD V2.36(07.08.31BA))") + "\n" +
               bannerNotice;
    }

    vpc::RomSettings NewRom() { return vpc::RomPreset("demo-new", pc().board()); }

    std::vector<uint8_t> PutRom(const vpc::RomSettings& settings, const std::string& name = "NEW.ROM") {
        std::vector<uint8_t> image = vpc::BuildRom(settings);
        WriteDiskFile(name, image);
        return image;
    }

    size_t FlashCommands() const { return Events("flash_cmd").size(); }

    uint16_t savedEngineering_ = engineeringBuild;
};

TEST_F(MainSequence, NoArgumentsGiveUsageOnly) {
    ProgramEnd end = RunMain({});
    EXPECT_EQ(end.exitCode, 0x01);
    EXPECT_EQ(Console(), kUsage);
}

TEST_F(MainSequence, RefusedCommandLineEndsWithTheRemappedCode) {
    WriteDiskFile("CODES.TXT", std::string("ERROR_COMMAND_LINE = 7F\n"));
    ProgramEnd end = RunMain({"/uCODES.TXT", "/pV"});
    EXPECT_EQ(end.exitCode, 0x7F);
    EXPECT_EQ(Console(), kUsage);
}

TEST_F(MainSequence, HelpShowsBannerAndUsageAndTouchesNothing) {
    ProgramEnd end = RunMain({"/h", "/iNEW.ROM", "/pC"});
    EXPECT_EQ(end.exitCode, 0x00);
    EXPECT_EQ(Console(), Banner() + kUsage);
    EXPECT_EQ(FlashCommands(), 0u);
    EXPECT_EQ(Events("firmware_flags").size(), 1u);  // the clear at exit still runs
}

TEST_F(MainSequence, RefusesToRunUnderAProtectedModeHost) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.protectedMode = true;
    Boot(board);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x50);
    EXPECT_EQ(Console(), "\nERROR: This program must be run in MS-DOS mode\n\n\n");
}

TEST_F(MainSequence, SaveAloneEndsWithNoUpdateAllowed) {
    std::vector<uint8_t> before = pc().flash().contents();
    ProgramEnd end = RunMain({"/q", "/oSAVED.BIN"});
    EXPECT_EQ(end.exitCode, 0x42);
    EXPECT_EQ(Console(), " Write to file ...ok\n");
    EXPECT_EQ(ReadDiskFile("SAVED.BIN"), before);
}

TEST_F(MainSequence, UpdateProgramsTheFlashAndAsksForARestart) {
    std::vector<uint8_t> image = PutRom(NewRom());
    uint8_t diagnostic = pc().cmos().reg(0x0E);
    ProgramEnd end = RunMain({"/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x00) << Console();
    EXPECT_EQ(pc().flash().contents(), image);
    std::string console = Console();
    EXPECT_EQ(console.rfind(Banner(), 0), 0u);
    EXPECT_NE(console.find(" WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"),
              std::string::npos);
    EXPECT_NE(console.find(" Reading file ...... \r Reading file ...... 0x00000000 (0%) \r"), std::string::npos);
    EXPECT_NE(console.find(" Reading file ...... 0x0007F000 (99%) \r Reading file ...... done              \n"),
              std::string::npos);
    EXPECT_EQ(Count(console, kRestart), 1u);
    EXPECT_EQ(console.substr(console.size() - kRestart.size()), kRestart);
    EXPECT_EQ(pc().cmos().reg(0x0E), diagnostic);  // no /pC
}

TEST_F(MainSequence, SuccessEndsWithTheRemappedSuccessByte) {
    PutRom(NewRom());
    WriteDiskFile("CODES.TXT", std::string("NO_FLASH_ERROR = 80\n"));
    ProgramEnd end = RunMain({"/q", "/uCODES.TXT", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x80) << Console();
}

TEST_F(MainSequence, RefusedRomFileEndsWithItsCodeEvenWhenRemappedToSuccess) {
    vpc::RomSettings rom = NewRom();
    rom.bootSumWrong = true;
    std::vector<uint8_t> before = pc().flash().contents();
    PutRom(rom);
    WriteDiskFile("CODES.TXT", std::string("ERROR_BOOT_BLOCK = 00\nNO_FLASH_ERROR = 80\n"));
    ProgramEnd end = RunMain({"/q", "/uCODES.TXT", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x00);  // the byte the file gave ERROR_BOOT_BLOCK
    EXPECT_NE(Console().find("\nERROR: Rom file boot block is not valid.\n\n"), std::string::npos);
    EXPECT_EQ(pc().flash().contents(), before);
}

TEST_F(MainSequence, MissingRomFile) {
    ProgramEnd end = RunMain({"/q", "/iNONE.ROM"});
    EXPECT_EQ(end.exitCode, 0x30);
    EXPECT_NE(Console().find("\nERROR: Unable to open ROM file.\n\n"), std::string::npos);
}

TEST_F(MainSequence, BadMainBiosChecksumStopsBeforeTheFlashIsTouched) {
    vpc::RomSettings rom = NewRom();
    rom.modules.at(0).wrongSum = true;
    std::vector<uint8_t> before = pc().flash().contents();
    PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0xFC);
    EXPECT_NE(Console().find("\nERROR: The Main BIOS checksum is bad.\n\n\n"), std::string::npos);
    EXPECT_EQ(pc().flash().contents(), before);
}

// With 4 KiB blocks the window is 4096 bytes; the checksum gets a 64 KiB
// buffer of its own and still finds a bad module.
class SmallBlocks : public MainSequence {
protected:
    void SetUp() override {
        MainSequence::SetUp();
        vpc::BoardProfile board = vpc::DemoBoard();
        board.blocks.clear();
        for (uint32_t a = 0x80000; a < 0x100000; a += 0x1000) board.blocks.push_back({a, 0x1000});
        board.bootBlockCount = 4;
        Boot(board);
    }
};

TEST_F(SmallBlocks, UpdateWorksThroughAFourKibWindow) {
    std::vector<uint8_t> image = PutRom(NewRom());
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x00) << Console();
    EXPECT_EQ(windowSize, 4096u);
    EXPECT_EQ(pc().flash().contents(), image);
}

TEST_F(SmallBlocks, ChecksumStillFindsABadModule) {
    vpc::RomSettings rom = NewRom();
    rom.modules.back().wrongSum = true;
    PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0xFC) << Console();
}

// Index (among DOS allocations) of the first request for this many paragraphs.
int AllocationIndex(const std::vector<vpc::Event>& ints, uint32_t paragraphs) {
    int index = 0;
    for (const vpc::Event& e : ints) {
        if (e.value("vector") != 0x21 || ((e.value("eax") >> 8) & 0xFF) != 0x48) continue;
        if ((e.value("ebx") & 0xFFFF) == paragraphs) return index;
        ++index;
    }
    return -1;
}

TEST_F(SmallBlocks, ChecksumBufferNotAvailable) {
    PutRom(NewRom());
    ASSERT_EQ(RunMain({"/q", "/iNEW.ROM"}).exitCode, 0x00);
    int index = AllocationIndex(Events("int"), (0x10000 + 4 + 15) / 16);
    ASSERT_GE(index, 0) << "the checksum buffer was never requested";

    vpc::BoardProfile board = pc().board();
    board.faults.push_back(vpc::FaultSpec{"dos_alloc_fail", std::nullopt, 1, uint32_t(index), 0});
    Boot(board);
    std::vector<uint8_t> before = pc().flash().contents();
    PutRom(NewRom());
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x22);
    EXPECT_NE(Console().find("\nERROR: Out of memory\n\n\n"), std::string::npos);
    EXPECT_EQ(pc().flash().contents(), before);
}

struct WindowCase {
    std::vector<uint32_t> sizes;
    uint32_t window;
};

const WindowCase kWindowCases[] = {
    {{}, 4096},
    {{2048, 2048}, 4096},
    {{0x1000, 0x10000, 0x1000}, 0x10000},
    {{0x1000, 0x20000, 0x800}, 0x20000},
    {{0x80000000u, 0x1000}, 0x80000000u},  // unsigned comparison
};

class WindowSize : public VirtualPcTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowSize, LargestBlockButAtLeastFourKib) {
    const WindowCase& c = GetParam();
    blockTable = MemAlloc(4 + 8 * c.sizes.size());
    ASSERT_NE(blockTable, 0u);
    FarWrite16(blockTable, 0, uint16_t(c.sizes.size()));
    FarWrite16(blockTable, 2, 0);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        FarWrite32(blockTable, uint32_t(4 + 8 * i), uint32_t(0x1000 * i));
        FarWrite32(blockTable, uint32_t(8 + 8 * i), c.sizes[i]);
    }
    EXPECT_EQ(WindowSizeFor(), c.window);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowSize, ::testing::ValuesIn(kWindowCases));

}  // namespace
