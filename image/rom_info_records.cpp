// The record searches: over a flash block in conventional memory by the
// two-marker scan, over the file's tail by the stream's one-marker scan.
#include "image/rom_info_records.h"

#include "base/update_state.h"
#include "image/marker_search.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"
#include "platform/platform_layer.h"

uint8_t romBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
uint8_t fileBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
uint16_t fileInfoCount = 0;
uint16_t requiredUtilityVersion = 0;
uint16_t blockInfoCount = 0;
uint16_t fileBlockVersion[BLOCK_INFO_ENTRIES];
uint32_t fileBlockStart[BLOCK_INFO_ENTRIES];
uint32_t fileBlockSize[BLOCK_INFO_ENTRIES];

namespace {

enum : uint32_t {
    ENTRIES_SIZE = BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE,
    // "$BOOTSI$" and its five version bytes, before the name.
    BOOT_FIXED_SIZE = RECORD_MARKER_LENGTH + 5,
    FILE_TAIL = 65535
};

// Reads up to `max` name bytes, ending after a 0 byte; returns the bytes read.
uint32_t ReadNameFar(FarPtr block, uint32_t at, uint32_t size, uint32_t max, char* name) {
    uint32_t count = 0;
    while (count < max && at + count < size) {
        uint8_t c = FarRead8(block, at + count);
        ++count;
        if (c == 0) break;
        name[count - 1] = (char)c;
    }
    return count;
}

// Positions the stream at the start of its last 65,535 bytes (or at its start
// when it is shorter).
void SeekTail(KFile* f) {
    kfseek(f, 0, KSEEK_END);
    int32_t length = kftell(f);
    kfseek(f, length > (int32_t)FILE_TAIL ? length - (int32_t)FILE_TAIL : 0, KSEEK_SET);
}

}  // namespace

uint16_t RomBlockVersion(uint16_t index) {
    if (index >= BLOCK_INFO_ENTRIES) return 0;
    return LoadLe16(romBlockInfo + index * BLOCK_INFO_ENTRY_SIZE);
}

uint16_t SearchFlashBlock(FarPtr block, uint32_t size, FlashRecords* flash) {
    uint16_t taken = 0;
    MarkerPairScan scan;
    MarkerPairStart(&scan, blockMarker, bootMarker);
    uint32_t s;
    uint16_t which;
    while ((which = MarkerPairNext(&scan, block, size, &s)) != MARKER_NONE) {
        if (which == 0) {
            if (size - s >= BLOCK_RECORD_SIZE) {
                flash->romVersion = FarRead8(block, s + 8);
                flash->romVersionStr = FarRead8(block, s + 9);
                FarCopyToNear(romBlockInfo, block, s + 10, ENTRIES_SIZE);
                taken |= RECORD_BLOCK_INFO;
            }
            continue;
        }
        if (size - s < BOOT_FIXED_SIZE) continue;
        BootInfo* boot = &flash->boot;
        boot->found = 1;
        taken |= RECORD_BOOT_INFO;
        boot->bootBlockVersion = FarRead8(block, s + 9);
        boot->comvVersion = FarRead8(block, s + 10);
        boot->majorVersion = FarRead8(block, s + 11);
        boot->minorVersion = FarRead8(block, s + 12);
        kmemset(boot->name, 0, sizeof boot->name);
        scan.resume[1] = s + BOOT_FIXED_SIZE + ReadNameFar(block, s + BOOT_FIXED_SIZE, size, FLASH_NAME_MAX, boot->name);
    }
    return taken;
}

// A record cut short by the end of the file yields nothing (the stream is then
// at its end, which also ends the search).
void ReadFileBlockRecords(KFile* f, uint16_t romVersion) {
    SeekTail(f);
    while (StreamNextMarker(f, blockMarker)) {
        int count = kfgetc(f);
        int required = kfgetc(f);
        uint8_t entries[ENTRIES_SIZE];
        if (count == KEOF || required == KEOF) return;
        if (kfread(entries, 1, ENTRIES_SIZE, f) != ENTRIES_SIZE) return;
        fileInfoCount = (uint16_t)count;
        requiredUtilityVersion = (uint16_t)required;
        kmemcpy(fileBlockInfo, entries, ENTRIES_SIZE);
        blockInfoCount = fileInfoCount;
        if (romVersion < blockInfoCount) blockInfoCount = romVersion;
        // The tables hold ten entries.
        if (blockInfoCount > BLOCK_INFO_ENTRIES) blockInfoCount = BLOCK_INFO_ENTRIES;
        for (uint16_t i = 0; i < blockInfoCount; ++i) {
            const uint8_t* e = fileBlockInfo + i * BLOCK_INFO_ENTRY_SIZE;
            fileBlockVersion[i] = LoadLe16(e);
            fileBlockStart[i] = LoadLe32(e + 2);
            fileBlockSize[i] = LoadLe32(e + 6);
            if (fileBlockVersion[i] & 0x02) resetAfterUpdate = 1;
            if (fileBlockVersion[i] & 0x04) powerOffAfterUpdate = 1;
        }
    }
}

void ReadFileBootRecords(KFile* f, BootInfo* boot) {
    SeekTail(f);
    while (StreamNextMarker(f, bootMarker)) {
        int v[5];
        for (int i = 0; i < 5; ++i) v[i] = kfgetc(f);
        if (v[4] == KEOF) return;
        boot->found = 1;
        boot->bootBlockVersion = (uint16_t)v[1];
        boot->comvVersion = (uint16_t)v[2];
        boot->majorVersion = (uint16_t)v[3];
        boot->minorVersion = (uint16_t)v[4];
        kmemset(boot->name, 0, sizeof boot->name);
        for (uint32_t n = 0; n < FILE_NAME_MAX; ++n) {
            int c = kfgetc(f);
            if (c == KEOF || c == 0) break;
            boot->name[n] = (char)c;
        }
    }
}
