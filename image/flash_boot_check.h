// The boot-block check of the image (the region's dwords sum to zero after its
// header) applied to the boot blocks as they are in the flash, block by block
// while the flash is read: a boot block that an interrupted update left erased
// or half-written fails it, and the boot group then runs whatever the version
// records say.
#ifndef KOVDOS_IMAGE_FLASH_BOOT_CHECK_H
#define KOVDOS_IMAGE_FLASH_BOOT_CHECK_H

#include <stdint.h>

#include "platform/far_pointer.h"

void FlashBootCheckBegin(void);
// Block [address, address + size) of the flash, in `bytes`; blocks come in
// the BlockTable's order.
void FlashBootCheckBlock(uint32_t address, uint32_t size, FarPtr bytes);
// 1 when the flash's boot-block region fails the check. A region whose blocks
// did not all come in ascending order cannot be summed here and counts as sound.
uint16_t FlashBootBlockDamaged(void);

#endif
