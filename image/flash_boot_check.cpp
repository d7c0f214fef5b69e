// The flash's boot-block region summed as its blocks are read: the region is
// the last bootBlockCount entries of the BlockTable taken as one range, as for
// the file.
#include "image/flash_boot_check.h"

#include "flash/service_discovery.h"
#include "platform/libc/kstring.h"
#include "platform/platform_layer.h"

namespace {

enum : uint32_t { PIECE = 256, HEADER_LENGTH_OFFSET = 12, HEADER_SIZE = 16 };

uint32_t regionStart = 0;
uint32_t regionSize = 0;
uint32_t regionDone = 0;  // bytes of the region seen so far, in order
uint32_t sumFrom = 0;     // region offset where the sum starts (after a header)
uint32_t sum = 0;
uint32_t partial = 0;     // bytes of a dword not yet complete, low byte first
uint16_t partialBytes = 0;
uint16_t headerBad = 0;
uint16_t outOfOrder = 0;
uint8_t piece[PIECE];

uint32_t Le32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

// Region bytes [offset, offset + n), in a near piece, into the running sum.
void AddBytes(const uint8_t* p, uint32_t offset, uint32_t n) {
    uint32_t k = 0;
    if (offset < sumFrom) k = sumFrom - offset < n ? sumFrom - offset : n;
    while (k < n && partialBytes != 0) {
        partial |= (uint32_t)p[k++] << (8 * partialBytes);
        if (++partialBytes == 4) {
            sum += partial;
            partial = 0;
            partialBytes = 0;
        }
    }
    for (; k + 4 <= n; k += 4) sum += Le32(p + k);
    for (; k < n; ++k) partial |= (uint32_t)p[k] << (8 * partialBytes++);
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
    for (uint32_t at = from; at < to; at += PIECE) {
        uint32_t n = to - at < PIECE ? to - at : PIECE;
        FarCopyToNear(piece, bytes, at - address, n);
        uint32_t offset = at - regionStart;
        if (offset == 0 && n >= HEADER_SIZE && kmemcmp(piece, "ZULEBBLK", 8) == 0) {
            sumFrom = Le32(piece + HEADER_LENGTH_OFFSET);
            if (sumFrom > regionSize) headerBad = 1;
        }
        AddBytes(piece, offset, n);
    }
    regionDone = to - regionStart;
}

uint16_t FlashBootBlockDamaged(void) {
    if (regionSize == 0 || outOfOrder || regionDone != regionSize) return 0;
    return (headerBad || sum != 0) ? 1 : 0;
}
