// Finding the firmware's flash service in the BIOS segment, opening and closing
// it, and taking the flash layout from the firmware's info table.
#include "flash/service_discovery.h"

#include "driver/command_line.h"
#include "flash/bios_scan.h"
#include "flash/service_commands.h"
#include "platform/libc/kstdio.h"
#include "platform/platform_layer.h"

FarPtr biosSegment = 0;
FarPtr infoTable = 0;
FarPtr serviceHeader = 0;
FarPtr paramBlock = 0;
uint16_t servicePort = 0;
uint32_t flashSize = 0;
uint32_t flashBase = 0;
FarPtr blockTable = 0;
FarPtr partialBlockTable = 0;
uint32_t partialTrim = 0;
uint32_t partialCheck = 0;
char romId[9] = {0};
FarPtr ioBuffer = 0;
uint32_t ioBufferPhysical = 0;

namespace {

enum { MARKER_LENGTH = 4, ROM_ID_LENGTH = 8, TRIAL_READ_SIZE = 1024 };
enum : uint32_t { ONE_MIB = 0x00100000u };

const char* const serviceSignatures[] = {"$ASA", "$AAP", "$AAF", "$FSC", "$ASF"};
enum { SIGNATURE_COUNT = 5, SIGNATURE_FSC = 3 };

// First position p, from <= p <= SIGNATURE_LAST_POSITION, at which the four
// marker bytes lie in the BIOS segment; SCAN_NOT_FOUND without one.
uint32_t FindMarker(const char* marker, uint32_t from) {
    return BiosScanFind(biosSegment, from, SIGNATURE_LAST_POSITION, marker);
}

uint8_t ParamStatus(void) { return FarRead8(paramBlock, PARAM_STATUS); }

}  // namespace

uint16_t BlockCount(void) { return FarRead16(blockTable, 0); }
uint16_t BootBlockCount(void) { return FarRead16(blockTable, 2); }
uint32_t BlockEntryAddress(uint16_t index) { return FarRead32(blockTable, 4 + 8u * index); }
uint32_t BlockEntrySize(uint16_t index) { return FarRead32(blockTable, 8 + 8u * index); }
uint16_t PartialBlockCount(void) { return FarRead16(partialBlockTable, 0); }
uint32_t PartialBlockAddress(uint16_t index) {
    return FarRead32(partialBlockTable, 2 + 8u * index);
}

ExitCode FlashInterfaceOpen(void) {
    PortWrite8(servicePort, FLASH_CMD_OPEN);
    // Only status 1 is a refusal of the open; other values are accepted.
    if (ParamStatus() == 1) return ERROR_FLASH_INTERFACE_OPEN;
    uint32_t physical = 0;
    FarPtr buffer = 0;
    if (!BiosBufferAlloc(FLASH_CHUNK_SIZE, &physical, &buffer)) {
        // Without a buffer the program holds nothing that the clean-up would
        // close, so the service that did open is closed here and now.
        PortWrite8(servicePort, FLASH_CMD_CLOSE);
        return ERROR_BIOS_BUFFER_ALLOC;
    }
    ioBuffer = buffer;
    ioBufferPhysical = physical;
    FarWrite32(paramBlock, PARAM_BUFFER_ADDRESS, ioBufferPhysical);
    return NO_FLASH_ERROR;
}

ExitCode FlashInterfaceClose(void) {
    if (ioBufferPhysical == 0) return NO_FLASH_ERROR;
    PortWrite8(servicePort, FLASH_CMD_CLOSE);
    if (ParamStatus() != 0) return ERROR_FLASH_INTERFACE_CLOSE;
    if (!BiosBufferFree(ioBufferPhysical, FLASH_CHUNK_SIZE)) return ERROR_BIOS_BUFFER_FREE;
    ioBufferPhysical = 0;
    ioBuffer = 0;
    return NO_FLASH_ERROR;
}

ExitCode FlashServiceUnmap(void) {
    if (biosSegment != 0) {
        if (!BiosUnmapping(biosSegment, MAPPING_LENGTH)) return ERROR_BIOS_UNMAPPING;
        biosSegment = 0;
    }
    if (infoTable != 0) {
        if (!BiosUnmapping(infoTable, MAPPING_LENGTH)) return ERROR_BIOS_DATA_UNMAPPING;
        infoTable = 0;
    }
    return NO_FLASH_ERROR;
}

ExitCode FlashServiceDiscover(void) {
    biosSegment = BiosMapping(BIOS_SEGMENT_PHYSICAL, MAPPING_LENGTH);
    if (biosSegment == 0) {
        kprintf(" error mapping physical memory!\n");
        return ERROR_BIOS_MAPPING;
    }

    // Every signature is looked for; a later one in the list replaces the
    // header of an earlier one.
    uint16_t found = 0;
    uint32_t positions[SIGNATURE_COUNT];
    BiosScanFindAll(biosSegment, SIGNATURE_LAST_POSITION, serviceSignatures, SIGNATURE_COUNT, positions);
    for (int s = 0; s < SIGNATURE_COUNT; s++) {
        uint32_t position = positions[s];
        if (position == SCAN_NOT_FOUND) continue;
        serviceHeader = FarAdd(biosSegment, position);
        paramBlock = FarAdd(serviceHeader, FarRead8(serviceHeader, HEADER_PARAM_OFFSET));
        if (s == SIGNATURE_FSC) runState = 3;
        found = 1;
    }
    if (!found) {
        kprintf("ASF Signature not found\n");
        return ERROR_NO_BIOS_SUPPORT;
    }
    servicePort = FarRead16(serviceHeader, HEADER_PORT);

    ExitCode opened = FlashInterfaceOpen();
    if (opened != NO_FLASH_ERROR) return opened;

    uint16_t infoSegment = FarRead16(serviceHeader, HEADER_INFO_TABLE_SEGMENT);
    infoTable = BiosMapping((uint32_t)infoSegment << 4, MAPPING_LENGTH);
    if (infoTable == 0) {
        kprintf(" error mapping physical memory, %X!\n", (unsigned)infoSegment);
        return ERROR_BIOS_DATA_MAPPING;
    }
    uint16_t infoRecord = FarRead16(serviceHeader, HEADER_INFO_RECORD_OFFSET);

    // Every "$FPV" counts: one followed by 0 does not hide a later protected one.
    for (uint32_t p = FindMarker("$FPV", 0); p != SCAN_NOT_FOUND; p = FindMarker("$FPV", p + 1)) {
        if (FarRead8(biosSegment, p + MARKER_LENGTH) != 0) {
            kprintf("Flash write protect.\n");
            return ERROR_NO_BIOS_SUPPORT;
        }
    }

    partialTrim = FarRead32(infoTable, (uint32_t)infoRecord + INFO_PARTIAL_TRIM);
    partialCheck = FarRead32(infoTable, (uint32_t)infoRecord + INFO_PARTIAL_CHECK);
    uint16_t device = FarRead16(infoTable, (uint32_t)infoRecord + INFO_DEVICE_OFFSET);
    flashSize = (uint32_t)FarRead16(infoTable, (uint32_t)device + DEVICE_SIZE_KIB) * 1024u;
    flashBase = flashSize <= ONE_MIB ? ONE_MIB - flashSize : 0;
    blockTable = FarAdd(infoTable, FarRead16(infoTable, (uint32_t)device + DEVICE_BLOCK_TABLE_OFFSET));
    partialBlockTable =
        FarAdd(infoTable, FarRead16(infoTable, (uint32_t)device + DEVICE_PARTIAL_TABLE_OFFSET));

    // Proof that reading works: the last KiB of the part.
    FarPtr trial = MemAlloc(TRIAL_READ_SIZE);
    if (trial == 0) return ERROR_MEM_ALLOC;
    if (!FlashReadBlock(flashBase + flashSize - TRIAL_READ_SIZE, TRIAL_READ_SIZE, trial, 0)) {
        MemFree(trial);
        return ERROR_READ_FLASH;
    }

    uint32_t tag = FindMarker("_TG_", 0);
    if (tag != SCAN_NOT_FOUND) {
        for (uint32_t i = 0; i < ROM_ID_LENGTH; i++)
            romId[i] = (char)FarRead8(biosSegment, tag + MARKER_LENGTH + i);
        romId[ROM_ID_LENGTH] = 0;
    }

    if (!MemFree(trial)) return ERROR_MEM_FREE;
    return NO_FLASH_ERROR;
}
