// Four-byte markers in the BIOS segment (the service signatures, "$FPV",
// "_TG_"), tested at every byte position; the positions whose first byte
// differs from the marker's are passed over by the machine's byte scan.
#ifndef KOVDOS_FLASH_BIOS_SCAN_H
#define KOVDOS_FLASH_BIOS_SCAN_H

#include <stdint.h>

#include "platform/far_pointer.h"

enum : uint32_t { SCAN_NOT_FOUND = 0xFFFFFFFFu };

// The first position p, from <= p <= last, at which the four bytes of
// `marker` lie in `segment`; SCAN_NOT_FOUND without one.
uint32_t BiosScanFind(FarPtr segment, uint32_t from, uint32_t last, const char* marker);
// For each of the `count` markers, which all begin with the same byte, its
// first position p <= last (or SCAN_NOT_FOUND) in positions[i]: one pass.
void BiosScanFindAll(FarPtr segment, uint32_t last, const char* const* markers, uint16_t count,
                     uint32_t* positions);

#endif
