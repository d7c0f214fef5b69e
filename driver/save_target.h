// The /o save file checked against the /i ROM file before anything is written.
#ifndef KOVDOS_DRIVER_SAVE_TARGET_H
#define KOVDOS_DRIVER_SAVE_TARGET_H

#include <stdint.h>

// 1 when the two names lead to the same file as DOS resolves names (drive,
// folder, case, "." and "..", 8.3 cut of every component); 0 when they do not
// or DOS cannot resolve either.
uint16_t SameDosFile(const char* a, const char* b);

// With both /o and /i: a save file that is the ROM file would be overwritten
// with the flash's old contents, which the update would then program back,
// the new image lost. That command line is refused with an error line and
// ERROR_COMMAND_LINE.
void RefuseSaveOverRomFile(void);

#endif
