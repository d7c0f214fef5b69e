// Exit codes: hexadecimal values and the exit-code file of /u.
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/exit_codes.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/dos.h"

namespace {

// A text for ParseHex, the byte count that limits it to two digits per byte, and the value
// expected. ParseHex is tested alone first; the later tests load whole files through
// LoadExitCodeFile on the virtual PC's disk and look at the exitCodes slots, both directly and by
// way of ParseCommandLine.
struct HexCase {
    const char* text;
    uint8_t count;
    uint32_t value;
};

// Reading ends at the first character that is not a hexadecimal digit, and no digits give 0. 1FF
// stays whole here; the cut to eight bits shows only in the file cases below.
const HexCase kHexCases[] = {
    {"7F", 4, 0x7F},
    {"fd", 4, 0xFD},
    {"1FF", 4, 0x1FF},
    {"0x10", 4, 0},        // the X ends the number after the leading 0
    {"G1", 4, 0},
    {"", 4, 0},
    {"123456789", 4, 0x12345678},  // at most 8 digits
    {"ABCDEF", 1, 0xAB},           // at most 2 digits per byte of count
    {"ABCDEF", 2, 0xABCD},
    {"12z4", 4, 0x12},
    {"ffffffff", 4, 0xFFFFFFFF},
};

class Hex : public ::testing::TestWithParam<HexCase> {};

TEST_P(Hex, ReadsLeadingDigits) {
    const HexCase& c = GetParam();
    // A writable copy, because ParseHex changes its argument and the table holds string literals.
    char text[32];
    std::strcpy(text, c.text);
    EXPECT_EQ(ParseHex(text, c.count), c.value);
    std::string upper = c.text;
    // The cast to unsigned char keeps toupper defined where char is signed.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // The whole text is compared, beyond the point where reading stopped: "12z4" gives 0x12 but
    // still becomes "12Z4".
    EXPECT_EQ(std::string(text), upper);  // upper-cased in place
}

INSTANTIATE_TEST_SUITE_P(Table, Hex, ::testing::ValuesIn(kHexCases));

// The full text of an exit-code file and the slots it is expected to change.
struct FileCase {
    const char* name;
    std::string text;
    std::map<ExitCode, uint8_t> changed;  // every other slot keeps its default
};

const std::string kLongKeyword(80, 'K');
// Put between a value and a further triple on the same line, to show that a long remainder is
// passed over too.
const std::string kLongComment(120, 'c');

// A file is read as triples of keyword, separator and value, divided by blanks or line ends, and
// what follows a value on its line is ignored. In SpansLines the 7F on the second line completes
// the first triple, so ERROR_DRIVER_LOAD after it is skipped and reading resumes on the third
// line. A value keeps its low eight bits, so 1FF stores FF, and an unfinished triple changes
// nothing.
const FileCase kFileCases[] = {
    {"OneTriple", "ERROR_COMMAND_LINE = 7F\n", {{ERROR_COMMAND_LINE, 0x7F}}},
    {"LowEightBits", "ERROR_COMMAND_LINE = 1FF\n", {{ERROR_COMMAND_LINE, 0xFF}}},
    {"LowerCaseValue", "ERROR_MEM_FREE = fd\n", {{ERROR_MEM_FREE, 0xFD}}},
    {"PrefixStops", "ERROR_MEM_FREE = 0x10\n", {{ERROR_MEM_FREE, 0x00}}},
    {"LowerCaseKeyword", "error_command_line = 7F\n", {}},
    {"UnknownKeyword", "ERROR_NOTHING = 12\nERROR_MEM_ALLOC : 55\n", {{ERROR_MEM_ALLOC, 0x55}}},
    {"AnySeparator", "ERROR_READ_FILE is 3A\n", {{ERROR_READ_FILE, 0x3A}}},
    {"SpansLines", "ERROR_COMMAND_LINE =\n7F ERROR_DRIVER_LOAD = 33\nERROR_MEM_FREE = 44\n",
     {{ERROR_COMMAND_LINE, 0x7F}, {ERROR_MEM_FREE, 0x44}}},
    {"CommentAfterValue", "ERROR_MEM_ALLOC = 55 the rest: ERROR_MEM_FREE = 66\nNO_FLASH_ERROR = 80",
     {{ERROR_MEM_ALLOC, 0x55}, {NO_FLASH_ERROR, 0x80}}},
    {"LongComment", "ERROR_MEM_ALLOC = 55 " + kLongComment + " ERROR_MEM_FREE = 66\nERROR_READ_FILE = 3\n",
     {{ERROR_MEM_ALLOC, 0x55}, {ERROR_READ_FILE, 0x03}}},
    {"BlankLinesAndTabs", "\n\n\tERROR_MEM_ALLOC\t=\t55\r\n\r\nERROR_MEM_FREE = 66\r\n",
     {{ERROR_MEM_ALLOC, 0x55}, {ERROR_MEM_FREE, 0x66}}},
    {"EndsInMidTriple", "ERROR_MEM_ALLOC = 55\nERROR_MEM_FREE =", {{ERROR_MEM_ALLOC, 0x55}}},
    {"LaterLineWins", "ERROR_MEM_ALLOC = 55\nERROR_MEM_ALLOC = 56\n", {{ERROR_MEM_ALLOC, 0x56}}},
    // Words longer than the buffers pass their triple over whole.
    {"LongKeyword", kLongKeyword + " = 12\nERROR_MEM_ALLOC = 55\n", {{ERROR_MEM_ALLOC, 0x55}}},
    {"LongValue", "ERROR_MEM_ALLOC = 0000007F\nERROR_MEM_FREE = 66\n", {{ERROR_MEM_FREE, 0x66}}},
    {"LongSeparator", "ERROR_MEM_ALLOC ====== 55\nERROR_MEM_FREE = 66\n", {{ERROR_MEM_FREE, 0x66}}},
    {"Empty", "", {}},
};

class ExitCodeFile : public VirtualPcTest, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ExitCodeFile, RemapsSlots) {
    const FileCase& c = GetParam();
    WriteDiskFile("CODES.TXT", c.text);
    uint8_t defaults[EXIT_CODE_COUNT];
    // Taken before the load, so that untouched slots are compared with what they held just before.
    std::memcpy(defaults, exitCodes, sizeof defaults);
    // The load reports success even when no slot changes, as for an empty file or an unknown
    // keyword.
    ASSERT_EQ(LoadExitCodeFile("CODES.TXT"), 1);
    for (int slot = 0; slot < EXIT_CODE_COUNT; ++slot) {
        auto it = c.changed.find(static_cast<ExitCode>(slot));
        // Slots outside the map must keep their old value, so a store into the wrong slot fails
        // the test as well.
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

// Files apply in the order of their switches. B.TXT names only ERROR_MEM_FREE, so that slot goes
// from 66 to 77 while the 55 from A.TXT stays.
TEST_F(ExitCodeFileUse, LaterFilesOverrideEarlierOnesSlotBySlot) {
    WriteDiskFile("A.TXT", std::string("ERROR_MEM_ALLOC = 55\nERROR_MEM_FREE = 66\n"));
    WriteDiskFile("B.TXT", std::string("ERROR_MEM_FREE = 77\n"));
    // The /h makes the command line one that is accepted, so a result of 1 can be expected.
    std::string prog = "KOVDOS.EXE", a = "/uA.TXT", b = "/uB.TXT", h = "/h";
    char* argv[] = {prog.data(), a.data(), b.data(), h.data(), nullptr};
    EXPECT_EQ(ParseCommandLine(4, argv), 1);
    EXPECT_EQ(exitCodes[ERROR_MEM_ALLOC], 0x55);
    EXPECT_EQ(exitCodes[ERROR_MEM_FREE], 0x77);
}

}  // namespace
