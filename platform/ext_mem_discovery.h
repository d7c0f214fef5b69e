// Extended memory discovery: the XMS path or the flat path, and the lists of
// free, reserved and used regions that the flat path keeps.
#ifndef KOVDOS_PLATFORM_EXT_MEM_DISCOVERY_H
#define KOVDOS_PLATFORM_EXT_MEM_DISCOVERY_H

#include <stdint.h>

#include "platform/ext_mem_lists.h"

struct XmsFreeInfoRecord {
    uint16_t largestKb;
    uint16_t totalKb;
    uint8_t valid;
};

extern ExtNode* freeList;
extern ExtNode* reservedList;
extern ExtNode* usedList;
extern ExtNode* xmsList;
extern uint16_t extMemReady;
extern uint16_t emsFound;
extern uint16_t xmsPresent;
extern uint32_t xmsEntry;
extern uint16_t xmsEntryValid;
extern XmsFreeInfoRecord XmsFreeInfo;
extern uint16_t probeEnteredFlat;

void ExtMemInit(void);

// Steps of discovery on the flat path.
uint32_t FindExtMemTop(void);
uint32_t ProbeMemoryTop(uint32_t top);
void BuildFreeList(uint32_t topBytes);

#endif
