// The platform layer over DOS: conventional memory from INT 21h, pointers into
// the first megabyte, I/O ports and the CMOS. Everything goes through the
// machine seam; nothing here keeps state.
#include "platform/platform_layer.h"

#include "platform/machine.h"

namespace {

enum { CMOS_INDEX_PORT = 0x70, CMOS_DATA_PORT = 0x71 };

// Bytes actually handed out for a request: whole 4-byte elements, one more
// than the request needs when it is already a multiple of four.
uint32_t AllocBytes(uint32_t size) { return (size & ~3u) + 4u; }

}  // namespace

uint16_t DriverLoad(void) { return 1; }
uint16_t DriverUnload(void) { return 1; }
uint16_t MemMgrInit(void) { return 1; }
uint16_t MemMgrExit(void) { return 1; }

FarPtr MemAlloc(uint32_t size) {
    // DOS counts paragraphs in 16 bits: a block of 1 MiB or more cannot exist
    // (and the size arithmetic below must not wrap).
    if (size >= 0x00100000u - 4u) return 0;
    uint32_t bytes = AllocBytes(size);
    uint32_t paragraphs = (bytes + 15u) >> 4;
    MachineRegs regs = {};
    regs.eax = 0x4800;
    regs.ebx = paragraphs;
    MachineInt(0x21, &regs);
    if (regs.flags & MACHINE_CARRY) return 0;
    FarPtr block = MakeFar((uint16_t)regs.eax, 0);
    MachineFill(FarToLinear(block), 0, bytes);
    return block;
}

// DOS refuses to free a segment that is not the start of an allocated block;
// that refusal is passed on so that the caller can report it.
uint16_t MemFree(FarPtr block) {
    MachineRegs regs = {};
    regs.eax = 0x4900;
    regs.es = FarSegment(block);
    MachineInt(0x21, &regs);
    return (regs.flags & MACHINE_CARRY) ? 0 : 1;
}

uint16_t BiosBufferAlloc(uint32_t size, uint32_t* physical, FarPtr* pointer) {
    FarPtr block = MemAlloc(size);
    if (block == 0) return 0;
    *pointer = block;
    *physical = FarToLinear(block);
    return 1;
}

uint16_t BiosBufferFree(uint32_t physical, uint32_t size) {
    return MemFree(LinearToFar(physical));
}

// Addresses at or above 1 MiB cannot be reached by a real-mode pointer: they
// give the null pointer, which callers treat as a failed mapping.
FarPtr BiosMapping(uint32_t physical, uint32_t length) {
    if (physical >= 0x00100000u) return 0;
    return LinearToFar(physical);
}

uint16_t BiosUnmapping(FarPtr pointer, uint32_t length) { return 1; }

uint8_t PortRead8(uint16_t port) { return MachinePortIn8(port); }
void PortWrite8(uint16_t port, uint8_t value) { MachinePortOut8(port, value); }

uint8_t CmosRead(uint8_t index) {
    MachinePortOut8(CMOS_INDEX_PORT, index);
    return MachinePortIn8(CMOS_DATA_PORT);
}

void CmosWrite(uint8_t index, uint8_t value) {
    MachinePortOut8(CMOS_INDEX_PORT, index);
    MachinePortOut8(CMOS_DATA_PORT, value);
}

uint8_t FarRead8(FarPtr base, uint32_t offset) { return MachineRead8(FarToLinear(base) + offset); }
uint16_t FarRead16(FarPtr base, uint32_t offset) { return MachineRead16(FarToLinear(base) + offset); }
uint32_t FarRead32(FarPtr base, uint32_t offset) { return MachineRead32(FarToLinear(base) + offset); }
void FarWrite8(FarPtr base, uint32_t offset, uint8_t value) {
    MachineWrite8(FarToLinear(base) + offset, value);
}
void FarWrite16(FarPtr base, uint32_t offset, uint16_t value) {
    MachineWrite16(FarToLinear(base) + offset, value);
}
void FarWrite32(FarPtr base, uint32_t offset, uint32_t value) {
    MachineWrite32(FarToLinear(base) + offset, value);
}
void FarCopyToNear(void* dst, FarPtr base, uint32_t offset, uint32_t length) {
    MachineCopyToNear(dst, FarToLinear(base) + offset, length);
}
void FarCopyFromNear(FarPtr base, uint32_t offset, const void* src, uint32_t length) {
    MachineCopyFromNear(FarToLinear(base) + offset, src, length);
}
uint32_t FarFindByte(FarPtr base, uint32_t offset, uint32_t length, uint8_t value) {
    return MachineFindByte(FarToLinear(base) + offset, length, value);
}
uint32_t FarFindPair(FarPtr base, uint32_t offset, uint32_t length, uint8_t first, uint8_t second) {
    return MachineFindPair(FarToLinear(base) + offset, length, first, second);
}
uint32_t FarSum32(FarPtr base, uint32_t offset, uint32_t length) {
    return MachineSum32(FarToLinear(base) + offset, length);
}
uint32_t FarCompare(FarPtr a, uint32_t aOffset, FarPtr b, uint32_t bOffset, uint32_t length) {
    return MachineCompare(FarToLinear(a) + aOffset, FarToLinear(b) + bOffset, length);
}
void FarCopy(FarPtr dst, uint32_t dstOffset, FarPtr src, uint32_t srcOffset, uint32_t length) {
    MachineCopy(FarToLinear(dst) + dstOffset, FarToLinear(src) + srcOffset, length);
}
