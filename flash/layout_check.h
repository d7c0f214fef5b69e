// Whether the block table that discovery found describes a layout the passes
// can work with: blocks of whole KiB that cover the part exactly, each byte
// of it in one block.
#ifndef KOVDOS_FLASH_LAYOUT_CHECK_H
#define KOVDOS_FLASH_LAYOUT_CHECK_H

#include <stdint.h>

#include "platform/far_pointer.h"

// Bytes of scratch memory FlashLayoutCovers needs for the current flashSize:
// one bit per KiB of the part.
uint32_t FlashLayoutScratchSize(void);

// 1 when blockTable holds at least one block, no more boot blocks than
// blocks, and blocks that are whole KiB inside the part, neither overlapping
// nor leaving a gap. `scratch` must hold FlashLayoutScratchSize() zero bytes;
// it is used as a map of the KiB already covered.
uint16_t FlashLayoutCovers(FarPtr scratch);

#endif
