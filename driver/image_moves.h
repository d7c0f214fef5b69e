// The image's bytes between extended memory and the transfer window. The
// window is the only way to the image, so a move the extended-memory driver
// refuses leaves nothing to write or compare: before the flash is touched it
// ends the run, in the passes it fails the attempt like a refused command.
#ifndef KOVDOS_DRIVER_IMAGE_MOVES_H
#define KOVDOS_DRIVER_IMAGE_MOVES_H

#include <stdint.h>

#include "base/exit_codes.h"

// The error line of a refused move, and the end of the run.
[[noreturn]] void ImageMoveFailed(void);
// Image bytes at flash address `address` into the window; 1 when moved.
uint16_t ImageToWindow(uint32_t address, uint32_t length);
enum BlockMove : uint8_t { BLOCK_MOVE_REFUSED, BLOCK_MOVED, BLOCK_NOT_THE_FILE };
// Block `index` of the BlockTable into the window, checked against the sum the
// file's read took (moved again once when it does not match).
BlockMove ImageBlockMove(uint16_t index);
// Block `index` of the BlockTable into the window, checked against the sum
// the file's read took: a block that does not match is moved again, and one
// that still does not ends the run with the line that says so and `failure`.
// 0 when the driver refused the move.
uint16_t ImageBlockToWindow(uint16_t index, ExitCode failure);
// The same before the flash is touched: a refused move ends the run too.
void ImageBlockToWindowOrExit(uint16_t index);
// The window's first `length` bytes to image offset `offset`, or the end of the run.
void WindowToImageOrExit(uint32_t offset, uint32_t length);

#endif
