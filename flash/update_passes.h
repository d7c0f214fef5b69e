// The erase, write and verify passes of the main and boot groups.
#ifndef KOVDOS_FLASH_UPDATE_PASSES_H
#define KOVDOS_FLASH_UPDATE_PASSES_H

#include <stdint.h>

void EraseMainBlocks(void);
void WriteMainBlocks(void);
void VerifyMainBlocks(void);
void EraseBootBlocks(void);
void WriteBootBlocks(void);
void VerifyBootBlocks(void);

uint16_t IsBootBlock(uint32_t address);
uint16_t IsPartialBlock(uint32_t address);
uint16_t InNcbRegion(uint32_t offset);

#endif
