/*
 * Holds the layout values and decodes the firmware's packed tables by far reads on each call, with
 * no index check.
 */
#include "base/flash_layout.h"

#include "platform/platform_layer.h"

uint32_t flashSize = 0;
uint32_t flashBase = 0;
FarPtr blockTable = 0;
FarPtr partialBlockTable = 0;
uint32_t partialTrim = 0;
uint32_t partialCheck = 0;
char romId[9] = {0};

uint16_t BlockCount(void) { return FarRead16(blockTable, 0); }
uint16_t BootBlockCount(void) { return FarRead16(blockTable, 2); }
// Entries follow two 16-bit counts, 8 bytes apart: index 2 has its address at offset 20, its size
// at 24.
uint32_t BlockEntryAddress(uint16_t index) { return FarRead32(blockTable, 4 + 8u * index); }
uint32_t BlockEntrySize(uint16_t index) { return FarRead32(blockTable, 8 + 8u * index); }
uint16_t PartialBlockCount(void) { return FarRead16(partialBlockTable, 0); }
uint32_t PartialBlockAddress(uint16_t index) { return FarRead32(partialBlockTable, 2 + 8u * index); }
