// A sum of every block of the image, taken as the ROM file is read into
// extended memory. A block brought back into the window for the flash is
// checked against its sum first, so that memory which does not hold what was
// put there (a hole, memory that is not installed, a bad cell, a move that
// went wrong) never reaches the flash.
#ifndef KOVDOS_DRIVER_IMAGE_SUMS_H
#define KOVDOS_DRIVER_IMAGE_SUMS_H

#include <stdint.h>

// Room for the sums (one per BlockTable entry), or the end of the run.
void ImageSumsBegin(void);
// The window's first `length` bytes are the image's bytes at image offset
// `offset` (a chunk of the file, as it goes into extended memory).
void ImageSumsAddChunk(uint32_t offset, uint32_t length);
// 1 when the window holds block `index` of the BlockTable as the file had it.
uint16_t ImageBlockIntact(uint16_t index);
void ImageSumsEnd(void);

#endif
