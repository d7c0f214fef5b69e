// The sorted lists of extended-memory regions, in KiB: nodes from the near
// heap, kept in ascending order of their start.
#include "platform/ext_mem_lists.h"

#include "platform/libc/kstdlib.h"

// Keeps regions in singly linked chains ordered by start, with endKb equal to startKb + sizeKb.
// Plain insertion gives each region its own node and handle, while merged insertion may instead
// grow a touching neighbour. Removal by start frees the node; unlinking leaves it with the caller,
// who can later pass it as the spare of a merged insertion.
uint16_t ListInsertSorted(uint32_t startKb, uint32_t sizeKb, uint16_t handle, ExtNode** list) {
    ExtNode* node = (ExtNode*)kmalloc(sizeof(ExtNode));
    if (node == 0) return 0;
    node->startKb = startKb;
    node->sizeKb = sizeKb;
    node->endKb = startKb + sizeKb;
    node->handle = handle;
    node->next = 0;
    // Holding the address of the pointer to change makes insertion at the head no special case; a
    // duplicate start goes before the existing one.
    ExtNode** link = list;
    while (*link != 0 && (*link)->startKb < startKb) link = &(*link)->next;
    node->next = *link;
    *link = node;
    return 1;
}

uint16_t ListRemoveAt(uint32_t startKb, ExtNode** list) {
    for (ExtNode** link = list; *link != 0; link = &(*link)->next) {
        if ((*link)->startKb == startKb) {
            ExtNode* node = *link;
            *link = node->next;
            kfree(node);
            return 1;
        }
    }
    return 0;
}

uint16_t ListUnlinkNode(ExtNode* node, ExtNode** list) {
    for (ExtNode** link = list; *link != 0; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->next = 0;
            return 1;
        }
    }
    return 0;
}

uint16_t ListInsertMergedNode(uint32_t startKb, uint32_t sizeKb, ExtNode** list, ExtNode* spare) {
    uint32_t endKb = startKb + sizeKb;
    ExtNode* prev = 0;
    ExtNode* next = *list;
    while (next != 0 && next->startKb < startKb) {
        prev = next;
        next = next->next;
    }
    // With a node 1024..2048, adding 512 at 2048 gives size 1536 and end 2560; a following node at
    // 2560 stays separate.
    if (prev != 0 && prev->endKb == startKb) {
        prev->sizeKb += sizeKb;
        prev->endKb += sizeKb;
        if (spare != 0) kfree(spare);
        return 1;
    }
    // Growing downwards leaves endKb as it was, and the order holds because prev starts lower.
    if (next != 0 && next->startKb == endKb) {
        next->startKb = startKb;
        next->sizeKb += sizeKb;
        if (spare != 0) kfree(spare);
        return 1;
    }
    ExtNode* node = spare != 0 ? spare : (ExtNode*)kmalloc(sizeof(ExtNode));
    if (node == 0) return 0;
    node->startKb = startKb;
    node->sizeKb = sizeKb;
    node->endKb = endKb;
    node->handle = 0;
    node->next = next;
    if (prev != 0)
        prev->next = node;
    else
        *list = node;
    return 1;
}

uint16_t ListInsertMerged(uint32_t startKb, uint32_t sizeKb, ExtNode** list) {
    return ListInsertMergedNode(startKb, sizeKb, list, 0);
}

void ListDestroy(ExtNode** list) {
    ExtNode* node = *list;
    while (node != 0) {
        // The link must be read before kfree gives up the node.
        ExtNode* next = node->next;
        kfree(node);
        node = next;
    }
    *list = 0;
}
