// Exit codes: the exit-code file of /u.
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/dos.h"

namespace {

struct FileCase {
    const char* name;
    std::string text;
    std::map<ExitCode, uint8_t> changed;  // every other slot keeps its default
    std::string console;                  // warnings, or the error line of a refused file
    bool refused = false;
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

std::string Refusal(const std::string& line, const std::string& reason) {
    return "\nERROR: CODES.TXT line " + line + ": " + reason + "\n\n";
}
std::string NeedsACode(const std::string& line, const std::string& keyword) {
    return Refusal(line, keyword + " needs a code of one or two hex digits");
}
std::string Unknown(const std::string& line, const std::string& keyword) {
    return "WARNING: CODES.TXT line " + line + ": unknown keyword \"" + keyword + "\" ignored\n";
}

const std::string kLongComment(120, 'c');

const FileCase kFileCases[] = {
    {"OneLine", "ERROR_COMMAND_LINE = 7F\n", {{ERROR_COMMAND_LINE, 0x7F}}},
    {"OneDigit", "ERROR_MEM_FREE = 5\n", {{ERROR_MEM_FREE, 0x05}}},
    {"LowerCaseDigits", "ERROR_MEM_FREE = fd\n", {{ERROR_MEM_FREE, 0xFD}}},
    {"HexPrefix", "ERROR_MEM_FREE = 0x10\nERROR_MEM_ALLOC = 0XfE\nERROR_READ_FILE = 0x7\n",
     {{ERROR_MEM_FREE, 0x10}, {ERROR_MEM_ALLOC, 0xFE}, {ERROR_READ_FILE, 0x07}}},
    {"AnySeparatorWord", "ERROR_READ_FILE is 3A\nERROR_WRITE_FILE : 3B\n",
     {{ERROR_READ_FILE, 0x3A}, {ERROR_WRITE_FILE, 0x3B}}},
    // Without blanks around the "=": read as with them, and the next line is
    // a line of its own.
    {"EqualsWithoutBlanks", "ERROR_MEM_FREE=01\nERROR_MEM_ALLOC = 55\n",
     {{ERROR_MEM_FREE, 0x01}, {ERROR_MEM_ALLOC, 0x55}}},
    {"EqualsOnOneSideOnly", "ERROR_MEM_FREE =02 comment\nERROR_MEM_ALLOC= 56 comment\n",
     {{ERROR_MEM_FREE, 0x02}, {ERROR_MEM_ALLOC, 0x56}}},
    {"CommentAfterTheCode", "ERROR_MEM_ALLOC = 55 the rest: ERROR_MEM_FREE = 66\nNO_FLASH_ERROR = 80",
     {{ERROR_MEM_ALLOC, 0x55}, {NO_FLASH_ERROR, 0x80}}},
    {"LongComment", "ERROR_MEM_ALLOC = 55 " + kLongComment + " ERROR_MEM_FREE = 66\nERROR_READ_FILE = 3\n",
     {{ERROR_MEM_ALLOC, 0x55}, {ERROR_READ_FILE, 0x03}}},
    // DOS text: CR LF, LF and a lone CR each end a line; Ctrl-Z ends the file.
    {"LoneCarriageReturns", "ERROR_MEM_ALLOC = 55\rERROR_MEM_FREE = 66\rERROR_READ_FILE = 3A",
     {{ERROR_MEM_ALLOC, 0x55}, {ERROR_MEM_FREE, 0x66}, {ERROR_READ_FILE, 0x3A}}},
    {"MixedLineEndsAndBlankLines", "\r\n\n\tERROR_MEM_ALLOC\t=\t55\r\n\r\rERROR_MEM_FREE = 66\n\rERROR_READ_FILE = 3A\r",
     {{ERROR_MEM_ALLOC, 0x55}, {ERROR_MEM_FREE, 0x66}, {ERROR_READ_FILE, 0x3A}}},
    {"CtrlZEndsTheFile", "ERROR_MEM_ALLOC = 55\r\n\x1A" "ERROR_MEM_FREE = ZZ\r\nNO_FLASH_ERROR = 80\r\n",
     {{ERROR_MEM_ALLOC, 0x55}}},
    {"CtrlZInsideALine", "ERROR_MEM_ALLOC = 5\x1A" "5\n", {{ERROR_MEM_ALLOC, 0x05}}},
    {"LaterLineWins", "ERROR_MEM_ALLOC = 55\nERROR_MEM_ALLOC = 56\n", {{ERROR_MEM_ALLOC, 0x56}}},
    {"Empty", "", {}},
    // Each code keeps a value of its own: success may move, to a value no
    // failure has.
    {"SuccessMovedWithTheFailuresThatHadItsValue",
     "NO_FLASH_ERROR = FD\nERROR_NO_BIOS_SUPPORT = E0\nERROR_WRONG_ROM_FILE_ID = E1\n",
     {{NO_FLASH_ERROR, 0xFD}, {ERROR_NO_BIOS_SUPPORT, 0xE0}, {ERROR_WRONG_ROM_FILE_ID, 0xE1}}},
    // A keyword the program does not know: its line is passed over with a
    // warning, whatever else the line holds.
    {"UnknownKeyword", "ERROR_NOTHING = 12\nERROR_MEM_ALLOC : 55\nREM = ZZ anything\n",
     {{ERROR_MEM_ALLOC, 0x55}}, Unknown("1", "ERROR_NOTHING") + Unknown("3", "REM")},
    {"LowerCaseKeyword", "error_command_line = 7F\n", {}, Unknown("1", "error_command_line")},
    {"UnknownKeywordGluedToEquals", "ERROR_NOTHING=ZZ\n", {}, Unknown("1", "ERROR_NOTHING")},
    {"LongUnknownKeyword", std::string(80, 'K') + " = 12\nERROR_MEM_ALLOC = 55\n", {{ERROR_MEM_ALLOC, 0x55}},
     Unknown("1", std::string(32, 'K') + "...")},
    {"UnprintableKeyword", std::string("ERROR\x07\x1B[2J = 12\n"), {}, Unknown("1", "ERROR??[2J")},
    // A code that is not one or two hex digits refuses the file whole, the
    // lines before it too.
    {"NotHex", "ERROR_MEM_ALLOC = 55\nERROR_OPEN_IN_FILE = ZZ\n", {}, NeedsACode("2", "ERROR_OPEN_IN_FILE"), true},
    {"AboveFF", "ERROR_OPEN_IN_FILE = 100\n", {}, NeedsACode("1", "ERROR_OPEN_IN_FILE"), true},
    {"ThreeDigitsBelowFF", "ERROR_OPEN_IN_FILE = 07F\n", {}, NeedsACode("1", "ERROR_OPEN_IN_FILE"), true},
    {"PrefixAboveFF", "ERROR_OPEN_IN_FILE = 0x17F\n", {}, NeedsACode("1", "ERROR_OPEN_IN_FILE"), true},
    {"PrefixAlone", "ERROR_OPEN_IN_FILE = 0x\n", {}, NeedsACode("1", "ERROR_OPEN_IN_FILE"), true},
    {"SuffixH", "ERROR_BOOT_BLOCK = E3h\n", {}, NeedsACode("1", "ERROR_BOOT_BLOCK"), true},
    {"DigitsGluedToAComment", "ERROR_BOOT_BLOCK = E3;boot\n", {}, NeedsACode("1", "ERROR_BOOT_BLOCK"), true},
    // No code on the keyword's line: the next line is not taken for it.
    {"NoCodeOnTheLine", "ERROR_COMMAND_LINE =\n7F\n", {}, NeedsACode("1", "ERROR_COMMAND_LINE"), true},
    {"NoSeparator", "ERROR_COMMAND_LINE 7F\n", {}, NeedsACode("1", "ERROR_COMMAND_LINE"), true},
    {"KeywordAlone", "ERROR_MEM_ALLOC = 55\r\nERROR_COMMAND_LINE", {}, NeedsACode("2", "ERROR_COMMAND_LINE"), true},
    {"EndsInTheMiddleOfALine", "ERROR_MEM_ALLOC = 55\nERROR_MEM_FREE =", {}, NeedsACode("2", "ERROR_MEM_FREE"),
     true},
    {"CodeCutByCtrlZ", "ERROR_MEM_ALLOC = \x1A" "55\n", {}, NeedsACode("1", "ERROR_MEM_ALLOC"), true},
    // A failure with the code of success would look like one to the batch file.
    {"FailureWithTheCodeOfSuccess", "ERROR_OPEN_IN_FILE = 00\n", {},
     Refusal("1", "ERROR_OPEN_IN_FILE would share code 00h with NO_FLASH_ERROR"), true},
    {"LastFailureWithTheCodeOfSuccess", "ERROR_BIOS_CHECKSUM = 0x00\n", {},
     Refusal("1", "ERROR_BIOS_CHECKSUM would share code 00h with NO_FLASH_ERROR"), true},
    {"SuccessWithTheCodeOfAFailure", "ERROR_MEM_ALLOC = 55\nNO_FLASH_ERROR = FD\n", {},
     Refusal("2", "NO_FLASH_ERROR would share code FDh with ERROR_NO_BIOS_SUPPORT"), true},
    {"SuccessMovedOntoAFailureMovedLater", "NO_FLASH_ERROR = 80\nERROR_READ_FLASH = 80\n", {},
     Refusal("2", "ERROR_READ_FLASH would share code 80h with NO_FLASH_ERROR"), true},
};

class ExitCodeFile : public VirtualPcTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ExitCodeFile, RemapsSlotsOrRefusesTheFile) {
    const FileCase& c = GetParam();
    WriteDiskFile("CODES.TXT", c.text);
    uint8_t defaults[EXIT_CODE_COUNT];
    std::memcpy(defaults, exitCodes, sizeof defaults);
    EXPECT_EQ(LoadExitCodeFile("CODES.TXT"), c.refused ? EXIT_CODE_FILE_REFUSED : EXIT_CODE_FILE_TAKEN);
    EXPECT_EQ(exitCodeFileFault.fault != EXIT_CODE_FILE_SOUND, c.refused);
    PrintExitCodeFileFault();
    EXPECT_EQ(Console(), c.console);
    EXPECT_TRUE(pc().dos().openFiles().empty());
    for (int slot = 0; slot < EXIT_CODE_COUNT; ++slot) {
        auto it = c.changed.find(static_cast<ExitCode>(slot));
        uint8_t expected = it != c.changed.end() ? it->second : defaults[slot];
        EXPECT_EQ(exitCodes[slot], expected) << exitCodeKeywords[slot];
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ExitCodeFile, ::testing::ValuesIn(kFileCases),
                         [](const auto& info) { return std::string(info.param.name); });

class ExitCodeFileUse : public VirtualPcTest {};

// The file is only read: it works from write-protected media.
TEST_F(ExitCodeFileUse, OpensTheFileForReadingOnly) {
    WriteDiskFile("CODES.TXT", std::string("ERROR_MEM_ALLOC = 55\n"));
    std::filesystem::permissions(disk() / "CODES.TXT", std::filesystem::perms::owner_read |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read);
    ASSERT_EQ(LoadExitCodeFile("CODES.TXT"), 1);
    int opens = 0;
    for (const vpc::Event& e : Events("int")) {
        // Picks out DOS function 3Dh, open file: INT 21h with 3Dh in AH, which is bits 8 to 15 of
        // eax.
        if (e.value("vector") != 0x21 || ((e.value("eax") >> 8) & 0xFF) != 0x3D) continue;
        ++opens;
        // The low three bits of AL hold the access mode, where 0 is read only. File permissions
        // may not hold back a privileged user, so the mode itself is checked.
        EXPECT_EQ(e.value("eax") & 0x07, 0u) << "access mode of the open";
    }
    // Without this count the loop would also pass if it had found no open at all.
    EXPECT_EQ(opens, 1);
    EXPECT_EQ(exitCodes[ERROR_MEM_ALLOC], 0x55);
}

TEST_F(ExitCodeFileUse, MissingFileRefusesTheCommandLineAtOnce) {
    // Named strings, because argv needs writable char pointers that outlive the call.
    std::string u = "/uMISSING.TXT", h = "/h", prog = "KOVDOS.EXE";
    char* argv[] = {prog.data(), u.data(), h.data(), nullptr};
    EXPECT_EQ(LoadExitCodeFile("MISSING.TXT"), 0);
    EXPECT_EQ(ParseCommandLine(3, argv), 0);
    // A /h that had been read would have set runState to 1.
    EXPECT_EQ(runState, 0);  // the /h after it was not looked at
}

// A device is refused without a byte read from it (CON would wait for a
// key), and its handle is not left open.
TEST_F(ExitCodeFileUse, DeviceIsRefusedUnreadAndClosed) {
    // DOS takes a device name in either case and with an extension, so aux.txt means AUX and not a
    // file on the disk.
    for (const char* name : {"NUL", "CON", "aux.txt", "LPT1"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LoadExitCodeFile(name), 0);
        // Refusing the device is an ordinary failure and must not stop the virtual PC.
        EXPECT_EQ(pc().stop().kind, vpc::Stop::None);
        EXPECT_TRUE(pc().dos().openFiles().empty());
    }
    // DOS function 3Fh is the read. The event log covers the whole test, so one pass after the
    // loop checks the four names together.
    for (const vpc::Event& e : Events("dos")) EXPECT_NE(e.value("ah"), 0x3Fu) << "a read: " << e.text;
}

// Several /u files: a later one overrides earlier ones slot by slot; one
// with a fault keeps the codes of those before it, and ends the run with
// their code for a refused command line, the arguments after it not looked
// at; codes that meet only across files refuse the later one.
struct AcrossFilesCase {
    const char* name;
    std::string first, second;
    int exitCode;  // /h: the code of success when both files are taken
    std::map<ExitCode, uint8_t> codes;
};

void PrintTo(const AcrossFilesCase& c, std::ostream* os) { *os << c.name; }

class ExitCodeFiles : public VirtualPcTest, public ::testing::WithParamInterface<AcrossFilesCase> {};

TEST_P(ExitCodeFiles, TakenInOrder) {
    const AcrossFilesCase& c = GetParam();
    WriteDiskFile("A.TXT", c.first);
    WriteDiskFile("B.TXT", c.second);
    ProgramEnd end = RunMain({"/uA.TXT", "/uB.TXT", "/h"});
    EXPECT_EQ(end.kind, "exit");
    EXPECT_EQ(end.exitCode, c.exitCode) << Console();
    for (const auto& [slot, code] : c.codes) EXPECT_EQ(exitCodes[slot], code) << exitCodeKeywords[slot];
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExitCodeFiles,
    ::testing::Values(
        AcrossFilesCase{"LaterOverridesEarlierSlotBySlot", "NO_FLASH_ERROR = 80\nERROR_MEM_FREE = 66\n",
                        "ERROR_MEM_FREE = 77\n", 0x80, {{NO_FLASH_ERROR, 0x80}, {ERROR_MEM_FREE, 0x77}}},
        AcrossFilesCase{"FaultEndsWithTheEarlierCommandLineCode", "ERROR_COMMAND_LINE = 7F\n",
                        "ERROR_MEM_ALLOC = 55\nERROR_MEM_FREE = ZZ\n", 0x7F,
                        {{ERROR_COMMAND_LINE, 0x7F}, {ERROR_MEM_ALLOC, 0x22}}},
        AcrossFilesCase{"CodesMeetingAcrossFiles", "NO_FLASH_ERROR = 80\n", "ERROR_READ_FLASH = 80\n", 0x01,
                        {{NO_FLASH_ERROR, 0x80}, {ERROR_READ_FLASH, 0x42}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A refused file ends the run with its error line alone: the switches were
// not at fault. A switch refused before it is named first, with the usage.
TEST_F(ExitCodeFileUse, RefusedFileOrTheSwitchBeforeIt) {
    WriteDiskFile("BAD.TXT", std::string("ERROR_MEM_ALLOC = 100\n"));
    ProgramEnd end = RunMain({"/q", "/uBAD.TXT", "/h"});
    EXPECT_EQ(end.exitCode, 0x01);
    EXPECT_EQ(Console(), "\nERROR: BAD.TXT line 1: ERROR_MEM_ALLOC needs a code of one or two hex digits\n\n");
    Boot(vpc::DemoBoard());
    WriteDiskFile("BAD.TXT", std::string("ERROR_MEM_ALLOC = 100\n"));
    end = RunMain({"/x", "/uBAD.TXT", "/h"});
    EXPECT_EQ(end.exitCode, 0x01);
    EXPECT_EQ(Console(), " Invalid switch - /x\n Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n");
}

// The error line holds the longest name a /u argument can give whole, with
// the two longest keywords that can meet.
TEST_F(ExitCodeFileUse, LongestErrorLineIsNotCut) {
    WriteDiskFile("CODES.TXT", std::string("ERROR_MEM_ALLOC = 55\nNO_FLASH_ERROR = 41\n"));
    std::string name = "C:";
    for (int i = 0; i < 57; ++i) name += ".\\";
    name += "CODES.TXT";
    ASSERT_EQ(name.size(), 125u);
    ASSERT_EQ(LoadExitCodeFile(name.c_str()), EXIT_CODE_FILE_REFUSED);
    PrintExitCodeFileFault();
    EXPECT_EQ(Console(), "\nERROR: " + name +
                             " line 2: NO_FLASH_ERROR would share code 41h with ERROR_FLASH_INTERFACE_CLOSE\n\n");
}

}  // namespace
