// Small .COM programs assembled by hand for the cpu engine's tests, and a
// runner that executes one under kovsim in a child process.
#ifndef KOVDOS_TESTS_KOVSIM_COM_PROGRAMS_H
#define KOVDOS_TESTS_KOVSIM_COM_PROGRAMS_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/scenarios/kovsim_process.h"

namespace kovsim_test {

using Bytes = std::vector<uint8_t>;

inline std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

inline Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Runs `program` (written as `name` into `dir`, which is also the disk) on the cpu engine.
inline ProcessResult RunProgram(const TempDir& dir, const Bytes& program, const std::vector<std::string>& programArgs,
                                const std::vector<std::string>& options = {}, const char* name = "PROG.COM") {
    WriteFile(dir.file(name), str(program));
    std::vector<std::string> args{"--engine", "cpu", "--program", dir.file(name), "--disk", dir.path()};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("--");
    args.insert(args.end(), programArgs.begin(), programArgs.end());
    return RunKovsim(args, dir.path());
}

// Where FlatProgram puts its descriptor table: the GDTR image at 2F8h, the
// table at 300h (null, 08h: data with a 4 GiB limit, 10h: data with 64 KiB).
constexpr uint16_t kGdtr = 0x2F8, kGdt = 0x300;

// One pass through protected mode that loads DS and ES from `selector` and
// gives them back their real-mode values (CS's), as flat real mode does.
inline Bytes LoadDataLimits(uint8_t selector) {
    return {0x8C, 0xC8,                          // mov ax,cs
            0x66, 0x0F, 0xB7, 0xC0,              // movzx eax,ax
            0x66, 0xC1, 0xE0, 0x04,              // shl eax,4
            0x66, 0x05, kGdt & 0xFF, kGdt >> 8, 0x00, 0x00,  // add eax,gdt
            0x66, 0xA3, (kGdtr + 2) & 0xFF, (kGdtr + 2) >> 8,  // mov [gdtr+2],eax
            0x0F, 0x01, 0x16, kGdtr & 0xFF, kGdtr >> 8,      // lgdt [gdtr]
            0xFA, 0x0F, 0x20, 0xC0, 0x0C, 0x01,  // cli; mov eax,cr0; or al,1
            0x0F, 0x22, 0xC0, 0xEB, 0x00,        // mov cr0,eax; jmp $+2
            0xBB, selector, 0x00,                // mov bx,selector
            0x8E, 0xDB, 0x8E, 0xC3,              // mov ds,bx; mov es,bx
            0x24, 0xFE, 0x0F, 0x22, 0xC0, 0xEB, 0x00,  // and al,FEh; mov cr0,eax; jmp $+2
            0x8C, 0xCB, 0x8E, 0xDB, 0x8E, 0xC3,  // mov bx,cs; mov ds,bx; mov es,bx
            0xFB};                               // sti
}
inline Bytes FlatOn() { return LoadDataLimits(0x08); }
inline Bytes FlatOff() { return LoadDataLimits(0x10); }

// `code` at 100h, then INT 21h AH=4Ch (the exit code in AL), the table at 2F8h.
inline Bytes FlatProgram(const Bytes& code) {
    Bytes b = code + Bytes{0xB4, 0x4C, 0xCD, 0x21};
    b.resize(kGdtr - 0x100, 0x90);
    b = b + Bytes{0x17, 0, 0, 0, 0, 0, 0, 0};
    b = b + Bytes(8, 0) + Bytes{0xFF, 0xFF, 0, 0, 0, 0x92, 0x8F, 0} + Bytes{0xFF, 0xFF, 0, 0, 0, 0x93, 0, 0};
    return b;
}

// mov e<reg>,value: the register number in ModRM order.
inline Bytes MovImm32(int reg, uint32_t value) {
    return {0x66, static_cast<uint8_t>(0xB8 + reg), static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
}

}  // namespace kovsim_test

#endif
