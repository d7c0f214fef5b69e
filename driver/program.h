// The program sequence and its single way out, plus the state that the
// sequence shares with the update passes and the image checks.
#ifndef KOVDOS_DRIVER_PROGRAM_H
#define KOVDOS_DRIVER_PROGRAM_H

#include <stdint.h>

#include "driver/exit_codes.h"
#include "platform/far_pointer.h"

enum : uint32_t { READ_CHUNK_SIZE = 4096 };

extern uint32_t romFileSize;
extern uint16_t imageHandle;
extern uint32_t imageAddress;  // linear address of the ImageBuffer from ExtMemAlloc
extern FarPtr window;
extern uint32_t windowSize;
extern uint32_t ncbStart;
extern uint32_t ncbSize;
extern uint16_t updateAllowed;
extern int16_t reprogramCount;
extern const int16_t retryLimit;
extern uint16_t resetAfterUpdate;
extern uint16_t powerOffAfterUpdate;
// Set when the reset or power-off ending has closed the flash interface, so
// that the clean-up does not close it a second time.
extern uint16_t flashInterfaceClosed;

// Shared by the image checks, the passes and the save: the current block.
extern int16_t retryCount;
extern uint16_t blockIndex;
extern uint32_t blockAddress;
extern uint32_t blockSize;
extern FarPtr workBuffer;

// Pieces of the update path: the window size (the largest block, at least
// 4096 bytes), the /s header patch of one chunk of the file (1 when it patched)
// and the /k NC-block search of one chunk at its file offset.
uint32_t WindowSizeFor(void);
uint16_t PatchMainHeader(uint8_t* chunk, uint32_t length);
void FindNcBlock(const uint8_t* chunk, uint32_t fileOffset, uint32_t length);

[[noreturn]] void ExitProgram(ExitCode code);
ExitCode CleanupAll(ExitCode code);
uint16_t IsRealMode(void);
void WaitSeconds(uint16_t seconds);
void ClearCmos(void);
void FirmwareFlagsSet(void);
void FirmwareFlagsClear(void);

#endif
