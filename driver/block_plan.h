// What the read of the flash learned for the passes: which blocks already hold
// the image's bytes (left unerased and unwritten), and which KiBs of the image
// hold its version records (written last, after every other write, so that an
// update cut short never leaves the flash claiming the new versions).
#ifndef KOVDOS_DRIVER_BLOCK_PLAN_H
#define KOVDOS_DRIVER_BLOCK_PLAN_H

#include <stdint.h>

#include "platform/far_pointer.h"

enum { HELD_CHUNKS_MAX = 16 };
enum PassGroup : uint8_t { GROUP_MAIN = 0, GROUP_BOOT = 1 };

// A KiB of the image held back from its block's write pass.
struct HeldChunk {
    uint32_t address;     // flash address of the KiB
    uint16_t blockIndex;  // BlockTable entry that holds it
    uint8_t pending;      // its block's write pass left it for the end
    uint8_t group;        // the group whose write pass left it
    uint8_t sentinel;     // held for a cut to show, not for a record
};

extern HeldChunk heldChunks[HELD_CHUNKS_MAX];
extern uint16_t heldChunkCount;

void PlanReset(void);
// Block `index` of the BlockTable as the read found it in the flash
// (`flashBytes`, `size` bytes), set against the image's bytes for it, which
// this brings into the window. `partialLength` is the length the main passes
// process when they handle the block in part (0: they never do).
void PlanNoteBlock(uint16_t index, uint32_t address, uint32_t size, FarPtr flashBytes,
                   uint32_t partialLength);
// Block `index` of the flash holds version records of the kinds `kinds`
// (RECORD_BLOCK_INFO, RECORD_BOOT_INFO), as the read found them.
void PlanNoteFlashRecords(uint16_t index, uint16_t kinds);
// After the last block: a block that already holds the image and with it a
// record of a kind whose last copy in the flash (the one that counts) lies in
// a block to be programmed is programmed too. Left alone, its copy would count
// once that block is erased, and claim the image's versions over blocks that
// are not written yet.
void PlanRecordCopies(void);
// 1 when the first `length` bytes of block `index` already equal the image:
// the read found them so, or this run wrote them and no verify has found them
// different since. Such a block is neither erased nor written.
uint16_t PlanBlockUnchanged(uint16_t index, uint32_t length);
// The write pass wrote the block: a new run of its group (after another
// block's mismatch) leaves it alone.
void PlanBlockWritten(uint16_t index);
// A verify found the block different: it is programmed from now on.
void PlanBlockChanged(uint16_t index);
// 1 when block `index`, processed over its first `length` bytes, is
// programmed whatever the block-information rule says: it is unfinished (it
// holds what an update cut off left, no board data), it holds the image while
// an update before was cut off (it may be the block whose last write the cut
// tore), it holds modules of a damaged main BIOS and differs, or it differs
// and holds a KiB of the image's version records (the flash's records may be
// the image's own, left by an update cut off before the block was complete).
uint16_t PlanProgramsWhateverVersions(uint16_t index, uint32_t length);
// The image's main-BIOS check summed image bytes [offset, offset + length):
// the blocks that hold them carry the checked modules.
void PlanNoteCheckedBytes(uint32_t offset, uint32_t length);
// The flash's main BIOS failed the check: the blocks of the checked modules
// that differ from the image are programmed whatever the versions say.
void PlanMainBiosDamaged(void);
// The main group's first write holds back its first KiB (at `address`, in
// block `index`) to the end of the update, once a run: see block_plan.cpp.
void PlanHoldSentinel(uint32_t address, uint16_t index);
// 1 when the KiB at `address` is held and its block's write pass left it.
uint16_t PlanChunkPending(uint32_t address);
// Marks the held KiBs of [address, address + length) pending for `group`.
void PlanHoldChunks(uint32_t address, uint32_t length, PassGroup group);
// The bytes of the image's records in held KiB `address`, whose image bytes
// `bytes` holds, set to erased (FFh): a /k update writes them so, and the
// flash keeps claiming the versions of the BIOS that it still holds outside
// the NC-block region.
void PlanLeaveRecordsOut(uint32_t address, FarPtr bytes);

#endif
