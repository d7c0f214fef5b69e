// Flat real mode (DS and ES with 4 GiB limits), with A20 on while it lasts.
#ifndef KOVDOS_PLATFORM_FLAT_MODE_H
#define KOVDOS_PLATFORM_FLAT_MODE_H

#include <stdint.h>

#include "platform/far_pointer.h"

enum { FLAT_GDT_SIZE = 24 };

extern uint16_t flatDepth;
extern uint8_t savedGdtr[6];
extern uint8_t savedIdtr[6];
extern uint16_t probeResult;
extern const uint8_t flatGdt[FLAT_GDT_SIZE];
extern uint8_t gdtrImage[6];

void FlatModeEnter(void);
void FlatModeLeave(void);
uint16_t FlatProbe(void);
uint32_t FlatRead(uint32_t linear, uint16_t size);
void FlatWrite(uint32_t linear, uint32_t value, uint16_t size);
void FlatCopyToConv(FarPtr dst, uint32_t srcLinear, uint32_t count);
void FlatCopyFromConv(uint32_t dstLinear, FarPtr src, uint32_t count);

#endif
