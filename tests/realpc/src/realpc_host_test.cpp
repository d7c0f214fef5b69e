// The runner's pieces on the host: the test DOS's file names (its names.cpp,
// the same source), the debug port's records, and the runner's refusals.
#include <gtest/gtest.h>

#include <string>

#include "tests/realpc/src/realpc_run.h"
#include "tools/realpc/debug_stream.h"
#include "tools/realpc/disk_format.h"
#include "tools/realpc/disk_image.h"
#include "tools/realpc/dos/names.h"

namespace {

struct NameRow {
    const char* name;
    const char* in;
    uint8_t error;
    const char* trueName;  // when error is DOS_OK
};

void PrintTo(const NameRow& r, std::ostream* os) { *os << r.in; }

const NameRow kNames[] = {
    {"Plain", "demo.rom", DOS_OK, "C:\\DEMO.ROM"},
    {"DriveAndRoot", "c:\\Demo.Rom", DOS_OK, "C:\\DEMO.ROM"},
    {"CutTo83", ".\\NEWIMAGE1.ROMX", DOS_OK, "C:\\NEWIMAGE.ROM"},
    {"ParentOfRootIsRoot", "C:/../x.txt", DOS_OK, "C:\\X.TXT"},
    {"NoExtension", "README", DOS_OK, "C:\\README"},
    {"Device", "nul", DOS_OK, "C:/NUL"},
    {"DeviceWithExtension", "con.txt", DOS_OK, "C:/CON"},
    {"DeviceInRoot", "C:\\PRN", DOS_OK, "C:/PRN"},
    {"NotADeviceWithLongerName", "NULL.TXT", DOS_OK, "C:\\NULL.TXT"},
    {"OtherDrive", "d:x.txt", DOS_PATH_NOT_FOUND, nullptr},
    {"Folder", "SUB\\X.TXT", DOS_PATH_NOT_FOUND, nullptr},
    {"EmptyComponent", "C:\\\\X.TXT", DOS_PATH_NOT_FOUND, nullptr},
    {"RootOnly", "C:\\", DOS_FILE_NOT_FOUND, nullptr},
    {"Empty", "", DOS_FILE_NOT_FOUND, nullptr},
    {"Wildcard", "*.ROM", DOS_FILE_NOT_FOUND, nullptr},
    {"TwoDots", "A.B.C", DOS_FILE_NOT_FOUND, nullptr},
    {"Blank", "A B.TXT", DOS_FILE_NOT_FOUND, nullptr},
    {"OnlyExtension", ".ROM", DOS_FILE_NOT_FOUND, nullptr},
};

class TestDosName : public ::testing::TestWithParam<NameRow> {};

TEST_P(TestDosName, ParsesAsDosDoes) {
    const NameRow& r = GetParam();
    DosName n;
    std::string in = r.in;
    ASSERT_EQ(ParseDosName(in.c_str(), static_cast<uint16_t>(in.size() + 1), &n), r.error);
    if (r.error != DOS_OK) return;
    char out[16];
    TrueName(n, out);
    EXPECT_STREQ(out, r.trueName);
}

INSTANTIATE_TEST_SUITE_P(Names, TestDosName, ::testing::ValuesIn(kNames),
                         [](const ::testing::TestParamInfo<NameRow>& i) { return std::string(i.param.name); });

TEST(TestDosName, UnterminatedWithinTheLimitIsRefused) {
    DosName n;
    EXPECT_EQ(ParseDosName("ABCDEFGH", 4, &n), DOS_PATH_NOT_FOUND);
}

// A host file goes onto C: only under a name that DOS keeps as it is.
TEST(DosNameFor, KeepsOnlyWhole83Names) {
    EXPECT_EQ(DosNameFor("demo.rom"), "DEMO.ROM");
    EXPECT_EQ(DosNameFor("KOVDOS.EXE"), "KOVDOS.EXE");
    EXPECT_EQ(DosNameFor("longername.rom"), "");  // DOS would cut it to LONGERNA.ROM
    EXPECT_EQ(DosNameFor("a.html"), "");
    EXPECT_EQ(DosNameFor("nul.txt"), "");  // a device
    EXPECT_EQ(DosNameFor("a b.txt"), "");
}

std::string Dle(char kind) { return std::string(1, static_cast<char>(REALPC_DLE)) + kind; }

TEST(DebugStream, TakesTheRecordsApart) {
    std::string bytes = "Next at t=0\n(0) [0x0000fffffff0] f000:fff0\n" + Dle('S') + Dle('M') +
                        "A20 on at the start\n" + "text" + Dle(static_cast<char>(REALPC_DLE)) + "more\r\n" +
                        Dle('M') + "the end\n" + Dle('X') + "253\n" + Dle('E') + "(0).[16300187] 0000:7c1c\n";
    DebugStream s = DecodeDebugStream(bytes);
    EXPECT_TRUE(s.started);
    EXPECT_TRUE(s.ended);
    EXPECT_EQ(s.output, "text\x10more\r\n");
    ASSERT_EQ(s.lines.size(), 2u);
    EXPECT_EQ(s.lines[0], "A20 on at the start");
    EXPECT_EQ(s.lines[1], "the end");
    ASSERT_TRUE(s.exitCode.has_value());
    EXPECT_EQ(*s.exitCode, 253);
}

TEST(DebugStream, CutShortHasNoExitCode) {
    DebugStream s = DecodeDebugStream(Dle('S') + "partial outp");
    EXPECT_TRUE(s.started);
    EXPECT_FALSE(s.ended);
    EXPECT_EQ(s.output, "partial outp");
    EXPECT_FALSE(s.exitCode.has_value());
    EXPECT_FALSE(DecodeDebugStream("BIOS noise only").started);
}

struct UsageRow {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};

void PrintTo(const UsageRow& r, std::ostream* os) { *os << r.name; }

class RealpcUsage : public ::testing::TestWithParam<UsageRow> {};

TEST_P(RealpcUsage, RefusesBeforeAnythingRuns) {
    char pattern[] = "/tmp/kovdos-realpc-usage-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::filesystem::path dir = pattern;
    WriteFile(dir / "longername.exe", "MZ");
    RealpcResult r = RunRealpc(dir, {}, GetParam().args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.lines.find(GetParam().says), std::string::npos) << r.lines;
    EXPECT_NE(r.lines.find("usage: realpc"), std::string::npos);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RealpcUsage,
    ::testing::Values(UsageRow{"NoEmulator", {"X.EXE"}, "--emulator bochs|qemu is missing"},
                      UsageRow{"OtherEmulator", {"--emulator", "vbox", "X.EXE"}, "--emulator vbox: not bochs or qemu"},
                      UsageRow{"NoProgram", {"--emulator", "qemu"}, "no PROGRAM"},
                      UsageRow{"UnknownOption", {"--emulator", "qemu", "--fast", "X.EXE"}, "unknown option --fast"},
                      UsageRow{"BadGate", {"--emulator", "qemu", "--a20-off", "fast", "X.EXE"}, "not bios, port92 or kbc"},
                      UsageRow{"BadTimeLimit", {"--emulator", "qemu", "--time-limit", "0", "X.EXE"}, "not a number of seconds above 0"},
                      UsageRow{"ProgramNameNot83", {"--emulator", "qemu", "longername.exe"}, "its name is no DOS 8.3 name"}),
    [](const ::testing::TestParamInfo<UsageRow>& i) { return std::string(i.param.name); });

}  // namespace
