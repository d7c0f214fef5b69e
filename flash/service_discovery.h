// Finding the firmware's flash service, opening and closing it, and taking
// the flash layout (base/flash_layout.h) from its tables.
#ifndef KOVDOS_FLASH_SERVICE_DISCOVERY_H
#define KOVDOS_FLASH_SERVICE_DISCOVERY_H

#include <stdint.h>

#include "base/exit_codes.h"
#include "platform/far_pointer.h"

// ServiceHeader fields (offsets from the signature).
enum {
    HEADER_PARAM_OFFSET = 4,
    HEADER_INFO_RECORD_OFFSET = 8,
    HEADER_INFO_TABLE_SEGMENT = 10,
    HEADER_PORT = 12
};
// FlashInfo fields.
enum { INFO_DEVICE_OFFSET = 0, INFO_PARTIAL_TRIM = 4, INFO_PARTIAL_CHECK = 8 };
// FlashDevice fields.
enum { DEVICE_SIZE_KIB = 6, DEVICE_BLOCK_TABLE_OFFSET = 10, DEVICE_PARTIAL_TABLE_OFFSET = 12 };
enum : uint32_t { BIOS_SEGMENT_PHYSICAL = 0x000F0000u, MAPPING_LENGTH = 0xFFFFu };
enum : uint16_t { SIGNATURE_LAST_POSITION = 0xFFFA };

extern FarPtr biosSegment;
extern FarPtr infoTable;
extern FarPtr serviceHeader;

ExitCode FlashServiceDiscover(void);
ExitCode FlashInterfaceOpen(void);
ExitCode FlashInterfaceClose(void);
ExitCode FlashServiceUnmap(void);

#endif
