// Finding the firmware's flash service in the BIOS segment, opening and closing
// it, and taking the flash layout from the firmware's info table.
#include "flash/service_discovery.h"

#include "base/command_line.h"
#include "base/flash_layout.h"
#include "flash/bios_scan.h"
#include "flash/layout_check.h"
#include "flash/service_commands.h"
#include "platform/libc/kstdio.h"
#include "platform/platform_layer.h"

FarPtr biosSegment = 0;
FarPtr infoTable = 0;
FarPtr serviceHeader = 0;

namespace {

enum { MARKER_LENGTH = 4, ROM_ID_LENGTH = 8, TRIAL_READ_SIZE = 1024 };
enum : uint32_t { ONE_MIB = 0x00100000u };
// Bytes of each record that the program reads or writes.
enum : uint32_t {
    HEADER_SIZE = 14,
    PARAM_BLOCK_SIZE = 17,
    FLASH_INFO_SIZE = 12,
    FLASH_DEVICE_SIZE = 14,
    BLOCK_TABLE_HEAD = 4,
    PARTIAL_TABLE_HEAD = 2,
    TABLE_ENTRY_SIZE = 8
};
// The last position of "_TG_" whose identifier still lies inside the mapping.
enum : uint16_t { TAG_LAST_POSITION = MAPPING_LENGTH - MARKER_LENGTH - ROM_ID_LENGTH };

const char* const serviceSignatures[] = {"$ASA", "$AAP", "$AAF", "$FSC", "$ASF"};
enum { SIGNATURE_COUNT = 5, SIGNATURE_FSC = 3 };

// First position p, from <= p <= lastPosition, at which the four marker
// bytes lie in the BIOS segment; SCAN_NOT_FOUND without one.
uint32_t FindMarker(const char* marker, uint32_t from, uint32_t lastPosition = SIGNATURE_LAST_POSITION) {
    return BiosScanFind(biosSegment, from, lastPosition, marker);
}

// Bytes of the info table mapping that lie below 1 MiB: a mapping that
// reaches past it cannot be read in real mode.
uint32_t infoLimit = 0;

uint16_t InsideInfoTable(uint32_t offset, uint32_t length) {
    return offset <= infoLimit && length <= infoLimit - offset;
}

// Steps 9 to 12 of discovery: the FlashInfo and FlashDevice records and the
// two tables, each of which must lie inside the info table. 0 when one does
// not, or when the part is smaller than the trial read.
uint16_t ReadLayout(uint16_t infoSegment, uint16_t infoRecord) {
    infoLimit = ONE_MIB - ((uint32_t)infoSegment << 4);
    if (infoLimit > MAPPING_LENGTH) infoLimit = MAPPING_LENGTH;
    if (!InsideInfoTable(infoRecord, FLASH_INFO_SIZE)) return 0;
    partialTrim = FarRead32(infoTable, (uint32_t)infoRecord + INFO_PARTIAL_TRIM);
    partialCheck = FarRead32(infoTable, (uint32_t)infoRecord + INFO_PARTIAL_CHECK);
    uint16_t device = FarRead16(infoTable, (uint32_t)infoRecord + INFO_DEVICE_OFFSET);
    if (!InsideInfoTable(device, FLASH_DEVICE_SIZE)) return 0;
    flashSize = (uint32_t)FarRead16(infoTable, (uint32_t)device + DEVICE_SIZE_KIB) * 1024u;
    if (flashSize < TRIAL_READ_SIZE) return 0;
    flashBase = flashSize <= ONE_MIB ? ONE_MIB - flashSize : 0;
    uint16_t blocks = FarRead16(infoTable, (uint32_t)device + DEVICE_BLOCK_TABLE_OFFSET);
    uint16_t partial = FarRead16(infoTable, (uint32_t)device + DEVICE_PARTIAL_TABLE_OFFSET);
    if (!InsideInfoTable(blocks, BLOCK_TABLE_HEAD) || !InsideInfoTable(partial, PARTIAL_TABLE_HEAD)) return 0;
    blockTable = FarAdd(infoTable, blocks);
    partialBlockTable = FarAdd(infoTable, partial);
    if (!InsideInfoTable(blocks, BLOCK_TABLE_HEAD + TABLE_ENTRY_SIZE * (uint32_t)BlockCount())) return 0;
    if (!InsideInfoTable(partial, PARTIAL_TABLE_HEAD + TABLE_ENTRY_SIZE * (uint32_t)PartialBlockCount())) return 0;
    return 1;
}

}  // namespace

ExitCode FlashInterfaceOpen(void) {
    // Only status 1 is a refusal of the open; other values are accepted. An
    // open nobody answers reads as refused.
    if (ServiceCommand(FLASH_CMD_OPEN, STATUS_OPEN_REFUSED) == STATUS_OPEN_REFUSED)
        return ERROR_FLASH_INTERFACE_OPEN;
    uint32_t physical = 0;
    FarPtr buffer = 0;
    if (!BiosBufferAlloc(FLASH_CHUNK_SIZE, &physical, &buffer)) {
        // Without a buffer the program holds nothing that the clean-up would
        // close, so the service that did open is closed here and now.
        ServiceCommand(FLASH_CMD_CLOSE, STATUS_UNANSWERED);
        return ERROR_BIOS_BUFFER_ALLOC;
    }
    ioBuffer = buffer;
    ioBufferPhysical = physical;
    FarWrite32(paramBlock, PARAM_BUFFER_ADDRESS, ioBufferPhysical);
    return NO_FLASH_ERROR;
}

ExitCode FlashInterfaceClose(void) {
    if (ioBufferPhysical == 0) return NO_FLASH_ERROR;
    if (ServiceCommand(FLASH_CMD_CLOSE, STATUS_UNANSWERED) != 0) return ERROR_FLASH_INTERFACE_CLOSE;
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
    uint32_t headerPosition = 0;
    uint8_t paramOffset = 0;
    for (int s = 0; s < SIGNATURE_COUNT; s++) {
        uint32_t position = positions[s];
        if (position == SCAN_NOT_FOUND) continue;
        headerPosition = position;
        serviceHeader = FarAdd(biosSegment, position);
        paramOffset = FarRead8(serviceHeader, HEADER_PARAM_OFFSET);
        paramBlock = FarAdd(serviceHeader, paramOffset);
        if (s == SIGNATURE_FSC) runState = RUN_FSC_SERVICE;
        found = 1;
    }
    if (!found) {
        kprintf("ASF Signature not found\n");
        return ERROR_NO_BIOS_SUPPORT;
    }
    // The header and the ParamBlock the program writes must lie inside the
    // mapped segment: past its end a write would land above 1 MiB, or with
    // A20 off on the interrupt vectors.
    if (headerPosition + HEADER_SIZE > MAPPING_LENGTH ||
        headerPosition + paramOffset + PARAM_BLOCK_SIZE > MAPPING_LENGTH)
        return ERROR_NO_BIOS_SUPPORT;
    // All of the header is read before the open, whose buffer address may go
    // into a ParamBlock that overlaps the header.
    servicePort = FarRead16(serviceHeader, HEADER_PORT);
    uint16_t infoSegment = FarRead16(serviceHeader, HEADER_INFO_TABLE_SEGMENT);
    uint16_t infoRecord = FarRead16(serviceHeader, HEADER_INFO_RECORD_OFFSET);

    ExitCode opened = FlashInterfaceOpen();
    if (opened != NO_FLASH_ERROR) return opened;

    infoTable = BiosMapping((uint32_t)infoSegment << 4, MAPPING_LENGTH);
    if (infoTable == 0) {
        kprintf(" error mapping physical memory, %X!\n", (unsigned)infoSegment);
        return ERROR_BIOS_DATA_MAPPING;
    }

    // Every "$FPV" counts: one followed by 0 does not hide a later protected one.
    for (uint32_t p = FindMarker("$FPV", 0); p != SCAN_NOT_FOUND; p = FindMarker("$FPV", p + 1)) {
        if (FarRead8(biosSegment, p + MARKER_LENGTH) != 0) {
            kprintf("Flash write protect.\n");
            return ERROR_NO_BIOS_SUPPORT;
        }
    }

    // A layout the passes cannot use is no flash information: the caller's
    // message says so.
    if (!ReadLayout(infoSegment, infoRecord)) return ERROR_NO_BIOS_SUPPORT;

    // Proof that reading works: the last KiB of the part. Its buffer first
    // serves as the map of the part's KiB that the block check needs.
    uint32_t scratch = FlashLayoutScratchSize();
    FarPtr trial = MemAlloc(scratch > (uint32_t)TRIAL_READ_SIZE ? scratch : (uint32_t)TRIAL_READ_SIZE);
    if (trial == 0) return ERROR_MEM_ALLOC;
    if (!FlashLayoutCovers(trial)) {
        MemFree(trial);
        return ERROR_NO_BIOS_SUPPORT;
    }
    if (!FlashReadBlock(flashBase + flashSize - TRIAL_READ_SIZE, TRIAL_READ_SIZE, trial, 0)) {
        MemFree(trial);
        return ERROR_READ_FLASH;
    }

    // A tag so close to the end that its identifier would pass the mapping
    // is not taken.
    uint32_t tag = FindMarker("_TG_", 0, TAG_LAST_POSITION);
    if (tag != SCAN_NOT_FOUND) {
        for (uint32_t i = 0; i < ROM_ID_LENGTH; i++)
            romId[i] = (char)FarRead8(biosSegment, tag + MARKER_LENGTH + i);
        romId[ROM_ID_LENGTH] = 0;
    }

    if (!MemFree(trial)) return ERROR_MEM_FREE;
    return NO_FLASH_ERROR;
}
