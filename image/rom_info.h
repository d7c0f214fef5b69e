// The version records of flash and file and the update policy they set.
#ifndef KOVDOS_IMAGE_ROM_INFO_H
#define KOVDOS_IMAGE_ROM_INFO_H

#include <stdint.h>

enum { BLOCK_INFO_ENTRIES = 10, BLOCK_INFO_ENTRY_SIZE = 10 };

extern uint8_t romBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
extern uint8_t fileBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
extern uint16_t fileInfoCount;
extern uint16_t requiredUtilityVersion;
extern uint16_t blockInfoCount;
extern uint16_t fileBlockVersion[BLOCK_INFO_ENTRIES];
extern uint32_t fileBlockStart[BLOCK_INFO_ENTRIES];
extern uint32_t fileBlockSize[BLOCK_INFO_ENTRIES];

void CompareRomInfo(void);
// Version word of romBlockInfo entry i.
uint16_t RomBlockVersion(uint16_t index);

#endif
