// The update path of /i: the ROM file checked and read into the image in
// extended memory, its version records checked against the flash's, the main
// BIOS checksum, the pass groups, the version records written last, and the
// restart, reset or power-off ending.
#ifndef KOVDOS_DRIVER_UPDATE_PATH_H
#define KOVDOS_DRIVER_UPDATE_PATH_H

#include <stdint.h>

void UpdatePath(void);

// The transfer window's size: the largest block of the BlockTable, at least
// 4096 bytes, since the passes move one whole block through it.
uint32_t WindowSizeFor(void);

#endif
