// The main BIOS inside the ROM image and its module checksums.
#ifndef KOVDOS_IMAGE_MAIN_CHECKSUM_H
#define KOVDOS_IMAGE_MAIN_CHECKSUM_H

#include <stdint.h>

#include "platform/far_pointer.h"

// The check loads 64 KiB portions of the image into `checksumBuffer` when the
// caller set one (a window smaller than 64 KiB), else into `window`.
extern FarPtr checksumBuffer;

uint16_t VerifyMainChecksum(void);
uint32_t SumDwords(uint32_t length, const uint8_t* data);

#endif
