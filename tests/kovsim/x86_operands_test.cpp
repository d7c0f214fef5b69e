// The cpu engine's decoder of memory operands, on instructions as g++ -m16
// and the DOS backend's assembly emit them: which segment an access goes
// through decides which limit it breaks, and the length finds the next
// instruction.
#include <gtest/gtest.h>

#include <vector>

#include "tools/kovsim/x86_operands.h"

namespace {

using kovsim::Instruction;

struct DecodeCase {
    const char* name;
    std::vector<uint8_t> bytes;
    uint8_t length;
    int segment;        // of the explicit operand, -1: none
    uint32_t offset;    // its offset with the registers of kRegs
    uint8_t size;       // bytes it accesses
    bool control = false;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

// EAX=142h, ECX=200h, EDX=300h, EBX=00110000h, ESP=FFF0h, EBP=00120000h, ESI=1234FFFFh, EDI=2
const uint32_t kRegs[8] = {0x142, 0x200, 0x300, 0x00110000, 0xFFF0, 0x00120000, 0x1234FFFF, 2};

const DecodeCase kCases[] = {
    {"addr32_through_ds", {0x67, 0x66, 0x8B, 0x03}, 4, kovsim::kDS, 0x00110000, 4},
    {"esp_base_through_ss", {0x67, 0x66, 0x8B, 0x44, 0x24, 0x08}, 6, kovsim::kSS, 0xFFF8, 4},
    {"ebp_base_through_ss", {0x67, 0xC6, 0x45, 0x00, 0x5A}, 5, kovsim::kSS, 0x00120000, 1},
    {"fs_override", {0x64, 0x67, 0x88, 0x03}, 4, kovsim::kFS, 0x00110000, 1},
    {"es_override_on_ebp", {0x26, 0x67, 0x66, 0x89, 0x45, 0xFC}, 6, kovsim::kES, 0x0011FFFC, 4},
    {"sib_index_scale_disp32", {0x67, 0x8B, 0x04, 0x8D, 0x00, 0x10, 0x00, 0x00}, 8, kovsim::kDS, 0x1800, 2},
    {"sib_ebp_base_disp8", {0x67, 0x8A, 0x44, 0x05, 0x10}, 5, kovsim::kSS, 0x00120152, 1},
    {"disp32_alone", {0x67, 0x66, 0xA1, 0x00, 0x00, 0x11, 0x00}, 7, kovsim::kDS, 0x00110000, 4},
    {"bp_plus_si_wraps_at_64k", {0x8B, 0x42, 0x10}, 3, kovsim::kSS, 0x000F, 2},
    {"bx_disp16", {0x88, 0x87, 0x00, 0x80}, 4, kovsim::kDS, 0x8000, 1},
    {"direct_offset", {0xA0, 0x34, 0x12}, 3, kovsim::kDS, 0x1234, 1},
    {"mov_imm16_to_memory", {0xC7, 0x06, 0x00, 0x20, 0x34, 0x12}, 6, kovsim::kDS, 0x2000, 2},
    {"test_imm32_to_memory", {0x66, 0x67, 0xF7, 0x03, 1, 2, 3, 4}, 8, kovsim::kDS, 0x00110000, 4},
    {"movzx_word", {0x66, 0x67, 0x0F, 0xB7, 0x03}, 5, kovsim::kDS, 0x00110000, 2},
    {"lgdt", {0x0F, 0x01, 0x16, 0xF8, 0x02}, 5, kovsim::kDS, 0x02F8, 6},
    {"xlat", {0x26, 0x67, 0xD7}, 3, kovsim::kES, 0x00110042, 1},  // EBX + AL
    {"lea_accesses_nothing", {0x67, 0x8D, 0x44, 0x24, 0x04}, 5, -1, 0, 0},
    {"register_operand", {0x66, 0x89, 0xC3}, 3, -1, 0, 0},
    {"mov_to_cr0", {0x0F, 0x22, 0xC0}, 3, -1, 0, 0},
    {"far_call_through_memory", {0xFF, 0x1E, 0x28, 0x01}, 4, kovsim::kDS, 0x0128, 4, true},
    {"near_jump", {0xEB, 0x00}, 2, -1, 0, 0, true},
    {"software_interrupt", {0xCD, 0x21}, 2, -1, 0, 0, true},
    {"unknown_opcode", {0x0F, 0x0B}, 0, -1, 0, 0},
    {"cut_short", {0x67, 0x66, 0x8B}, 0, -1, 0, 0},
};

class X86Operands : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(X86Operands, SegmentOffsetAndLength) {
    const DecodeCase& c = GetParam();
    const Instruction in = kovsim::DecodeInstruction(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(in.length, c.length);
    if (c.length == 0) return;
    EXPECT_EQ(in.control, c.control);
    EXPECT_EQ(in.memory, c.segment >= 0);
    if (c.segment < 0) return;
    EXPECT_EQ(in.segment, c.segment);
    EXPECT_EQ(kovsim::OperandOffset(in, kRegs), c.offset);
    EXPECT_EQ(in.size, c.size);
}

INSTANTIATE_TEST_SUITE_P(Table, X86Operands, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& i) { return std::string(i.param.name); });

// String instructions: the source through DS or the override, the
// destination always through ES.
TEST(X86Operands, StringInstructions) {
    struct {
        std::vector<uint8_t> bytes;
        bool readsSource, readsDest, writesDest;
        int sourceSegment;
        uint8_t element;
    } cases[] = {
        {{0x26, 0x67, 0xF3, 0x66, 0xA5}, true, false, true, kovsim::kES, 4},  // es rep movsd, 32-bit offsets
        {{0xF3, 0xAA}, false, false, true, kovsim::kDS, 1},                   // rep stosb
        {{0x64, 0xAC}, true, false, false, kovsim::kFS, 1},                   // fs lodsb
        {{0xF3, 0xA7}, true, true, false, kovsim::kDS, 2},                    // repe cmpsw
        {{0x67, 0xAE}, false, true, false, kovsim::kDS, 1},                   // scasb
    };
    for (const auto& c : cases) {
        const Instruction in = kovsim::DecodeInstruction(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(in.length, c.bytes.size());
        EXPECT_FALSE(in.memory);
        EXPECT_EQ(in.readsSource, c.readsSource);
        EXPECT_EQ(in.readsDest, c.readsDest);
        EXPECT_EQ(in.writesDest, c.writesDest);
        if (c.readsSource) EXPECT_EQ(in.sourceSegment, c.sourceSegment);
        EXPECT_EQ(in.elementSize, c.element);
    }
}

}  // namespace
