// One flash block read whole through the service into a conventional buffer
// of its own (workBuffer), for the parts that read the flash block by block:
// the save of /o and the check of the version records. A failure is reported
// and ends the run.
#ifndef KOVDOS_FLASH_BLOCK_READ_H
#define KOVDOS_FLASH_BLOCK_READ_H

#include <stdint.h>

#include "base/console.h"

// workBuffer holds the `size` bytes at flash `address` afterwards; "Out of
// memory" (ERROR_MEM_ALLOC) or "Unable to read block" (ERROR_READ_FLASH)
// otherwise.
void ReadBlockIntoWorkBuffer(uint32_t address, uint32_t size, ProgressFn progress);
// "Unable to read block" for the block at `address`, and the end of the run.
[[noreturn]] void BlockReadFailed(uint32_t address);
// Gives workBuffer back; ERROR_MEM_FREE when DOS refuses.
void FreeWorkBuffer(void);

#endif
