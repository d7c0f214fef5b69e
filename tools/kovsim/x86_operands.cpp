/*
 * Works out, from the bytes of one x86 instruction, how long it is, which memory operand it names
 * and whether it transfers control, without executing it. DecodeInstruction takes the prefixes
 * first, then classifies the opcode, and for opcodes with a ModRM byte lets decodeModRm fill in
 * base, index, displacement and segment. All bytes come through one Reader, whose position at the
 * end is the instruction's length, so even operands of no interest must be consumed. OperandOffset
 * later combines the decoded parts with register values. Code is taken as 16-bit unless prefixes
 * 66h or 67h say otherwise.
 */
#include "tools/kovsim/x86_operands.h"

#include <cstring>

namespace kovsim {

namespace {

// Immediate bytes after the ModRM operand.
enum Imm : uint8_t { kNone, kImm8, kImmWord };

// A cursor over the code bytes that remembers running out. After a short read `cut` stays set and
// the position is at the end, so several reads can be made in a row and checked once.
struct Reader {
    const uint8_t* code;
    size_t available;
    size_t at = 0;
    bool cut = false;
    uint32_t take(size_t n) {
        if (at + n > available) {
            cut = true;
            at = available;
            return 0;
        }
        uint32_t v = 0;
        // Little-endian: the bytes 34h 12h give 1234h.
        for (size_t i = 0; i < n; ++i) v |= uint32_t(code[at + i]) << (8 * i);
        at += n;
        return v;
    }
};

// The ModRM operand; false for a register operand (mod 3).
bool decodeModRm(Reader& r, Instruction& in, uint8_t modrm, int segOverride) {
    // Example: ModRM 46h has mod 1 and rm 6, so it is BP plus a signed byte in SS; 06h has mod 0
    // and rm 6, so it is a plain 16-bit offset in DS.
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return false;
    bool stack = false;
    if (in.addr32) {
        if (rm == 4) {
            const uint8_t sib = static_cast<uint8_t>(r.take(1));
            const int base = sib & 7, index = (sib >> 3) & 7;
            in.scale = static_cast<uint8_t>(1u << (sib >> 6));
            // Index 4 in a SIB byte means no index register; ESP cannot be an index.
            if (index != 4) in.index = index;
            // With mod 0, base 5 stands for a 32-bit displacement without a base, so EBP is not
            // used and the default segment stays DS.
            if (base == 5 && mod == 0) {
                in.disp = r.take(4);
            } else {
                in.base = base;
                stack = base == 4 || base == 5;
            }
        } else if (rm == 5 && mod == 0) {
            in.disp = r.take(4);
        } else {
            in.base = rm;
            stack = rm == 5;
        }
        // The byte is sign-extended: FEh adds FFFFFFFEh, which is -2 modulo 2^32. The displacement
        // must be read after the SIB byte, as it follows it in the code.
        if (mod == 1) in.disp += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(r.take(1))));
        if (mod == 2) in.disp += r.take(4);
    } else {
        static const int kBase[8] = {3, 3, 5, 5, 6, 7, 5, 3};  // BX, BX, BP, BP, SI, DI, BP, BX
        static const int kIndex[8] = {6, 7, 6, 7, kNoReg, kNoReg, kNoReg, kNoReg};
        if (rm == 6 && mod == 0) {
            in.disp = r.take(2);
        } else {
            in.base = kBase[rm];
            in.index = kIndex[rm];
            stack = rm == 2 || rm == 3 || rm == 6;
        }
        if (mod == 1) in.disp += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(r.take(1))));
        if (mod == 2) in.disp += r.take(2);
    }
    in.memory = true;
    // An override prefix wins; otherwise addresses based on BP, EBP or ESP use SS and the others
    // DS.
    in.segment = segOverride >= 0 ? segOverride : stack ? kSS : kDS;
    return true;
}

}  // namespace

// The names stand in the processor's own numbering of segment registers; a number outside 0 to 5
// gives "?".
const char* SegmentName(int segment) {
    static const char* const kNames[6] = {"ES", "CS", "SS", "DS", "FS", "GS"};
    return segment >= 0 && segment < 6 ? kNames[segment] : "?";
}

// Returns an empty Instruction when the bytes run out or the opcode is not handled. Example: 83h
// 7Eh FEh 05h (CMP word [BP-2], 5) gives a 2-byte access in SS with base 5 and displacement -2,
// and a length of 4: opcode, ModRM, displacement and immediate.
Instruction DecodeInstruction(const uint8_t* code, size_t available) {
    Instruction in;
    Reader r{code, available};
    int segOverride = -1;
    for (int prefixes = 0;; ++prefixes) {
        // At most 13 prefixes are accepted; a fourteenth ends the decoding, which also bounds the
        // loop.
        if (prefixes == 14) return Instruction{};
        const uint8_t p = static_cast<uint8_t>(r.take(1));
        if (r.cut) return Instruction{};
        switch (p) {
        // `continue` goes on with the loop, not the switch, to the next byte. Of several segment
        // overrides the last one counts.
        case 0x26: segOverride = kES; continue;
        case 0x2E: segOverride = kCS; continue;
        case 0x36: segOverride = kSS; continue;
        case 0x3E: segOverride = kDS; continue;
        case 0x64: segOverride = kFS; continue;
        case 0x65: segOverride = kGS; continue;
        case 0x66: in.operand32 = true; continue;
        case 0x67: in.addr32 = true; continue;
        // LOCK and the repeat prefixes add to the length but leave no other trace in the result.
        case 0xF0: case 0xF2: case 0xF3: continue;
        default: break;
        }
        // The byte was no prefix, so it is given back and read again as the opcode.
        r.at--;
        break;
    }
    const uint8_t word = in.operand32 ? 4 : 2;
    const uint8_t immWord = word;
    const uint8_t op = static_cast<uint8_t>(r.take(1));

    // Instructions with a ModRM byte: the access size, the immediate after it.
    bool modrm = false, noAccess = false;
    uint8_t size = 0;
    Imm imm = kNone;
    uint8_t group = 0;
    if (op == 0x0F) {
        const uint8_t op2 = static_cast<uint8_t>(r.take(1));
        // Must come before the tests on op2: a failed read returns 0, which would pass for the
        // valid opcode 0F 00.
        if (r.cut) return Instruction{};
        if (op2 >= 0x80 && op2 <= 0x8F) {  // Jcc rel16/32
            r.take(in.operand32 ? 4 : 2);
            in.control = true;
        } else if ((op2 >= 0x90 && op2 <= 0x9F) || op2 == 0xB0 || op2 == 0xC0) {
            modrm = true;
            size = 1;
        } else if (op2 == 0x00 || op2 == 0x02 || op2 == 0x03 || op2 == 0xB6 || op2 == 0xBE) {
            modrm = true;
            size = op2 == 0xB6 || op2 == 0xBE ? 1 : 2;
        } else if (op2 == 0xB7 || op2 == 0xBF) {
            modrm = true;
            size = 2;
        } else if (op2 == 0x01) {
            modrm = true;
            group = 1;  // size from the reg field below
        } else if (op2 >= 0x20 && op2 <= 0x23) {
            modrm = true;  // MOV to or from a control or debug register: always mod 3
        } else if (op2 == 0xA3 || op2 == 0xAB || op2 == 0xB3 || op2 == 0xBB || op2 == 0xA5 || op2 == 0xAD ||
                   op2 == 0xAF || op2 == 0xBC || op2 == 0xBD || op2 == 0xB1 || op2 == 0xC1) {
            modrm = true;
            size = word;
        } else if (op2 == 0xA4 || op2 == 0xAC || op2 == 0xBA) {
            modrm = true;
            size = word;
            imm = kImm8;
        } else if (op2 == 0xB2 || op2 == 0xB4 || op2 == 0xB5) {
            modrm = true;
            size = static_cast<uint8_t>(word + 2);  // a far pointer
        } else if (op2 == 0xA0 || op2 == 0xA1 || op2 == 0xA8 || op2 == 0xA9 || op2 == 0xA2 || op2 == 0x06 ||
                   op2 == 0x08 || op2 == 0x09 || op2 == 0x31 || (op2 >= 0xC8 && op2 <= 0xCF)) {
            // no operand in memory
        } else {
            return Instruction{};
        }
    } else if (op < 0x40 && (op & 7) < 4) {
        modrm = true;
        // In most of the opcode map bit 0 chooses between a byte and a full operand: 00h is ADD on
        // a byte, 01h ADD on a word or, with 66h, a doubleword.
        size = (op & 1) ? word : 1;
    } else if (op < 0x40 && (op & 7) == 4) {
        r.take(1);
    } else if (op < 0x40 && (op & 7) == 5) {
        r.take(immWord);
    } else if (op < 0x40) {
        // PUSH/POP ES/CS/SS/DS, DAA/DAS/AAA/AAS (the prefixes were taken above)
        if (op == 0x0F) return Instruction{};
    } else if (op < 0x62) {
        // INC, DEC, PUSH, POP of a register; PUSHA, POPA
    } else if (op == 0x62) {
        modrm = true;
        // BOUND reads two limits that lie side by side, 4 bytes in all or 8 with 66h.
        size = static_cast<uint8_t>(2 * word);
    } else if (op == 0x63) {
        modrm = true;
        size = 2;
    } else if (op == 0x68) {
        r.take(immWord);
    } else if (op == 0x69 || op == 0x6B) {
        modrm = true;
        size = word;
        imm = op == 0x69 ? kImmWord : kImm8;
    } else if (op == 0x6A) {
        r.take(1);
    } else if (op >= 0x6C && op <= 0x6F) {
        // String instructions have no ModRM operand; the result gives the size of one element and
        // which of source and destination are touched.
        in.elementSize = (op & 1) ? word : 1;
        if (op <= 0x6D) in.writesDest = true;   // INS
        else in.readsSource = true;             // OUTS
    } else if (op >= 0x70 && op <= 0x7F) {
        r.take(1);
        in.control = true;
    } else if (op >= 0x80 && op <= 0x83) {
        modrm = true;
        size = (op & 1) ? word : 1;
        // Only 81h carries a full-size immediate; 83h works on a word but holds a single byte.
        imm = op == 0x81 ? kImmWord : kImm8;
    } else if (op >= 0x84 && op <= 0x8B) {
        modrm = true;
        size = (op & 1) ? word : 1;
    } else if (op == 0x8C || op == 0x8E) {
        modrm = true;
        // A segment register is stored or loaded as 16 bits, also with prefix 66h.
        size = 2;
    } else if (op == 0x8D) {
        modrm = true;
        noAccess = true;  // LEA computes the offset only
    } else if (op == 0x8F) {
        modrm = true;
        size = word;
    } else if (op >= 0x90 && op <= 0x99) {
    } else if (op == 0x9A) {
        r.take(in.operand32 ? 6 : 4);
        in.control = true;
    } else if (op >= 0x9B && op <= 0x9F) {
    } else if (op >= 0xA0 && op <= 0xA3) {
        // The offset follows the opcode directly, and its width depends on the address size, not
        // the operand size: A0h reads one byte of data but has a 2-byte offset.
        in.disp = r.take(in.addr32 ? 4 : 2);
        in.memory = true;
        in.segment = segOverride >= 0 ? segOverride : kDS;
        in.size = (op & 1) ? word : 1;
    } else if ((op >= 0xA4 && op <= 0xA7) || (op >= 0xAA && op <= 0xAF)) {
        in.elementSize = (op & 1) ? word : 1;
        switch (op & 0xFE) {
        case 0xA4: in.readsSource = in.writesDest = true; break;  // MOVS
        case 0xA6: in.readsSource = in.readsDest = true; break;   // CMPS
        case 0xAA: in.writesDest = true; break;                   // STOS
        case 0xAC: in.readsSource = true; break;                  // LODS
        case 0xAE: in.readsDest = true; break;                    // SCAS
        }
    } else if (op == 0xA8) {
        r.take(1);
    } else if (op == 0xA9) {
        r.take(immWord);
    } else if (op >= 0xB0 && op <= 0xB7) {
        r.take(1);
    } else if (op >= 0xB8 && op <= 0xBF) {
        r.take(immWord);
    } else if (op == 0xC0 || op == 0xC1) {
        modrm = true;
        size = (op & 1) ? word : 1;
        imm = kImm8;
    } else if (op == 0xC2 || op == 0xCA) {
        r.take(2);
        in.control = true;
    } else if (op == 0xC3 || op == 0xCB || op == 0xCC || op == 0xCE || op == 0xCF) {
        in.control = true;
    } else if (op == 0xC4 || op == 0xC5) {
        modrm = true;
        // LES and LDS read an offset and a 2-byte segment: 4 bytes, or 6 with 66h.
        size = static_cast<uint8_t>(word + 2);
    } else if (op == 0xC6 || op == 0xC7) {
        modrm = true;
        size = (op & 1) ? word : 1;
        imm = (op & 1) ? kImmWord : kImm8;
    } else if (op == 0xC8) {
        // ENTER has a 16-bit frame size and an 8-bit nesting level.
        r.take(3);
    } else if (op == 0xC9) {
    } else if (op == 0xCD) {
        r.take(1);
        in.control = true;
    } else if (op >= 0xD0 && op <= 0xD3) {
        modrm = true;
        size = (op & 1) ? word : 1;
    } else if (op == 0xD4 || op == 0xD5) {
        r.take(1);
    } else if (op == 0xD7) {
        // XLAT reads the byte at BX + AL; the xlat flag makes OperandOffset add AL, which has no
        // place in base or index.
        in.memory = in.xlat = true;
        in.segment = segOverride >= 0 ? segOverride : kDS;
        in.base = 3;  // (E)BX
        in.size = 1;
    } else if (op >= 0xD8 && op <= 0xDF) {
        modrm = true;  // coprocessor: size not known
    } else if (op >= 0xE0 && op <= 0xE3) {
        r.take(1);
        in.control = true;
    } else if (op >= 0xE4 && op <= 0xE7) {
        r.take(1);
    } else if (op == 0xE8 || op == 0xE9) {
        r.take(in.operand32 ? 4 : 2);
        in.control = true;
    } else if (op == 0xEA) {
        r.take(in.operand32 ? 6 : 4);
        in.control = true;
    } else if (op == 0xEB) {
        r.take(1);
        in.control = true;
    } else if (op >= 0xEC && op <= 0xEF) {
    } else if (op == 0xF1 || op == 0xF4) {
        in.control = true;
    } else if (op == 0xF5 || (op >= 0xF8 && op <= 0xFD)) {
    } else if (op == 0xF6 || op == 0xF7) {
        modrm = true;
        size = (op & 1) ? word : 1;
        group = 0xF6;  // TEST has an immediate
    } else if (op == 0xFE || op == 0xFF) {
        modrm = true;
        size = (op & 1) ? word : 1;
        group = op;  // calls and jumps
    } else {
        return Instruction{};
    }
    if (r.cut) return Instruction{};

    if (modrm) {
        const uint8_t m = static_cast<uint8_t>(r.take(1));
        if (r.cut) return Instruction{};
        const int reg = (m >> 3) & 7;
        // The reg field selects the instruction: the descriptor table registers take 6 bytes, a
        // 2-byte limit and a 4-byte base.
        if (group == 1) size = reg <= 3 ? 6 : (reg == 4 || reg == 6) ? 2 : 1;  // SGDT..LIDT, SMSW, LMSW, INVLPG
        // Within F6h and F7h only TEST has an immediate, so its presence is known only once the
        // ModRM byte is read.
        if (group == 0xF6 && reg <= 1) imm = (op & 1) ? kImmWord : kImm8;
        // In group FFh, reg 2 to 5 are the indirect calls and jumps; 3 and 5 are the far ones,
        // which read a segment as well.
        if (group == 0xFF && reg >= 2 && reg <= 5) {
            in.control = true;
            if (reg == 3 || reg == 5) size = static_cast<uint8_t>(word + 2);
        }
        if (decodeModRm(r, in, m, segOverride)) {
            in.size = size;
            // LEA still needed the operand decoded, because its displacement bytes count towards
            // the length.
            if (noAccess) in.memory = false;
        }
        // The immediate lies after the displacement, so it can be taken only once decodeModRm is
        // done.
        if (imm == kImm8) r.take(1);
        if (imm == kImmWord) r.take(immWord);
        if (r.cut) return Instruction{};
    }
    // An override moves only the source of a string instruction; the destination is in ES whatever
    // the prefix.
    if (in.readsSource || in.readsDest || in.writesDest) in.sourceSegment = segOverride >= 0 ? segOverride : kDS;
    in.length = static_cast<uint8_t>(r.at);
    return in;
}

// `regs` is indexed by x86 register number: 0 is EAX, 3 EBX, 5 EBP. A 16-bit address wraps within
// 64 KiB: BX = FFFFh with displacement 2 gives 0001h. The mask also turns a sign-extended negative
// displacement into the right offset: BX = 1000h with -2 gives 0FFEh.
uint32_t OperandOffset(const Instruction& in, const uint32_t regs[8]) {
    uint32_t offset = in.disp;
    if (in.base != kNoReg) offset += regs[in.base];
    if (in.index != kNoReg) offset += regs[in.index] * in.scale;
    if (in.xlat) offset += regs[0] & 0xFF;
    return in.addr32 ? offset : (offset & 0xFFFFu);
}

}  // namespace kovsim
