// Little-endian loads and stores of 16- and 32-bit values at any byte
// position of a near buffer: the byte order of the PC, of the firmware's
// records and of the ROM image's formats. Pure arithmetic on bytes, so they
// hold at odd positions and on any host.
#ifndef KOVDOS_PLATFORM_LITTLE_ENDIAN_H
#define KOVDOS_PLATFORM_LITTLE_ENDIAN_H

#include <stdint.h>

static inline uint16_t LoadLe16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }

static inline uint32_t LoadLe32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void StoreLe16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void StoreLe32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

#endif
