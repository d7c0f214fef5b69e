// The test DOS's view of the machine: the routines of entry.S, far memory by
// linear address (below 1 MiB + 64 KiB), ports, and the registers of the
// INT 21h caller.
#ifndef KOVDOS_TOOLS_REALPC_DOS_HW_H
#define KOVDOS_TOOLS_REALPC_DOS_HW_H

#include <stdint.h>

enum : uint16_t { DOS_SEGMENT = 0x0800 };

// The INT 21h caller's registers (entry.S fills and reloads them); CF and ZF
// of `flags` go back to the caller.
struct DosRegs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    uint16_t ds, es;
    uint16_t flags;
    uint16_t ip, cs;  // the INT instruction's return address
    uint16_t fs, gs;
} __attribute__((packed));

struct BiosRegs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    uint16_t ds, es;
    uint16_t flags;
} __attribute__((packed));

struct LaunchState {
    uint16_t cs, ip, ss, sp, psp;
} __attribute__((packed));

enum : uint16_t { FLAG_CARRY = 0x0001, FLAG_ZERO = 0x0040, FLAG_IF = 0x0200 };

extern "C" {
extern DosRegs dosRegs;
extern uint8_t bootDrive;
extern uint32_t oldInt0C, oldInt0D;
extern uint16_t faultVector, faultIp, faultCs;
extern char __kernel_end[];
extern char __kernel_sectors[];

void Int21Entry(void);
void Int20Entry(void);
void Int22Entry(void);
void Int23Entry(void);
void Int24Entry(void);
void Int2FEntry(void);
void Fault00(void);
void Fault06(void);
void Fault0C(void);
void Fault0D(void);

[[noreturn]] void RunProgram(const LaunchState* s) __attribute__((regparm(3)));
void BiosCall(uint8_t vector, BiosRegs* r) __attribute__((regparm(3)));
void FarCopy(uint32_t dst, uint32_t src, uint32_t length) __attribute__((regparm(3)));
uint16_t LimitProbe(uint16_t useEs) __attribute__((regparm(3)));
[[noreturn]] void PowerOff(void);
}

inline uint32_t NearLinear(const void* p) {
    return ((uint32_t)DOS_SEGMENT << 4) + (uint32_t)(uintptr_t)p;
}

// A real-mode address of a linear one: below 1 MiB with an offset below 16,
// above it (the HMA) through segment FFFFh.
inline uint16_t SegmentOf(uint32_t linear) { return linear < 0xFFFF0u ? (uint16_t)(linear >> 4) : 0xFFFFu; }
inline uint32_t OffsetOf(uint32_t linear) { return linear - ((uint32_t)SegmentOf(linear) << 4); }

inline uint8_t Peek8(uint32_t linear) {
    uint8_t v;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%2), %0"
                 : "=q"(v) : "r"(SegmentOf(linear)), "r"(OffsetOf(linear)) : "memory");
    return v;
}
inline uint16_t Peek16(uint32_t linear) {
    uint16_t v;
    asm volatile("movw %w1, %%fs\n\tmovw %%fs:(%2), %0"
                 : "=r"(v) : "r"(SegmentOf(linear)), "r"(OffsetOf(linear)) : "memory");
    return v;
}
inline uint32_t Peek32(uint32_t linear) {
    uint32_t v;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%2), %0"
                 : "=r"(v) : "r"(SegmentOf(linear)), "r"(OffsetOf(linear)) : "memory");
    return v;
}
inline void Poke8(uint32_t linear, uint8_t v) {
    asm volatile("movw %w0, %%fs\n\tmovb %2, %%fs:(%1)"
                 : : "r"(SegmentOf(linear)), "r"(OffsetOf(linear)), "q"(v) : "memory");
}
inline void Poke16(uint32_t linear, uint16_t v) {
    asm volatile("movw %w0, %%fs\n\tmovw %2, %%fs:(%1)"
                 : : "r"(SegmentOf(linear)), "r"(OffsetOf(linear)), "r"(v) : "memory");
}
inline void Poke32(uint32_t linear, uint32_t v) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%1)"
                 : : "r"(SegmentOf(linear)), "r"(OffsetOf(linear)), "r"(v) : "memory");
}

inline uint8_t In8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
inline void Out8(uint16_t port, uint8_t v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }

inline uint16_t FlagsCli(void) {
    uint16_t f;
    asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(f) : : "memory");
    return f;
}
inline void FlagsRestore(uint16_t f) { asm volatile("pushw %0\n\tpopfw" : : "r"(f) : "memory", "cc"); }

inline void StoreGdtr(uint8_t out[6]) { asm volatile("sgdtl %0" : "=m"(*(uint8_t(*)[6])out)); }
inline void StoreIdtr(uint8_t out[6]) { asm volatile("sidtl %0" : "=m"(*(uint8_t(*)[6])out)); }

inline void SetVector(uint8_t n, uint16_t segment, uint16_t offset) {
    Poke32((uint32_t)n * 4, ((uint32_t)segment << 16) | offset);
}
inline uint32_t Vector(uint8_t n) { return Peek32((uint32_t)n * 4); }

#endif
