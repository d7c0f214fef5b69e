// A write into memory that is not RAM ends the run as a fault, on both
// engines: the program's flat write through the seam (native) and an
// instruction of a small program (cpu), on a board whose E820 map has a
// reserved range at 15 MiB, a hole from 31 MiB to the end of its 33 MiB and
// the flash part below 4 GiB.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/flat_mode.h"
#include "tests/kovsim/com_programs.h"
#include "tests/support/virtual_pc_fixture.h"
#include "tools/kovsim/ending.h"
#include "vpc/board.h"
#include "vpc/firmware.h"

namespace kovsim_test {
namespace {

const char* const kBoard =
    "name = \"not-ram\"\n"
    "extendedKiB = 32768\n"
    "e820 = [\n"
    "  { base = 0x00000000, length = 0x0009FC00, type = 1 },\n"
    "  { base = 0x0009FC00, length = 0x00000400, type = 2 },\n"
    "  { base = 0x000E0000, length = 0x00020000, type = 2 },\n"
    "  { base = 0x00100000, length = 0x00E00000, type = 1 },\n"
    "  { base = 0x00F00000, length = 0x00100000, type = 2 },\n"
    "  { base = 0x01000000, length = 0x00F00000, type = 1 },\n"
    "  { base = 0xFFF80000, length = 0x00080000, type = 2 },\n"
    "]\n";

// The demo board's served ParamBlock: signature table at F000:E000, the block at +10h.
constexpr uint32_t kParamBlock = 0xFE010;

struct WriteCase {
    const char* name;
    uint32_t linear;
    bool faults;
    const char* what;  // how the fault's message describes the place
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

const WriteCase kWrites[] = {
    {"usable_extended_memory", 0x00200000, false, ""},
    {"reserved_range_above_1_mib", 0x00F00000, true, "type 2 in the E820 map"},
    {"last_byte_before_the_reserved_range", 0x00EFFFFF, false, ""},
    {"hole_inside_installed_memory", 0x01F00000, true, "a hole in the E820 map"},
    {"above_installed_memory", 0x02100000, false, ""},
    {"flash_part_below_4_gib", 0xFFF80000, true, "type 2 in the E820 map"},
    {"paramblock_in_the_bios_segment", kParamBlock, false, ""},
    {"bios_segment_after_the_paramblock", kParamBlock + 0x11, true, "type 2 in the E820 map"},
    {"video_memory", 0x000B8000, true, "above conventional memory"},
};

class NotRamWrites : public VirtualPcTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(NotRamWrites, NativeEngine) {
    const WriteCase& c = GetParam();
    Boot(vpc::ParseBoardProfile(kBoard, "not-ram"));
    ASSERT_EQ(pc().firmware().paramBlockAddress(), kParamBlock);
    ProgramEnd end = Run([&] {
        FlatModeEnter();
        FlatWrite(c.linear, 0x5A, 1);
    });
    if (!c.faults) {
        EXPECT_EQ(end.kind, "returned") << end.message;
        return;
    }
    EXPECT_EQ(end.kind, "fault");
    EXPECT_NE(end.message.find(c.what), std::string::npos) << end.message;
    ASSERT_EQ(Events("not_ram_write").size(), 1u);
    EXPECT_EQ(Events("not_ram_write")[0].value("physical"), c.linear);
}

// The same write by an instruction: A20 on (INT 15h AX=2401h), flat real
// mode, then mov byte es:[edi],5Ah with ES = 0.
TEST_P(NotRamWrites, CpuEngine) {
    const WriteCase& c = GetParam();
    TempDir dir;
    WriteFile(dir.file("board.toml"), kBoard);
    const Bytes code = Bytes{0xB8, 0x01, 0x24, 0xCD, 0x15} + FlatOn() + Bytes{0x31, 0xC0, 0x8E, 0xC0} +
                       MovImm32(7, c.linear) + Bytes{0x26, 0x67, 0xC6, 0x07, 0x5A, 0xB0, 0x00};
    ProcessResult r = RunProgram(dir, FlatProgram(code), {},
                                 {"--board", dir.file("board.toml"), "--log", dir.file("log")});
    if (!c.faults) {
        EXPECT_EQ(r.status, 0) << r.err;
        return;
    }
    EXPECT_EQ(r.status, kovsim::kStatusFault);
    char physical[32];
    std::snprintf(physical, sizeof physical, "reaches %08Xh", c.linear);
    EXPECT_NE(r.err.find(physical), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.what), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("(26 67 C6 07 5A)"), std::string::npos) << "names the instruction: " << r.err;
    EXPECT_NE(ReadFile(dir.file("log")).find("\"kind\":\"not_ram_write\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Table, NotRamWrites, ::testing::ValuesIn(kWrites),
                         [](const ::testing::TestParamInfo<WriteCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kovsim_test
