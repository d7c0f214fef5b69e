#include "driver/image_moves.h"

#include "base/console.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/update_state.h"
#include "driver/image_sums.h"
#include "platform/ext_mem_blocks.h"

void ImageMoveFailed(void) {
    ErrorLine("Unable to move the image in extended memory\n");
    ExitProgram(ERROR_MEM_ALLOC);
}

uint16_t ImageToWindow(uint32_t address, uint32_t length) {
    // Image offset 0 corresponds to flashBase: with a base of 0xFFF00000, address 0xFFF10000 reads
    // from offset 0x10000.
    return ExtMemMove(0, window, imageHandle, address - flashBase, length);
}

BlockMove ImageBlockMove(uint16_t index) {
    uint32_t address = BlockEntryAddress(index);
    uint32_t size = BlockEntrySize(index);
    // Moved again once: a move that went wrong on its way is not the memory.
    for (uint16_t tries = 0; tries < 2; ++tries) {
        if (!ImageToWindow(address, size)) return BLOCK_MOVE_REFUSED;
        if (ImageBlockIntact(index)) return BLOCK_MOVED;
    }
    return BLOCK_NOT_THE_FILE;
}

uint16_t ImageBlockToWindow(uint16_t index, ExitCode failure) {
    BlockMove m = ImageBlockMove(index);
    if (m != BLOCK_NOT_THE_FILE) return m == BLOCK_MOVED;
    ErrorLine("The image in memory no longer matches the file: block 0x%08lX\n",
              (unsigned long)BlockEntryAddress(index));
    ExitProgram(failure);
}

void ImageBlockToWindowOrExit(uint16_t index) {
    if (!ImageBlockToWindow(index, ERROR_MEM_ALLOC)) ImageMoveFailed();
}

void WindowToImageOrExit(uint32_t offset, uint32_t length) {
    if (!ExtMemMove(imageHandle, offset, 0, window, length)) ImageMoveFailed();
}
