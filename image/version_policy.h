// The update policy of the version records: whether the update may run, and
// whether the boot blocks are programmed with it.
#ifndef KOVDOS_IMAGE_VERSION_POLICY_H
#define KOVDOS_IMAGE_VERSION_POLICY_H

#include <stdint.h>

#include "image/rom_info_records.h"

// Sets updateAllowed and, when due, optBootBlock, from the boot information
// of flash and file, the utility versions that flash (`romVersionStr`) and
// file require, and whether the flash's boot block is damaged (an
// interrupted update left it erased or half-written). Prints the refusals
// and the "Advance Check" line.
void ApplyVersionPolicy(uint16_t romVersionStr, const BootInfo* rom, const BootInfo* file,
                        uint16_t bootBlockDamaged);

#endif
