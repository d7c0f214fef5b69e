// The image's bytes between extended memory and the transfer window. The
// window is the only way to the image, so a move the extended-memory driver
// refuses leaves nothing to write or compare: before the flash is touched it
// ends the run, in the passes it fails the attempt like a refused command.
#ifndef KOVDOS_DRIVER_IMAGE_MOVES_H
#define KOVDOS_DRIVER_IMAGE_MOVES_H

#include <stdint.h>

// The error line of a refused move, and the end of the run.
[[noreturn]] void ImageMoveFailed(void);
// Image bytes at flash address `address` into the window; 1 when moved.
uint16_t ImageToWindow(uint32_t address, uint32_t length);
// The same, or the end of the run.
void ImageToWindowOrExit(uint32_t address, uint32_t length);
// The window's first `length` bytes to image offset `offset`, or the end of the run.
void WindowToImageOrExit(uint32_t offset, uint32_t length);

#endif
