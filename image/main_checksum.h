// The main BIOS inside the ROM image and its module checksums.
#ifndef KOVDOS_IMAGE_MAIN_CHECKSUM_H
#define KOVDOS_IMAGE_MAIN_CHECKSUM_H

#include <stdint.h>

#include "platform/far_pointer.h"

// The check loads 64 KiB portions of the image into `checksumBuffer` when the
// caller set one (a window smaller than 64 KiB), else into `window`.
extern FarPtr checksumBuffer;

uint16_t VerifyMainChecksum(void);
// The same check over another copy of a ROM image of romFileSize bytes in
// extended memory (the flash as it was read), by its handle.
uint16_t VerifyMainChecksumOf(uint16_t handle);
// When set, the check calls it for every range of the image that it sums
// (image offset, length): the bytes of the modules it checks.
extern void (*mainChecksumSummed)(uint32_t offset, uint32_t length);
// 1 when the last check could not load a portion of the image (the
// extended-memory driver refused the move): its verdict is not the image's.
uint16_t MainChecksumLoadFailed(void);
uint32_t SumDwords(uint32_t length, const uint8_t* data);

#endif
