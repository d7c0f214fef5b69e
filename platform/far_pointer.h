// Far pointers (segment:offset packed as offset low, segment high) and their
// conversion to and from linear addresses. Pure arithmetic, no memory access.
#ifndef KOVDOS_PLATFORM_FAR_POINTER_H
#define KOVDOS_PLATFORM_FAR_POINTER_H

#include <stdint.h>

typedef uint32_t FarPtr;

static inline uint16_t FarSegment(FarPtr p) { return (uint16_t)(p >> 16); }
static inline uint16_t FarOffset(FarPtr p) { return (uint16_t)(p & 0xFFFFu); }
static inline FarPtr MakeFar(uint16_t segment, uint16_t offset) {
    return ((uint32_t)segment << 16) | offset;
}
static inline uint32_t FarToLinear(FarPtr p) {
    return ((uint32_t)FarSegment(p) << 4) + FarOffset(p);
}
// Normalised pointer: offset below 16. Bits 20 and up are dropped.
static inline FarPtr LinearToFar(uint32_t linear) {
    return MakeFar((uint16_t)((linear >> 4) & 0xFFFFu), (uint16_t)(linear & 0xFu));
}
// The pointer `n` bytes further on, normalised; blocks may exceed 64 KiB.
static inline FarPtr FarAdd(FarPtr p, uint32_t n) { return LinearToFar(FarToLinear(p) + n); }

#endif
