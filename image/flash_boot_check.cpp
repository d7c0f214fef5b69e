// The flash's boot-block region summed as its blocks are read: the region is
// the last bootBlockCount entries of the BlockTable taken as one range, as for
// the file.
#include "image/flash_boot_check.h"

#include "base/flash_layout.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"
#include "platform/platform_layer.h"

namespace {

enum : uint32_t { HEADER_LENGTH_OFFSET = 12, HEADER_SIZE = 16 };

uint32_t regionStart = 0;
uint32_t regionSize = 0;
uint32_t regionDone = 0;  // bytes of the region seen so far, in order
uint32_t sumFrom = 0;     // region offset where the sum starts (after a header)
uint32_t sum = 0;
uint32_t partial = 0;     // bytes of a dword not yet complete, low byte first
uint16_t partialBytes = 0;
uint16_t headerBad = 0;
uint16_t outOfOrder = 0;

void AddByte(uint8_t b) {
    partial |= (uint32_t)b << (8 * partialBytes);
    if (++partialBytes == 4) {
        sum += partial;
        partial = 0;
        partialBytes = 0;
    }
}

// Bytes [from, from + n) of `bytes`, which stand at region offset `offset`,
// into the running sum: those before sumFrom are left out.
void AddBytes(FarPtr bytes, uint32_t from, uint32_t offset, uint32_t n) {
    if (offset < sumFrom) {
        uint32_t skip = sumFrom - offset < n ? sumFrom - offset : n;
        from += skip;
        offset += skip;
        n -= skip;
    }
    while (n > 0 && partialBytes != 0) {
        AddByte(FarRead8(bytes, from++));
        --n;
    }
    uint32_t whole = n & ~3u;
    sum += FarSum32(bytes, from, whole);
    for (uint32_t k = whole; k < n; ++k) AddByte(FarRead8(bytes, from + k));
}

}  // namespace

void FlashBootCheckBegin(void) {
    regionStart = regionSize = regionDone = sumFrom = sum = partial = 0;
    partialBytes = headerBad = outOfOrder = 0;
    uint16_t count = BlockCount();
    uint16_t boot = BootBlockCount();
    if (boot == 0) return;
    if (boot > count) boot = count;
    regionStart = BlockEntryAddress((uint16_t)(count - boot));
    for (uint16_t i = (uint16_t)(count - boot); i < count; ++i) regionSize += BlockEntrySize(i);
}

void FlashBootCheckBlock(uint32_t address, uint32_t size, FarPtr bytes) {
    if (regionSize == 0 || outOfOrder) return;
    uint32_t regionEnd = regionStart + regionSize;
    uint32_t from = address > regionStart ? address : regionStart;
    uint32_t to = address + size < regionEnd ? address + size : regionEnd;
    if (from >= to) return;
    if (from - regionStart != regionDone) {
        outOfOrder = 1;
        return;
    }
    if (from == regionStart && to - from >= HEADER_SIZE) {
        uint8_t header[HEADER_SIZE];
        FarCopyToNear(header, bytes, from - address, HEADER_SIZE);
        if (kmemcmp(header, "ZULEBBLK", 8) == 0) {
            sumFrom = LoadLe32(header + HEADER_LENGTH_OFFSET);
            if (sumFrom > regionSize) headerBad = 1;
        }
    }
    AddBytes(bytes, from - address, from - regionStart, to - from);
    regionDone = to - regionStart;
}

uint16_t FlashBootBlockDamaged(void) {
    if (regionSize == 0 || outOfOrder || regionDone != regionSize) return 0;
    return (headerBad || sum != 0) ? 1 : 0;
}
