// The consistency of the firmware's block table. The passes erase, write and
// verify block by block in 1 KiB chunks, and the save writes each block at its
// offset in the file: a block that is not a whole number of KiB would be
// erased but not wholly written, a gap would keep old bytes, an overlap would
// let one block's erase undo another's write (a boot block's among them).
#include "flash/layout_check.h"

#include "base/flash_layout.h"
#include "flash/service_commands.h"
#include "platform/platform_layer.h"

uint32_t FlashLayoutScratchSize(void) {
    uint32_t kib = flashSize / FLASH_CHUNK_SIZE;
    return (kib + 7u) / 8u;
}

uint16_t FlashLayoutCovers(FarPtr scratch) {
    uint16_t count = BlockCount();
    if (count == 0 || BootBlockCount() > count) return 0;

    // Each block whole KiB inside the part, and the sizes adding up to the
    // part; then no KiB may be covered twice for the blocks to tile it.
    uint32_t total = 0;
    for (uint16_t i = 0; i < count; i++) {
        uint32_t offset = BlockEntryAddress(i) - flashBase;
        uint32_t size = BlockEntrySize(i);
        if (size == 0 || size % FLASH_CHUNK_SIZE != 0 || offset % FLASH_CHUNK_SIZE != 0) return 0;
        if (BlockEntryAddress(i) < flashBase || offset > flashSize || size > flashSize - offset) return 0;
        if (size > flashSize - total) return 0;
        total += size;
    }
    if (total != flashSize) return 0;

    for (uint16_t i = 0; i < count; i++) {
        uint32_t first = (BlockEntryAddress(i) - flashBase) / FLASH_CHUNK_SIZE;
        uint32_t end = first + BlockEntrySize(i) / FLASH_CHUNK_SIZE;
        for (uint32_t k = first; k < end;) {
            // Whole bytes of the map at a time where the block spans them.
            uint8_t bits = FarRead8(scratch, k / 8u);
            uint8_t mark;
            uint32_t step;
            if (k % 8u == 0 && end - k >= 8u) {
                mark = 0xFF;
                step = 8;
            } else {
                mark = (uint8_t)(1u << (k % 8u));
                step = 1;
            }
            if (bits & mark) return 0;
            FarWrite8(scratch, k / 8u, (uint8_t)(bits | mark));
            k += step;
        }
    }
    return 1;
}
