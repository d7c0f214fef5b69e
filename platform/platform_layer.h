// The platform layer: conventional memory, pointers into the first megabyte,
// I/O ports and the CMOS. Simple operations: 1 = success, 0 = failure.
#ifndef KOVDOS_PLATFORM_PLATFORM_LAYER_H
#define KOVDOS_PLATFORM_PLATFORM_LAYER_H

#include <stdint.h>

#include "platform/far_pointer.h"

uint16_t DriverLoad(void);
uint16_t DriverUnload(void);
uint16_t MemMgrInit(void);
uint16_t MemMgrExit(void);
// Zero-filled, paragraph-aligned conventional block of (size & ~3) + 4 bytes
// (may exceed 64 KiB), or 0.
FarPtr MemAlloc(uint32_t size);
uint16_t MemFree(FarPtr block);
uint16_t BiosBufferAlloc(uint32_t size, uint32_t* physical, FarPtr* pointer);
uint16_t BiosBufferFree(uint32_t physical, uint32_t size);
FarPtr BiosMapping(uint32_t physical, uint32_t length);
uint16_t BiosUnmapping(FarPtr pointer, uint32_t length);
uint8_t PortRead8(uint16_t port);
void PortWrite8(uint16_t port, uint8_t value);
uint8_t CmosRead(uint8_t index);
void CmosWrite(uint8_t index, uint8_t value);

// Byte access to conventional memory through far pointers (offsets may pass
// 64 KiB: the address is formed linearly).
uint8_t FarRead8(FarPtr base, uint32_t offset);
uint16_t FarRead16(FarPtr base, uint32_t offset);
uint32_t FarRead32(FarPtr base, uint32_t offset);
void FarWrite8(FarPtr base, uint32_t offset, uint8_t value);
void FarWrite16(FarPtr base, uint32_t offset, uint16_t value);
void FarWrite32(FarPtr base, uint32_t offset, uint32_t value);
void FarCopyToNear(void* dst, FarPtr base, uint32_t offset, uint32_t length);
void FarCopyFromNear(FarPtr base, uint32_t offset, const void* src, uint32_t length);
// Offset (from `offset`) of the first `value` in the `length` bytes at base +
// offset, or `length` when there is none.
uint32_t FarFindByte(FarPtr base, uint32_t offset, uint32_t length, uint8_t value);
// Offset (from `offset`) of the first place in the `length` bytes at base +
// offset where `first` stands with `second` right behind it, or `length`.
uint32_t FarFindPair(FarPtr base, uint32_t offset, uint32_t length, uint8_t first, uint8_t second);
// Sum of the length / 4 little-endian dwords at base + offset.
uint32_t FarSum32(FarPtr base, uint32_t offset, uint32_t length);
// Offset of the first byte that differs between the two ranges, or `length`.
uint32_t FarCompare(FarPtr a, uint32_t aOffset, FarPtr b, uint32_t bOffset, uint32_t length);
// Copies between two ranges that do not overlap.
void FarCopy(FarPtr dst, uint32_t dstOffset, FarPtr src, uint32_t srcOffset, uint32_t length);

#endif
