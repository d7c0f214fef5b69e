// The erase, write and verify passes of the main and boot groups.
#ifndef KOVDOS_DRIVER_UPDATE_PASSES_H
#define KOVDOS_DRIVER_UPDATE_PASSES_H

#include <stdint.h>

#include "driver/block_plan.h"

void EraseMainBlocks(void);
void WriteMainBlocks(void);
void VerifyMainBlocks(void);
void EraseBootBlocks(void);
void WriteBootBlocks(void);
void VerifyBootBlocks(void);

// The passes take only block `index` of the BlockTable (ALL_BLOCKS: every
// block, as at the start).
enum : uint16_t { ALL_BLOCKS = 0xFFFFu };
void LimitPassesToBlock(uint16_t index);

uint16_t IsBootBlock(uint32_t address);
uint16_t IsPartialBlock(uint32_t address);
uint16_t InNcbRegion(uint32_t offset);
// The length the main passes process of a block that they handle in part, or 0
// (not handled in part, or skipped whole).
uint32_t PartialProcessLength(uint32_t address, uint32_t size);

// The version records' KiBs that the write passes left, after the last group:
// written (the retries and final error of the write passes), then verified. A
// verify that fails prints the program-again line for the KiB's block and
// gives the group that holds it; 1 when all are in place.
void WriteHeldChunks(void);
uint16_t VerifyHeldChunks(PassGroup* group);
uint16_t HeldChunksPending(void);
// At a failure's end: the sentinel KiB still held back is written (one
// attempt, nothing reported), so that a run that fails leaves the main
// group's blocks as whole as it wrote them. The records stay held: the flash
// must not claim the versions of a failed update.
void WritePendingSentinel(void);

#endif
