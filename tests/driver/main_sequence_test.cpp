// The whole program sequence on the virtual demo board: from the command line
// to the exit code, with the flash contents and the console text afterwards.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/command_line.h"
#include "base/flash_layout.h"
#include "base/update_state.h"
#include "driver/update_path.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/cmos.h"
#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace {

// The complete console text of a run with an empty or refused command line, so those tests compare
// for equality and would notice one extra line.
const std::string kUsage = " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n";
const std::string kRestart = "\n Please restart your computer ";

// Resumes one character after each hit, so overlapping matches count as well: "aa" is found twice
// in "aaa". The part must not be empty, because an empty string matches at every position.
size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Runs the program through RunMain and then judges exit byte, console, flash and CMOS.
// engineeringBuild is a global that outlives a test, so the fixture saves and restores it;
// otherwise one test's setting would leak into the next.
class MainSequence : public VirtualPcTest {
protected:
    void TearDown() override {
        engineeringBuild = savedEngineering_;
        VirtualPcTest::TearDown();
    }

    // Reads engineeringBuild at the time of the call, so the expected banner matches a run only
    // while the global still has the value that run saw.
    std::string Banner() const {
        return std::string("ZUL Firmware Update Utility - Version 1.19") +
               (engineeringBuild ? "(VELD V2.36ES(07.08.31BA))" : "(VELD V2.36(07.08.31BA))") + "\n" +
               bannerNotice;
    }

    // Fits the preset to the board that is booted at this moment. A test with its own board has to
    // call this after Boot, or the image would be laid out for the former board.
    vpc::RomSettings NewRom() { return vpc::RomPreset("demo-new", pc().board()); }

    // Returns the same bytes it writes to the disk, so a test can compare them with the flash
    // afterwards. Changes made to the settings after this call no longer reach the file.
    std::vector<uint8_t> PutRom(const vpc::RomSettings& settings, const std::string& name = "NEW.ROM") {
        std::vector<uint8_t> image = vpc::BuildRom(settings);
        WriteDiskFile(name, image);
        return image;
    }

    size_t FlashCommands() const { return Events("flash_cmd").size(); }

    // The initialiser runs when gtest constructs the fixture object, which is before SetUp and
    // before the test body can change the global.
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
    EXPECT_EQ(Console(), " Required parameter missing\n" + kUsage);
}

// A refused command line names what it refused, in one line before the
// usage line and without the banner: the first argument at fault, also when
// a /u file that cannot be read comes after it.
TEST_F(MainSequence, RefusalNamesTheArgument) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"/iNEW.ROM", "/x", "/y"}, " Invalid switch - /x\n"},
        {{"/iNEW.ROM", "/pCX"}, " Invalid switch - /pCX\n"},
        {{"/iNEW.ROM", "NEW.ROM"}, " Invalid parameter - NEW.ROM\n"},
        {{"/?x"}, " Invalid switch - /?x\n"},
        {{"/uNONE.TXT", "/h"}, " Cannot read exit-code file - NONE.TXT\n"},
        {{"/qq", "/uNONE.TXT", "/h"}, " Invalid switch - /qq\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        const vpc::BoardProfile board = pc().board();
        Boot(board);
        EXPECT_EQ(RunMain(c.args).exitCode, 0x01);
        EXPECT_EQ(Console(), c.line + kUsage);
    }
}

// /? is /h with the switch list after the usage line: nothing else runs.
TEST_F(MainSequence, SwitchListFollowsTheUsageLine) {
    ProgramEnd end = RunMain({"/?", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x00);
    const std::string console = Console();
    ASSERT_EQ(console.rfind(Banner() + kUsage + " /i<file>", 0), 0u) << console;
    EXPECT_EQ(console.substr(console.size() - 21), " /?        this list\n");
    EXPECT_EQ(FlashCommands(), 0u);
}

TEST_F(MainSequence, HelpShowsBannerAndUsageAndTouchesNothing) {
    // NEW.ROM is not on the disk here, so if /h did not take precedence over /i, an open error
    // would appear in the console text.
    ProgramEnd end = RunMain({"/h", "/iNEW.ROM", "/pC"});
    EXPECT_EQ(end.exitCode, 0x00);
    EXPECT_EQ(Console(), Banner() + kUsage);
    EXPECT_EQ(FlashCommands(), 0u);
    EXPECT_EQ(Events("firmware_flags").size(), 1u);  // the clear at exit still runs
}

TEST_F(MainSequence, RefusesToRunUnderAProtectedModeHost) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.protectedMode = true;
    // Boot puts a machine with this profile in place of the one from SetUp; editing the profile
    // alone changes nothing.
    Boot(board);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x50);
    EXPECT_EQ(Console(), "\nERROR: This program must be run in MS-DOS mode\n\n\n");
}

TEST_F(MainSequence, SaveAloneEndsWithNoUpdateAllowed) {
    std::vector<uint8_t> before = pc().flash().contents();
    ProgramEnd end = RunMain({"/q", "/oSAVED.BIN"});
    // The save succeeds, yet with no /i file nothing can be programmed, so the run ends with 42h,
    // the byte a refused update also gives.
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
    // A reverse search that starts at 0 can match only at 0, so this tests that the console begins
    // with the banner.
    EXPECT_EQ(console.rfind(Banner(), 0), 0u);
    EXPECT_NE(console.find(" WARING!! Do not turn off power during flash BIOS\n Search necessary information\n"),
              std::string::npos);
    EXPECT_NE(console.find(" Reading file ...... \r Reading file ...... 0x00000000 (0%) \r"), std::string::npos);
    // 7F000h is the last 4 KiB step of an 80000h byte file: 7F000h * 100 / 80000h is 99.2, shown
    // as 99%. The blanks after "done" cover the offset and percentage that the carriage return
    // leaves on the line.
    EXPECT_NE(console.find(" Reading file ...... 0x0007F000 (99%) \r Reading file ...... done              \n"),
              std::string::npos);
    EXPECT_EQ(Count(console, kRestart), 1u);
    // Together with the count of one, this pins the restart request to the very end: nothing may
    // be printed after it.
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
    // The bytes of error and success are set apart on purpose. A 00h at the end can come only from
    // the error slot, since success would now give 80h; the program has to decide by slot, not by
    // byte.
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
    // Spoils the sum of the first module only; at() throws if the preset has no module, so the
    // test cannot pass without the fault in place.
    rom.modules.at(0).wrongSum = true;
    std::vector<uint8_t> before = pc().flash().contents();
    PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0xFC);
    EXPECT_NE(Console().find("\nERROR: The Main BIOS checksum is bad.\n\n\n"), std::string::npos);
    EXPECT_EQ(pc().flash().contents(), before);
}

// An exit after the image is in extended memory gives back what a normal end
// gives back: no XMS block stays allocated (it would be lost until a reboot),
// flat mode is left and the descriptor tables are restored. Both paths.
class ExitReleases : public MainSequence, public ::testing::WithParamInterface<bool> {};

TEST_P(ExitReleases, ExtendedMemoryAndFlatModeAfterARefusedImage) {
    vpc::BoardProfile board = vpc::DemoBoard();
    // True gives the board XMS, false leaves it without, so the image takes the flat mode path.
    // The two paths hold different resources that the error exit must release.
    board.xms = GetParam();
    Boot(board);
    vpc::RomSettings rom = NewRom();
    rom.modules.at(0).wrongSum = true;
    PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0xFC);
    std::string problems;
    // Joins the reported leftovers into one string, so a failure prints what was not released and
    // not just a count.
    for (const std::string& p : pc().finalStateProblems()) problems += p + "\n";
    EXPECT_EQ(problems, "");
}

INSTANTIATE_TEST_SUITE_P(Paths, ExitReleases, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Xms" : "Flat"; });

// A block that never programs right: six runs of its group, six program-again
// lines, then the final report and ERROR_VERIFY_FLASH instead of a success.
struct MismatchCase {
    const char* name;
    const char* signature;
    // Physical address. The demo flash fills 80000h to FFFFFh, so the image offset is the address
    // minus 80000h: 90010h is offset 10010h, in the second 64 KiB block.
    uint32_t stuckAddress;
    const char* report;  // the error line's text
    // Whether the boot block's erase line may appear. A failure in the main group ends the run
    // before the boot group starts.
    bool bootGroupRuns;
};

// The first two rows differ in the failing block, F0010h being in the boot block. The first and
// third differ in the service signature, and only $FSC adds the write protection hint to the
// report.
const MismatchCase kMismatchCases[] = {
    {"MainGroup", "$ASF", 0x90010, "Block data does not match file: 0x00090000", false},
    {"BootGroup", "$ASF", 0xF0010, "Block data does not match file: 0x000F0000\n", true},
    {"FscService", "$FSC", 0x90010,
     "Block data does not match file: 0x00090000 ,\n       Maybe your flash write protection fuction "
     "is enable in BIOS\n",
     false},
};

class PersistentMismatch : public MainSequence, public ::testing::WithParamInterface<MismatchCase> {};

TEST_P(PersistentMismatch, EndsWithTheVerifyError) {
    const MismatchCase& c = GetParam();
    vpc::BoardProfile board = vpc::DemoBoard();
    board.signatures = {vpc::SignatureSpec{c.signature, 0xE000}};
    // Bit 0 of the cell is stuck at 1. The -1 keeps the fault active for the whole run, so
    // repeating the group cannot cure it.
    board.faults.push_back(vpc::FaultSpec{"stuck_bits", c.stuckAddress, -1, 0, 0x01});
    Boot(board);
    std::vector<uint8_t> image = vpc::BuildRom(NewRom());
    image[c.stuckAddress - 0x80000] &= 0xFE;  // a bit the stuck cell cannot clear
    WriteDiskFile("NEW.ROM", image);
    ProgramEnd end = RunMain({"/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x45) << Console();
    std::string console = Console();
    char line[100];
    std::snprintf(line, sizeof line,
                  "Block data does not match file: 0x%08X , KOV utility will program again .\n",
                  c.stuckAddress & ~0xFFFFu);
    // The message names the start of the 64 KiB block, not the failing byte: 90010h & ~FFFFh is
    // 90000h. Six lines stand for six failed runs of the group.
    EXPECT_EQ(Count(console, line), 6u);
    EXPECT_NE(console.find("\nERROR: " + std::string(c.report) + "\n\n"), std::string::npos);
    EXPECT_EQ(Count(console, kRestart), 0u);
    // Compares two truth values: the erase line must be there when the boot group runs and must be
    // missing when a main block failed, so that the old boot block is left alone.
    EXPECT_EQ(Count(console, " Erasing BootBlock ... \r") > 0, c.bootGroupRuns);
}

INSTANTIATE_TEST_SUITE_P(Table, PersistentMismatch, ::testing::ValuesIn(kMismatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainSequence, OneMismatchRunsTheGroupAgainAndFinishes) {
    vpc::BoardProfile board = vpc::DemoBoard();
    // Ignores a single write at 90000h, unlike the lasting fault above. The first pass leaves a
    // mismatch, the second pass programs the block right, and the run ends as a normal success
    // with one restart request.
    board.faults.push_back(vpc::FaultSpec{"write_ignored", 0x90000u, 1, 0, 0});
    Boot(board);
    std::vector<uint8_t> image = PutRom(NewRom());
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0x00) << Console();
    EXPECT_EQ(Count(Console(), "KOV utility will program again"), 1u);
    EXPECT_EQ(Count(Console(), kRestart), 1u);
    EXPECT_EQ(pc().flash().contents(), image);
}

struct EndingCase {
    const char* name;
    uint16_t entryVersion;  // version word of the image's block-information entry
    std::vector<std::string> args;
    const char* stopKind;
    // -1 means that there is no exit byte to compare, because the machine resets before the
    // program can return one.
    int exitCode;
    const char* tail;  // the console ends with it
    bool cmosCleared;
};

// The version word picks the ending: 0200h asks for a restart, 0202h (bit 1) resets, 0204h (bit 2)
// asks for power-off. The last row spells the switch /pc, which has to clear the CMOS just as /pC
// does.
const EndingCase kEndings[] = {
    {"Restart", 0x0200, {"/q", "/iNEW.ROM"}, "exit", 0, "\n Please restart your computer ", false},
    {"RestartThenCmos", 0x0200, {"/q", "/iNEW.ROM", "/pC"}, "exit", 0,
     "\n Please restart your computer ", true},
    // The reset comes before the CMOS step, so /pC changes nothing.
    {"Reset", 0x0202, {"/q", "/iNEW.ROM", "/pC"}, "reset", -1, "\n The system will reset ", false},
    {"PowerOff", 0x0204, {"/q", "/iNEW.ROM", "/pc"}, "exit", 0,
     "\n The BIOS update is finished \n Please press power button to shut down the system ", true},
};

class Endings : public MainSequence, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(Endings, FollowTheImagesBlockInformation) {
    const EndingCase& c = GetParam();
    vpc::RomSettings rom = NewRom();
    // The version is written to entry 0 below, so the preset must have it. With more than one
    // entry, another entry's version could also influence the ending.
    ASSERT_EQ(rom.entries.size(), 1u);
    rom.entries[0].version = c.entryVersion;
    std::vector<uint8_t> image = PutRom(rom);
    // Starts the diagnostic byte at 0, so that the 40h set by the CMOS step can be told from a
    // value that was there before.
    pc().cmos().setReg(0x0E, 0x00);
    ProgramEnd end = RunMain(c.args);
    EXPECT_EQ(end.kind, c.stopKind) << Console();
    if (c.exitCode >= 0) {
        EXPECT_EQ(end.exitCode, c.exitCode);
    }
    std::string console = Console();
    std::string tail = c.tail;
    // Without this stop, a console shorter than the tail would make the unsigned subtraction wrap
    // and substr throw out_of_range.
    ASSERT_GE(console.size(), tail.size());
    EXPECT_EQ(console.substr(console.size() - tail.size()), tail);
    EXPECT_EQ(pc().flash().contents(), image);
    EXPECT_EQ(pc().cmos().reg(0x0E), c.cmosCleared ? 0x40 : 0x00);
    // The interface is closed exactly once on every ending.
    size_t closes = 0;
    for (const vpc::Event& e : Events("flash_cmd"))
        if (e.value("cmd") == 0x24) ++closes;
    EXPECT_EQ(closes, 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, Endings, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainSequence, RefusedUpdateStillClearsTheCmos) {
    // An engineering build lets an update through despite the version check, so the refusal can be
    // seen only with this at 0. TearDown puts the old value back.
    engineeringBuild = 0;
    vpc::RomSettings rom = NewRom();
    rom.requiredUtilityVersion = 1;  // newer than this utility
    PutRom(rom);
    pc().cmos().setReg(0x0E, 0x00);
    std::vector<uint8_t> before = pc().flash().contents();
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM", "/pC"});
    // The refusal does not cut the sequence short: the byte is 42h and the flash is unchanged, but
    // the /pC step still runs and sets 40h in register 0Eh.
    EXPECT_EQ(end.exitCode, 0x42) << Console();
    EXPECT_EQ(pc().cmos().reg(0x0E), 0x40);
    EXPECT_EQ(pc().flash().contents(), before);
    EXPECT_EQ(Count(Console(), kRestart), 0u);
}

struct PatchRun {
    const char* name;
    // Where the main header starts in the image. The patch is expected at 1Ah and must be left out
    // at 10h.
    uint32_t mainOffset;
    bool patched;
};

class HeaderPatchRun : public MainSequence, public ::testing::WithParamInterface<PatchRun> {};

// /s changes the image in memory (and so the flash), never the file.
TEST_P(HeaderPatchRun, PatchesTheFlashNotTheFile) {
    vpc::RomSettings rom = NewRom();
    rom.mainOffset = GetParam().mainOffset;
    std::vector<uint8_t> image = PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/s", "/iNEW.ROM"});
    ASSERT_EQ(end.exitCode, 0x00) << Console();
    EXPECT_EQ(ReadDiskFile("NEW.ROM"), image);
    std::vector<uint8_t> expected = image;
    if (GetParam().patched) {
        // The patch sets the byte 3 before the header to 10h and takes the difference off the byte
        // at 17 after its start, so the 8-bit sum stays the same. If the old byte is 04h, 0Ch is
        // added at 17h and subtracted at 2Bh; both wrap modulo 256.
        uint32_t s = rom.mainOffset;
        uint8_t old = expected[s - 3];
        expected[s - 3] = 0x10;
        expected[s + 17] = uint8_t(expected[s + 17] - uint8_t(0x10 - old));
    }
    EXPECT_EQ(pc().flash().contents(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderPatchRun,
                         ::testing::Values(PatchRun{"SignatureOnTheGrid", 0x1A, true},
                                           PatchRun{"SignatureOffTheGrid", 0x10, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MainSequence, NcBlockOnlyUpdatesTheMarkedRegion) {
    std::vector<uint8_t> before = pc().flash().contents();
    std::vector<uint8_t> image = vpc::BuildRom(NewRom());
    auto header = [&](uint32_t at, uint32_t size) {
        std::memcpy(&image[at], "ZULNCBLK", 8);
        std::memcpy(&image[at + 12], &size, 4);
    };
    header(0x30000, 0x20000);
    header(0x60000, 0x10000);  // a later chunk: this one counts
    WriteDiskFile("NEW.ROM", image);
    ProgramEnd end = RunMain({"/q", "/k", "/iNEW.ROM"});
    ASSERT_EQ(end.exitCode, 0x00) << Console();
    EXPECT_EQ(ncbStart, 0x60000u);
    EXPECT_EQ(ncbSize, 0x10000u);
    const std::vector<uint8_t>& flash = pc().flash().contents();
    for (uint32_t block = 0; block < 0x80000; block += 0x10000) {
        // The boot block (70000h), whose versions differ, lies outside the region.
        const std::vector<uint8_t>& want = block == 0x60000 ? image : before;
        EXPECT_TRUE(std::equal(flash.begin() + block, flash.begin() + block + 0x10000, want.begin() + block))
            << "block at image offset " << std::hex << block;
    }
}

// Images of at most 1 MiB have their main BIOS checked; larger ones do not.
struct SizeCase {
    const char* name;
    uint32_t flashKiB;
    int exitCode;
};

class ChecksumLimit : public MainSequence, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(ChecksumLimit, OnlyUpToOneMib) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.flashSizeKiB = GetParam().flashKiB;
    // The block map has to follow the new size, or it would still describe the 512 KiB part. The
    // argument is in bytes: 1024 KiB gives 100000h.
    board.blocks = vpc::DefaultBlocks(board.flashSizeKiB * 1024);
    Boot(board);
    vpc::RomSettings rom = NewRom();
    // Both rows get the same bad module. At 1024 KiB it stops the run with FCh; at 2048 KiB the
    // check is skipped and the update ends with 0.
    rom.modules.at(0).wrongSum = true;
    PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, GetParam().exitCode) << Console();
}

INSTANTIATE_TEST_SUITE_P(Table, ChecksumLimit,
                         ::testing::Values(SizeCase{"OneMibChecked", 1024, 0xFC},
                                           SizeCase{"TwoMibNotChecked", 2048, 0x00}),
                         [](const auto& info) { return std::string(info.param.name); });

// With 4 KiB blocks the window is 4096 bytes; the checksum gets a 64 KiB
// buffer of its own and still finds a bad module.
class SmallBlocks : public MainSequence {
protected:
    void SetUp() override {
        // The base SetUp comes first because it prepares the fixture that Boot then works on. The
        // new map has 80000h / 1000h = 128 blocks, and four of them, 16 KiB, form the boot block.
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
    // The window is as large as the largest block, so this proves that the run really used the
    // small one.
    EXPECT_EQ(windowSize, 4096u);
    EXPECT_EQ(pc().flash().contents(), image);
}

TEST_F(SmallBlocks, ChecksumStillFindsABadModule) {
    vpc::RomSettings rom = NewRom();
    // Spoils the last module in the list, whereas the tests above spoil the first, so the check
    // must also reach the end of the list.
    rom.modules.back().wrongSum = true;
    PutRom(rom);
    ProgramEnd end = RunMain({"/q", "/iNEW.ROM"});
    EXPECT_EQ(end.exitCode, 0xFC) << Console();
}

// Index (among DOS allocations) of the first request for this many paragraphs.
int AllocationIndex(const std::vector<vpc::Event>& ints, uint32_t paragraphs) {
    // Counts INT 21h calls with AH = 48h, the DOS memory request, whose size in paragraphs is in
    // BX. If the requests are for 20h and then 1001h paragraphs, a search for 1001h returns 1.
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
    // 64 KiB plus 4 bytes, rounded up to 16-byte paragraphs: 65555 / 16 gives 4097. The clean
    // first run exists only to learn the position of this request.
    int index = AllocationIndex(Events("int"), (0x10000 + 4 + 15) / 16);
    ASSERT_GE(index, 0) << "the checksum buffer was never requested";

    vpc::BoardProfile board = pc().board();
    // Lets as many requests pass as came before the checksum buffer and then fails one. This works
    // because the second run uses the same board and switches and so repeats the order of
    // requests.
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
    const char* name;
    std::vector<uint32_t> sizes;
    uint32_t window;
};

const WindowCase kWindowCases[] = {
    {"NoBlocks", {}, 4096},
    {"SmallBlocksGiveFourKib", {2048, 2048}, 4096},
    {"LargestInTheMiddle", {0x1000, 0x10000, 0x1000}, 0x10000},
    {"LargestBeforeASmallerLast", {0x1000, 0x20000, 0x800}, 0x20000},
    {"TwoGibComparedUnsigned", {0x80000000u, 0x1000}, 0x80000000u},
};

class WindowSize : public VirtualPcTest, public ::testing::WithParamInterface<WindowCase> {};

TEST_P(WindowSize, LargestBlockButAtLeastFourKib) {
    const WindowCase& c = GetParam();
    // Builds the table by hand in far memory: a 16-bit count, a zero word, then 8 bytes per block
    // with start and size. Three blocks take 4 + 8 * 3 = 28 bytes.
    blockTable = MemAlloc(4 + 8 * c.sizes.size());
    ASSERT_NE(blockTable, 0u);
    FarWrite16(blockTable, 0, uint16_t(c.sizes.size()));
    FarWrite16(blockTable, 2, 0);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        FarWrite32(blockTable, uint32_t(4 + 8 * i), uint32_t(0x1000 * i));
        // The size is the second dword of an entry, so entry 1 has its start at offset 12 and its
        // size at 16. The result depends on the sizes; the starts are just distinct values.
        FarWrite32(blockTable, uint32_t(8 + 8 * i), c.sizes[i]);
    }
    EXPECT_EQ(WindowSizeFor(), c.window);
}

INSTANTIATE_TEST_SUITE_P(Table, WindowSize, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
