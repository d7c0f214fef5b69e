// Extended memory blocks by handle: through the XMS driver, or cut first-fit
// from the free list and reached through flat real mode.
#include "platform/ext_mem_blocks.h"

#include "platform/a20_gate.h"
#include "platform/ext_mem_discovery.h"
#include "platform/far_pointer.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdlib.h"
#include "platform/little_endian.h"
#include "platform/machine.h"

uint16_t nextHandle = 1;

enum : uint32_t { MAX_BLOCK_KB = 0xFFFFu };

static uint16_t XmsCall(uint8_t function, uint16_t dx, MachineRegs* r) {
    *r = MachineRegs{};
    r->eax = (uint32_t)function << 8;
    r->edx = dx;
    MachineFarCall(xmsEntry, r, 0, 0, MACHINE_BUF_NONE);
    return (uint16_t)r->eax;
}

static ExtNode* FindBlock(uint16_t handle) {
    if (handle == 0) return 0;
    for (ExtNode* node = xmsPresent ? xmsList : usedList; node != 0; node = node->next)
        if (node->handle == handle) return node;
    return 0;
}

static uint16_t XmsRelease(uint16_t handle) {
    MachineRegs r;
    // A block whose lock failed at allocation cannot be unlocked; the free call
    // itself refuses a block that is still locked, so it decides.
    XmsCall(0x0D, handle, &r);
    return XmsCall(0x0A, handle, &r) == 1;
}

uint16_t ExtMemAlloc(uint32_t* address, uint32_t size, uint16_t* handle) {
    *address = 0;
    *handle = 0;
    uint32_t kb = size / 1024u + ((size % 1024u) != 0 ? 1u : 0u);
    if (kb > MAX_BLOCK_KB) return 0;
    if (!extMemReady) ExtMemInit();

    if (xmsPresent) {
        if (!XmsFreeInfo.valid || XmsFreeInfo.totalKb == 0 || XmsFreeInfo.totalKb < kb ||
            !xmsEntryValid)
            return 0;
        MachineRegs r;
        if (XmsCall(0x09, (uint16_t)kb, &r) == 0) return 0;
        uint16_t h = (uint16_t)r.edx;
        // Handle 0 names no block: every move through it would be refused, or
        // taken for one between conventional addresses.
        if (h == 0) return 0;
        uint32_t linear = 0;
        if (XmsCall(0x0C, h, &r) == 1) linear = ((r.edx & 0xFFFFu) << 16) | (r.ebx & 0xFFFFu);
        if (!ListInsertSorted(linear / 1024u, kb, h, &xmsList)) {
            XmsRelease(h);
            return 0;
        }
        *address = linear;
        *handle = h;
        return 1;
    }

    // Without A20 a block in an odd megabyte would land on the one below it,
    // over conventional memory and the interrupt vectors: no block is handed out.
    if (flatDepth > 0 && !A20IsOn()) return 0;
    ExtNode* region = freeList;
    while (region != 0 && region->sizeKb < kb) region = region->next;
    if (region == 0) return 0;
    uint32_t startKb = region->startKb;
    if (!ListInsertSorted(startKb, kb, nextHandle, &usedList)) return 0;
    *address = startKb * 1024u;
    *handle = nextHandle;
    ++nextHandle;
    if (region->sizeKb > kb) {
        region->startKb += kb;
        region->sizeKb -= kb;
    } else {
        ListRemoveAt(startKb, &freeList);
    }
    return 1;
}

uint16_t ExtMemFree(uint16_t handle) {
    ExtNode* node = FindBlock(handle);
    if (node == 0) return 0;
    if (xmsPresent) {
        if (!xmsEntryValid) return 0;
        if (!XmsRelease(handle)) return 0;
        ListUnlinkNode(node, &xmsList);
        kfree(node);
        return 1;
    }
    if (!ListUnlinkNode(node, &usedList)) return 0;
    if (node->sizeKb == 0) {
        kfree(node);
        return 1;
    }
    return ListInsertMergedNode(node->startKb, node->sizeKb, &freeList, node);
}

uint16_t ExtMemMove(uint16_t destHandle, uint32_t destOffset, uint16_t srcHandle,
                    uint32_t srcOffset, uint32_t length) {
    ExtNode* node = FindBlock(destHandle != 0 ? destHandle : srcHandle);
    if (node == 0) return 0;
    if (xmsPresent) {
        if (!xmsEntryValid) return 0;
        // The XMS move structure: length, source handle and offset,
        // destination handle and offset.
        uint8_t move[16];
        StoreLe32(move, length);
        StoreLe16(move + 4, srcHandle);
        StoreLe32(move + 6, srcOffset);
        StoreLe16(move + 10, destHandle);
        StoreLe32(move + 12, destOffset);
        MachineRegs r = {};
        r.eax = 0x0B00;
        MachineFarCall(xmsEntry, &r, move, sizeof move, MACHINE_BUF_DS_SI);
        return (uint16_t)r.eax == 1;
    }
    // The flat path moves between one block and conventional memory only, and
    // only inside the block.
    if (destHandle != 0 && srcHandle != 0) return 0;
    uint32_t blockBytes = node->sizeKb * 1024u;
    uint32_t offset = destHandle != 0 ? destOffset : srcOffset;
    if (offset > blockBytes || length > blockBytes - offset) return 0;
    uint32_t base = node->startKb * 1024u;
    if (destHandle != 0)
        FlatCopyFromConv(base + destOffset, srcOffset, length);
    else
        FlatCopyToConv(destOffset, base + srcOffset, length);
    return 1;
}

void ExtMemReleaseAll(void) {
    if (!xmsPresent) {
        ListDestroy(&freeList);
        ListDestroy(&usedList);
        ListDestroy(&reservedList);
        return;
    }
    ExtNode* node = xmsList;
    while (node != 0) {
        ExtNode* next = node->next;
        ExtMemFree(node->handle);
        node = next;
    }
}
