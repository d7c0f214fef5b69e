// Finding the firmware's flash service, opening and closing it, and the flash
// layout it publishes.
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
// ParamBlock fields.
enum {
    PARAM_BUFFER_ADDRESS = 0,
    PARAM_FLASH_ADDRESS = 4,
    PARAM_LENGTH = 8,
    PARAM_CHECKSUM = 12,
    PARAM_STATUS = 16
};
enum : uint32_t { BIOS_SEGMENT_PHYSICAL = 0x000F0000u, MAPPING_LENGTH = 0xFFFFu };
enum : uint16_t { SIGNATURE_LAST_POSITION = 0xFFFA };

extern FarPtr biosSegment;
extern FarPtr infoTable;
extern FarPtr serviceHeader;
extern FarPtr paramBlock;
extern uint16_t servicePort;
extern uint32_t flashSize;
extern uint32_t flashBase;
extern FarPtr blockTable;         // u16 blockCount, u16 bootBlockCount, {u32 address, u32 size}...
extern FarPtr partialBlockTable;  // u16 count, {u32 address, u32 unused}...
extern uint32_t partialTrim;
extern uint32_t partialCheck;
extern char romId[9];
extern FarPtr ioBuffer;
extern uint32_t ioBufferPhysical;

ExitCode FlashServiceDiscover(void);
ExitCode FlashInterfaceOpen(void);
ExitCode FlashInterfaceClose(void);
ExitCode FlashServiceUnmap(void);

// Reads of the firmware's tables.
uint16_t BlockCount(void);
uint16_t BootBlockCount(void);
uint32_t BlockEntryAddress(uint16_t index);
uint32_t BlockEntrySize(uint16_t index);
uint16_t PartialBlockCount(void);
uint32_t PartialBlockAddress(uint16_t index);

#endif
