// Flat real mode (DS and ES with 4 GiB limits) and the A20 gate.
#ifndef KOVDOS_PLATFORM_FLAT_MODE_H
#define KOVDOS_PLATFORM_FLAT_MODE_H

#include <stdint.h>

#include "platform/far_pointer.h"

extern uint16_t flatDepth;

void FlatModeEnter(void);
void FlatModeLeave(void);
uint16_t FlatProbe(void);
uint32_t FlatRead(uint32_t linear, uint16_t size);
void FlatWrite(uint32_t linear, uint32_t value, uint16_t size);
void FlatCopyToConv(FarPtr dst, uint32_t srcLinear, uint32_t count);
void FlatCopyFromConv(uint32_t dstLinear, FarPtr src, uint32_t count);

void A20Enable(void);
void A20Disable(void);

#endif
