// The state of an update that the sequence, the image checks and the passes
// share: the image in extended memory and the transfer window, the NC-block
// region, what the version records decided, the repetition counters, and the
// flash block now being worked on.
#ifndef KOVDOS_BASE_UPDATE_STATE_H
#define KOVDOS_BASE_UPDATE_STATE_H

#include <stdint.h>

#include "platform/far_pointer.h"

extern uint32_t romFileSize;
extern uint16_t imageHandle;
extern uint32_t imageAddress;  // linear address of the ImageBuffer from ExtMemAlloc
extern FarPtr window;
extern uint32_t windowSize;
extern uint32_t ncbStart;
extern uint32_t ncbSize;
extern uint16_t updateAllowed;
extern uint16_t resetAfterUpdate;
extern uint16_t powerOffAfterUpdate;
extern int16_t reprogramCount;
// Bound of the pass-group repetition and of the retries of one block.
extern const int16_t retryLimit;

// The current block: the passes, the save and the image checks work on one
// flash block at a time, in a buffer of its own.
extern int16_t retryCount;
extern uint16_t blockIndex;
extern uint32_t blockAddress;
extern uint32_t blockSize;
extern FarPtr workBuffer;

#endif
