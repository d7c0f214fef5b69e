// The main BIOS inside the ROM image and its module checksums.
#ifndef KOVDOS_IMAGE_MAIN_CHECKSUM_H
#define KOVDOS_IMAGE_MAIN_CHECKSUM_H

#include <stdint.h>

#include "platform/far_pointer.h"

// The check loads 64 KiB portions of the image into `checksumBuffer` when the
// caller set one (a window smaller than 64 KiB), else into `window`.
extern FarPtr checksumBuffer;

uint16_t VerifyMainChecksum(void);
// 1 when the last check could not load a portion of the image (the
// extended-memory driver refused the move): its verdict is not the image's.
uint16_t MainChecksumLoadFailed(void);
uint32_t SumDwords(uint32_t length, const uint8_t* data);

#endif
