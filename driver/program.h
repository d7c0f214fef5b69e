// The program sequence and its single way out.
#ifndef KOVDOS_DRIVER_PROGRAM_H
#define KOVDOS_DRIVER_PROGRAM_H

#include <stdint.h>

#include "base/exit_program.h"

enum : uint32_t { READ_CHUNK_SIZE = 4096 };

// Set when the reset or power-off ending has closed the flash interface, so
// that the clean-up does not close it a second time.
extern uint16_t flashInterfaceClosed;

// Pieces of the update path: the window size (the largest block, at least
// 4096 bytes), the /s header patch of one chunk of the file (1 when it patched)
// and the /k NC-block search of one chunk at its file offset.
uint32_t WindowSizeFor(void);
uint16_t PatchMainHeader(uint8_t* chunk, uint32_t length);
void FindNcBlock(const uint8_t* chunk, uint32_t fileOffset, uint32_t length);

ExitCode CleanupAll(ExitCode code);
uint16_t IsRealMode(void);
void WaitSeconds(uint16_t seconds);
void ClearCmos(void);
void FirmwareFlagsSet(void);
void FirmwareFlagsClear(void);

#endif
