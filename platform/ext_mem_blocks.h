// Extended memory blocks by handle, and moves between a block and conventional
// memory (handle 0: the offset is a conventional far pointer).
#ifndef KOVDOS_PLATFORM_EXT_MEM_BLOCKS_H
#define KOVDOS_PLATFORM_EXT_MEM_BLOCKS_H

#include <stdint.h>

extern uint16_t nextHandle;

uint16_t ExtMemAlloc(uint32_t* address, uint32_t size, uint16_t* handle);
uint16_t ExtMemFree(uint16_t handle);
uint16_t ExtMemMove(uint16_t destHandle, uint32_t destOffset, uint16_t srcHandle,
                    uint32_t srcOffset, uint32_t length);
void ExtMemReleaseAll(void);

#endif
