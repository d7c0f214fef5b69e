/*
 * Moves image bytes between the extended memory block and the window, ending the run on a refused
 * move where the caller cannot go on.
 */
#include "driver/image_moves.h"

#include "base/console.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/update_state.h"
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

void ImageToWindowOrExit(uint32_t address, uint32_t length) {
    if (!ImageToWindow(address, length)) ImageMoveFailed();
}

void WindowToImageOrExit(uint32_t offset, uint32_t length) {
    if (!ExtMemMove(imageHandle, offset, 0, window, length)) ImageMoveFailed();
}
