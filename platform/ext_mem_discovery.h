// Extended memory discovery: the XMS path or the flat path, and the block lists.
#ifndef KOVDOS_PLATFORM_EXT_MEM_DISCOVERY_H
#define KOVDOS_PLATFORM_EXT_MEM_DISCOVERY_H

#include <stdint.h>

struct ExtNode {
    uint32_t startKb;
    uint32_t sizeKb;
    uint32_t endKb;
    uint16_t handle;
    ExtNode* next;
};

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

void ExtMemInit(void);
uint16_t ListInsertSorted(uint32_t startKb, uint32_t sizeKb, uint16_t handle, ExtNode** list);
uint16_t ListRemoveAt(uint32_t startKb, ExtNode** list);
uint16_t ListInsertMerged(uint32_t startKb, uint32_t sizeKb, ExtNode** list);
void ListDestroy(ExtNode** list);

#endif
