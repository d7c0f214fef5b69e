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
extern uint16_t probeEnteredFlat;

void ExtMemInit(void);
uint16_t ListInsertSorted(uint32_t startKb, uint32_t sizeKb, uint16_t handle, ExtNode** list);
uint16_t ListRemoveAt(uint32_t startKb, ExtNode** list);
uint16_t ListInsertMerged(uint32_t startKb, uint32_t sizeKb, ExtNode** list);
void ListDestroy(ExtNode** list);
// Unlinks exactly `node` (not freed); 0 when it is not in the list.
uint16_t ListUnlinkNode(ExtNode* node, ExtNode** list);
// ListInsertMerged that uses `spare` (or frees it on a merge) instead of
// allocating, so that giving a block back cannot fail for want of a node.
uint16_t ListInsertMergedNode(uint32_t startKb, uint32_t sizeKb, ExtNode** list, ExtNode* spare);

// Steps of discovery on the flat path.
uint32_t FindExtMemTop(void);
uint32_t ProbeMemoryTop(uint32_t top);
void BuildFreeList(uint32_t topBytes);

#endif
