// The image's block sums, in a buffer of conventional memory. A block's sum
// adds the 32-bit sum of each of its KiBs rotated by the KiB's place in the
// block, so that KiBs that change places, or changes that cancel in a plain
// sum from one KiB to another, show too.
#include "driver/image_sums.h"

#include "base/console.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/update_state.h"
#include "flash/service_commands.h"
#include "platform/platform_layer.h"

namespace {

FarPtr sums = 0;
// The block that the last chunk ended in: chunks come in file order.
uint16_t cursor = 0;

// The entry that holds image offset `offset`, or BlockCount() when none does.
uint16_t BlockAt(uint32_t offset) {
    uint16_t count = BlockCount();
    uint32_t address = flashBase + offset;
    for (uint16_t n = 0; n < count; ++n) {
        uint16_t i = (uint16_t)((cursor + n) % count);
        if (address - BlockEntryAddress(i) < BlockEntrySize(i)) return cursor = i;
    }
    return count;
}

uint32_t RotateLeft(uint32_t v, uint32_t by) {
    by &= 31u;
    return by == 0 ? v : (v << by) | (v >> (32u - by));
}

// The sum's share of the window's bytes [from, from + length), which stand at
// offset `inBlock` of their block (both whole KiBs).
uint32_t Share(uint32_t from, uint32_t inBlock, uint32_t length) {
    uint32_t sum = 0;
    for (uint32_t k = 0; k < length; k += FLASH_CHUNK_SIZE) {
        uint32_t n = length - k < FLASH_CHUNK_SIZE ? length - k : FLASH_CHUNK_SIZE;
        sum += RotateLeft(FarSum32(window, from + k, n), (inBlock + k) / FLASH_CHUNK_SIZE);
    }
    return sum;
}

}  // namespace

void ImageSumsBegin(void) {
    uint16_t count = BlockCount();
    cursor = 0;
    sums = MemAlloc((uint32_t)count * 4u + 4u);
    if (sums == 0) {
        ErrorLine("Out of memory\n");
        ExitProgram(ERROR_MEM_ALLOC);
    }
    for (uint16_t i = 0; i < count; ++i) FarWrite32(sums, (uint32_t)i * 4u, 0);
}

void ImageSumsAddChunk(uint32_t offset, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        uint16_t i = BlockAt(offset + done);
        if (i == BlockCount()) return;
        // The part of the chunk that lies in block i.
        uint32_t inBlock = flashBase + offset + done - BlockEntryAddress(i);
        uint32_t left = BlockEntrySize(i) - inBlock;
        uint32_t n = length - done < left ? length - done : left;
        FarWrite32(sums, (uint32_t)i * 4u, FarRead32(sums, (uint32_t)i * 4u) + Share(done, inBlock, n));
        done += n;
    }
}

uint16_t ImageBlockIntact(uint16_t index) {
    if (sums == 0 || index >= BlockCount()) return 1;
    return Share(0, 0, BlockEntrySize(index)) == FarRead32(sums, (uint32_t)index * 4u);
}

void ImageSumsEnd(void) {
    if (sums != 0) MemFree(sums);
    sums = 0;
}
