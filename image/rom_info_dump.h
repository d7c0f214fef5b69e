// The /pV dump of the version records: the boot information of flash and
// file, and the block-information tables.
#ifndef KOVDOS_IMAGE_ROM_INFO_DUMP_H
#define KOVDOS_IMAGE_ROM_INFO_DUMP_H

#include <stdint.h>

#include "image/rom_info_records.h"

void DumpFlashBootInfo(const BootInfo* boot);
void DumpFileBootInfo(const BootInfo* boot);
void DumpBlockInfo(uint16_t romVersion, uint16_t romVersionStr);

#endif
