// The main-BIOS module check of the image applied to the main BIOS as it is
// in the flash: the flash's blocks are copied into extended memory as they are
// read for the version records, and the copy's module chain is walked and
// summed as the file's is. A main BIOS that an interrupted update, a failed
// one or a bad cell left damaged fails it, and its blocks are then programmed
// whatever the versions say.
#ifndef KOVDOS_IMAGE_FLASH_MAIN_CHECK_H
#define KOVDOS_IMAGE_FLASH_MAIN_CHECK_H

#include <stdint.h>

#include "platform/far_pointer.h"

// Before the read: room for a copy of the flash, for images that the main-BIOS
// check covers (at most 1 MiB). Without room the flash goes unchecked.
void FlashMainCheckBegin(void);
// Block [address, address + size) of the flash, in `bytes`.
void FlashMainCheckBlock(uint32_t address, uint32_t size, FarPtr bytes);
// After the file's own check: 1 when the copy's main BIOS fails the check. The
// copy is given back either way.
uint16_t FlashMainBiosDamaged(void);

#endif
