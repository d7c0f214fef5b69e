// The machine seam: the only place where the program touches the PC.
//
// Everything above this header is the same code on DOS and on Linux. The DOS
// backend (platform/dos/) implements these primitives with real instructions;
// the virtual backend (platform/virtual/) answers them from the virtual PC.
// Code above the seam never forms a pointer from a segment value and never
// turns a linear address into a C++ pointer: it uses the accessors below.
#ifndef KOVDOS_PLATFORM_MACHINE_H
#define KOVDOS_PLATFORM_MACHINE_H

#include <stdint.h>

// Register block for software interrupts and far calls, in and out.
struct MachineRegs {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
    uint16_t ds, es;
    uint16_t flags;  // FLAGS after the call (bit 0: carry); ignored on input
};

enum { MACHINE_CARRY = 0x0001 };

// Where a near buffer of the program is passed to a service. The backend sets
// the segment and offset registers named here so that they address the buffer
// (DOS: the program's own data segment; virtual: a transfer area that the
// virtual PC sees, copied in before and out after the call).
// MACHINE_BUF_DS_SI_ES_DI passes two halves of one buffer: the first at
// DS:SI (what the service reads), the second at ES:DI (what it writes).
enum MachineBuffer {
    MACHINE_BUF_NONE = 0,
    MACHINE_BUF_ES_DI,
    MACHINE_BUF_DS_SI,
    MACHINE_BUF_DS_DX,
    MACHINE_BUF_DS_SI_ES_DI
};

// Software interrupt: registers in, registers out (same block).
void MachineInt(uint8_t vector, MachineRegs* regs);
void MachineIntBuffer(uint8_t vector, MachineRegs* regs, void* buffer, uint16_t length,
                      MachineBuffer where);
// Far call to segment:offset `entry` (offset low 16 bits, segment high), as the
// XMS driver's entry point is called.
void MachineFarCall(uint32_t entry, MachineRegs* regs, void* buffer, uint16_t length,
                    MachineBuffer where);

// Ctrl-C, Ctrl-Break and critical errors for the rest of the run: DOS's
// INT 23h is answered so that DOS restarts the interrupted call (the break is
// ignored), its INT 24h with "fail the call" (the DOS call returns an error).
// DOS puts both vectors back from the PSP when the program ends, however it ends.
void MachineGuardBreaks(void);

// I/O ports.
uint8_t MachinePortIn8(uint16_t port);
void MachinePortOut8(uint16_t port, uint8_t value);
// One port write with SI holding `si` at the moment of the OUT instruction.
void MachinePortOut8Si(uint16_t port, uint8_t value, uint16_t si);
// The short delay that follows a write to a slow device (jmp $+2).
void MachineIoDelay(void);

// Processor state.
uint16_t MachineStatusWord(void);          // SMSW
uint16_t MachineFlagsSaveCli(void);        // PUSHF; CLI -> the saved FLAGS
void MachineFlagsRestore(uint16_t flags);  // POPF
void MachineStoreGdtr(uint8_t image[6]);
void MachineStoreIdtr(uint8_t image[6]);
void MachineLoadGdtr(const uint8_t image[6]);
void MachineLoadIdtr(const uint8_t image[6]);
// Linear address at which the processor sees `length` bytes of the program's
// own data starting at `p` (DS * 16 + offset on DOS).
uint32_t MachineNearLinear(const void* p, uint16_t length);
// One pass through protected mode: with interrupts off, load the GDTR from
// `gdtrImage`, set CR0.PE, load DS and ES from `selector`, clear CR0.PE, then
// put back FLAGS and the caller's DS and ES segment values (the new limits stay).
// CS, SS, FS and GS are not touched.
void MachineLoadSegmentLimits(const uint8_t gdtrImage[6], uint16_t selector);
// The INT 0Dh probe: with its own handler on INT 0Dh, read one word at
// 0000:00010000h with a 32-bit offset; 1 when the read worked, 0 when it faulted.
// The vector and FLAGS are the same afterwards.
uint16_t MachineLimitProbe(void);

// Memory below 1 MiB (plus the HMA) by linear address, through real-mode
// segment arithmetic; needs no flat mode.
uint8_t MachineRead8(uint32_t linear);
uint16_t MachineRead16(uint32_t linear);
uint32_t MachineRead32(uint32_t linear);
void MachineWrite8(uint32_t linear, uint8_t value);
void MachineWrite16(uint32_t linear, uint16_t value);
void MachineWrite32(uint32_t linear, uint32_t value);
void MachineCopyToNear(void* dst, uint32_t srcLinear, uint32_t length);
void MachineCopyFromNear(uint32_t dstLinear, const void* src, uint32_t length);
void MachineFill(uint32_t linear, uint8_t value, uint32_t length);
// Offset of the first byte equal to `value` among the `length` bytes from
// `linear`, or `length` when there is none.
uint32_t MachineFindByte(uint32_t linear, uint32_t length, uint8_t value);
// Offset of the first position p, p + 1 < `length`, at which `first` and right
// behind it `second` stand; `length` when there is none.
uint32_t MachineFindPair(uint32_t linear, uint32_t length, uint8_t first, uint8_t second);
// Sum, modulo 2^32, of the length / 4 little-endian dwords from `linear`.
uint32_t MachineSum32(uint32_t linear, uint32_t length);
// Offset of the first byte at which the two ranges differ, or `length` when
// they are equal (compared by dwords; bytes only where a dword differs).
uint32_t MachineCompare(uint32_t aLinear, uint32_t bLinear, uint32_t length);
// Copies `length` bytes between two ranges that do not overlap.
void MachineCopy(uint32_t dstLinear, uint32_t srcLinear, uint32_t length);

// Flat accesses: 32-bit offsets through a zero segment register. They work only
// while DS and ES carry 4 GiB limits (flat real mode); otherwise a real machine
// raises #GP and the virtual PC fails the run.
uint32_t MachineFlatRead(uint32_t linear, uint16_t size);  // size 1, 2 or 4
void MachineFlatWrite(uint32_t linear, uint32_t value, uint16_t size);
// One string move of `count` bytes in ascending order, both sides through ES=0.
void MachineFlatCopy(uint32_t dstLinear, uint32_t srcLinear, uint32_t count);

#endif
