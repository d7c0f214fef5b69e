/*
 * Gives the shared update state its starting values: no image, window or current block, and zero
 * everywhere but the retry limit.
 */
#include "base/update_state.h"

uint32_t romFileSize = 0;
uint16_t imageHandle = 0;
uint32_t imageAddress = 0;
FarPtr window = 0;
uint32_t windowSize = 0;
uint32_t ncbStart = 0;
uint32_t ncbSize = 0;
uint16_t updateAllowed = 0;
uint16_t resetAfterUpdate = 0;
uint16_t powerOffAfterUpdate = 0;
int16_t reprogramCount = 0;
const int16_t retryLimit = 6;

int16_t retryCount = 0;
uint16_t blockIndex = 0;
uint32_t blockAddress = 0;
uint32_t blockSize = 0;
FarPtr workBuffer = 0;
