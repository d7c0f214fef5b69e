// Lists of extended-memory regions in KiB, sorted by their start: the free,
// reserved and used regions of the flat path and the XMS path's blocks.
// 1 = done, 0 = no node could be had (or none matched).
#ifndef KOVDOS_PLATFORM_EXT_MEM_LISTS_H
#define KOVDOS_PLATFORM_EXT_MEM_LISTS_H

#include <stdint.h>

struct ExtNode {
    uint32_t startKb;
    uint32_t sizeKb;
    uint32_t endKb;
    uint16_t handle;
    ExtNode* next;
};

uint16_t ListInsertSorted(uint32_t startKb, uint32_t sizeKb, uint16_t handle, ExtNode** list);
uint16_t ListRemoveAt(uint32_t startKb, ExtNode** list);
// Inserts the region, merged with a neighbour that it touches (at most one).
uint16_t ListInsertMerged(uint32_t startKb, uint32_t sizeKb, ExtNode** list);
void ListDestroy(ExtNode** list);
// Unlinks exactly `node` (not freed); 0 when it is not in the list.
uint16_t ListUnlinkNode(ExtNode* node, ExtNode** list);
// ListInsertMerged that uses `spare` (or frees it on a merge) instead of
// allocating, so that giving a block back cannot fail for want of a node.
uint16_t ListInsertMergedNode(uint32_t startKb, uint32_t sizeKb, ExtNode** list, ExtNode* spare);

#endif
