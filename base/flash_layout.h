// The flash layout that the firmware's flash service publishes: written once
// by discovery (flash/service_discovery), read by every part of the program
// that works on the part block by block. Flash addresses run from flashBase
// to flashBase + flashSize - 1; byte o of a ROM image belongs at flashBase + o.
#ifndef KOVDOS_BASE_FLASH_LAYOUT_H
#define KOVDOS_BASE_FLASH_LAYOUT_H

#include <stdint.h>

#include "platform/far_pointer.h"

extern uint32_t flashSize;
extern uint32_t flashBase;
extern FarPtr blockTable;         // u16 blockCount, u16 bootBlockCount, {u32 address, u32 size}...
extern FarPtr partialBlockTable;  // u16 count, {u32 address, u32 unused}...
extern uint32_t partialTrim;
extern uint32_t partialCheck;
// The running BIOS's ROM identifier (8 characters), which an image must carry.
extern char romId[9];

// Reads of the firmware's tables. The last BootBlockCount() entries of the
// BlockTable are the boot blocks.
uint16_t BlockCount(void);
uint16_t BootBlockCount(void);
uint32_t BlockEntryAddress(uint16_t index);
uint32_t BlockEntrySize(uint16_t index);
uint16_t PartialBlockCount(void);
uint32_t PartialBlockAddress(uint16_t index);

#endif
