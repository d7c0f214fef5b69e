// The memory operands of one x86 instruction in 16-bit code, as far as the cpu
// engine needs them to check an access against a segment limit: its length,
// the segment each operand goes through and how its offset is formed. Covers
// the integer instruction set of a 386 (FPU forms: operand of unknown size).
#ifndef KOVDOS_TOOLS_KOVSIM_X86_OPERANDS_H
#define KOVDOS_TOOLS_KOVSIM_X86_OPERANDS_H

#include <cstddef>
#include <cstdint>

namespace kovsim {

// Segment registers, numbered as the segment caches lie in Unicorn's saved
// context.
enum SegmentReg { kES = 0, kCS = 1, kSS = 2, kDS = 3, kFS = 4, kGS = 5 };
const char* SegmentName(int segment);

// General registers in ModRM order: (E)AX, (E)CX, (E)DX, (E)BX, (E)SP, (E)BP, (E)SI, (E)DI.
enum { kNoReg = -1, kRegSP = 4, kRegSI = 6, kRegDI = 7 };

struct Instruction {
    uint8_t length = 0;      // 0: not decoded (unknown opcode, or cut short)
    bool addr32 = false;     // 32-bit offsets (address-size prefix)
    bool operand32 = false;  // operand-size prefix
    bool control = false;    // jump, call, return, interrupt, HLT: the straight line ends

    // The explicit operand: ModRM with mod != 3 (LEA excluded), a direct
    // offset (A0h-A3h) or XLAT. offset = base + index * scale + disp, cut to
    // 16 bits without addr32.
    bool memory = false;
    int segment = -1;
    int base = kNoReg, index = kNoReg;
    uint8_t scale = 1;
    uint32_t disp = 0;
    bool xlat = false;       // XLAT: + AL
    uint8_t size = 0;        // bytes accessed (0: not known)

    // String instructions: source (E)SI through DS or the override,
    // destination (E)DI through ES.
    bool readsSource = false, readsDest = false, writesDest = false;
    int sourceSegment = kDS;
    uint8_t elementSize = 0;
};

Instruction DecodeInstruction(const uint8_t* code, size_t available);

// The explicit operand's offset with these register values (ModRM order).
uint32_t OperandOffset(const Instruction& insn, const uint32_t regs[8]);

}  // namespace kovsim

#endif
