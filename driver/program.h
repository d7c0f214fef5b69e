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

// Shared by the image checks, the passes and the save: the current block.
extern int16_t retryCount;
extern uint16_t blockIndex;
extern uint32_t blockAddress;
extern uint32_t blockSize;
extern FarPtr workBuffer;

[[noreturn]] void ExitProgram(ExitCode code);
ExitCode CleanupAll(ExitCode code);
uint16_t IsRealMode(void);
void WaitSeconds(uint16_t seconds);
void ClearCmos(void);
void FirmwareFlagsSet(void);
void FirmwareFlagsClear(void);

#endif
