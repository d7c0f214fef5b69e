// Whether the /i file may be used at all: its length, the running BIOS's ROM
// identifier in the boot-block region, and the region's own checksum.
#include "image/rom_acceptance.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"
#include "platform/platform_layer.h"

namespace {

enum : uint32_t {
    REGION_CHUNK = 4096,
    ROM_ID_COMPARED = 5,
    HEADER_LENGTH_OFFSET = 12,
    // Near copy of the region for the scans: one chunk plus the bytes a match
    // starting near its end still needs.
    SCAN_OVERLAP = 8
};

uint8_t scan[REGION_CHUNK + SCAN_OVERLAP];

void SetErrorText(const char* text) { kstrlcpy(errorText, text, ERROR_TEXT_SIZE); }

// 1 when the first bytes of romId occur at a region position j < size - 8.
uint16_t RegionHasRomId(FarPtr region, uint32_t size) {
    if (size <= 8) return 0;
    uint32_t positions = size - 8;
    for (uint32_t base = 0; base < positions; base += REGION_CHUNK) {
        uint32_t count = positions - base < REGION_CHUNK ? positions - base : REGION_CHUNK;
        // Each tested position needs ROM_ID_COMPARED bytes; they lie inside
        // the region since the last position is size - 9.
        FarCopyToNear(scan, region, base, count + ROM_ID_COMPARED - 1);
        for (uint32_t j = 0; j < count; ++j)
            if (kmemcmp(scan + j, romId, ROM_ID_COMPARED) == 0) return 1;
    }
    return 0;
}

// Sum modulo 2^32 of the little-endian dwords from `from` to the region's end
// (1 to 3 trailing bytes are left out).
uint32_t RegionSum(FarPtr region, uint32_t from, uint32_t size) {
    uint32_t words = (size - from) / 4;
    uint32_t sum = 0;
    uint32_t offset = from;
    while (words > 0) {
        uint32_t n = words < REGION_CHUNK / 4 ? words : REGION_CHUNK / 4;
        FarCopyToNear(scan, region, offset, n * 4);
        for (uint32_t i = 0; i < n; ++i) sum += LoadLe32(scan + i * 4);
        offset += n * 4;
        words -= n;
    }
    return sum;
}

// Checks the region in workBuffer; the buffer is released by the caller.
ExitCode CheckRegion(uint32_t fileOffset) {
    for (uint32_t pos = 0; pos < blockSize; pos += REGION_CHUNK) {
        uint32_t chunk = blockSize - pos < REGION_CHUNK ? blockSize - pos : REGION_CHUNK;
        if (FileReadAt(romFile, fileOffset + pos, chunk, FarAdd(workBuffer, pos)) != chunk) {
            SetErrorText("Unable to read from disk\n");
            return ERROR_READ_FILE;
        }
    }
    if (optRomIdCheck && !RegionHasRomId(workBuffer, blockSize)) {
        SetErrorText("ROM file ROMID is not compatible with existing BIOS ROMID.");
        return ERROR_WRONG_ROM_FILE_ID;
    }
    uint32_t from = 0;
    if (blockSize >= HEADER_LENGTH_OFFSET + 4) {
        uint8_t header[HEADER_LENGTH_OFFSET + 4];
        FarCopyToNear(header, workBuffer, 0, sizeof header);
        if (kmemcmp(header, "ZULEBBLK", 8) == 0) {
            from = LoadLe32(header + HEADER_LENGTH_OFFSET);
            // A header that claims more than the region leaves nothing sound to sum.
            if (from > blockSize) {
                SetErrorText("Rom file boot block is not valid.");
                return ERROR_BOOT_BLOCK;
            }
        }
    }
    if (RegionSum(workBuffer, from, blockSize) != 0) {
        SetErrorText("Rom file boot block is not valid.");
        return ERROR_BOOT_BLOCK;
    }
    return NO_FLASH_ERROR;
}

}  // namespace

uint16_t CheckRomFileSize(void) {
    romFileSize = FileLength(romFile);
    return romFileSize == flashSize ? 1 : 0;
}

ExitCode CheckBootBlock(void) {
    uint16_t count = BlockCount();
    uint16_t boot = BootBlockCount();
    if (boot == 0) return NO_FLASH_ERROR;
    if (boot > count) boot = count;
    uint16_t first = (uint16_t)(count - boot);
    blockAddress = BlockEntryAddress(first);
    blockSize = 0;
    for (uint16_t i = first; i < count; ++i) blockSize += BlockEntrySize(i);
    uint32_t fileOffset = blockAddress - flashBase;

    workBuffer = MemAlloc(blockSize);
    if (workBuffer == 0) {
        SetErrorText("Out of memory\n");
        return ERROR_MEM_ALLOC;
    }
    ExitCode result = CheckRegion(fileOffset);
    uint16_t freed = MemFree(workBuffer);
    workBuffer = 0;
    if (!freed && result == NO_FLASH_ERROR) {
        SetErrorText("Unable to free memory\n");
        result = ERROR_MEM_FREE;
    }
    return result;
}

ExitCode CheckRomFile(void) {
    if (!RomFileOpen()) {
        ErrorLine("Unable to open ROM file.");
        return ERROR_OPEN_IN_FILE;
    }
    if (!CheckRomFileSize()) {
        ErrorLine("ROM file size does not match existing BIOS size.");
        return ERROR_WRONG_ROM_FILE_SIZE;
    }
    ExitCode r = CheckBootBlock();
    if (r == NO_FLASH_ERROR) {
        RomFileClose();
        return NO_FLASH_ERROR;
    }
    PrintError();
    return r;
}
