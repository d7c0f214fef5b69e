// The erase, write and verify passes over the firmware's BlockTable: the main
// group for the ordinary blocks, the boot group for the boot blocks.
#include "driver/update_passes.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/update_state.h"
#include "driver/block_plan.h"
#include "driver/image_moves.h"
#include "flash/service_commands.h"
#include "image/rom_info_records.h"
#include "platform/libc/kstdio.h"

namespace {

enum : uint32_t { ONE_MIB = 0x00100000u, PARTIAL_SPAN = 0x10000u };

enum PassKind { PASS_ERASE, PASS_WRITE, PASS_VERIFY };

// The one block the passes take, or ALL_BLOCKS.
uint16_t onlyBlock = ALL_BLOCKS;

// The block-information rule: 1 when the block at `address` is processed.
uint16_t BlockInfoAllows(uint32_t address) {
    uint16_t process = 1;
    uint16_t count = blockInfoCount;
    if (count > BLOCK_INFO_ENTRIES) count = BLOCK_INFO_ENTRIES;
    for (uint16_t r = 0; r < count; r++) {
        uint32_t end = fileBlockStart[r] + fileBlockSize[r];
        if (!(fileBlockStart[r] <= address && address < end)) continue;
        if (optRomIdCheck)
            process = 0;
        else
            process = (fileBlockVersion[r] & 0x01) ? 1 : 0;
        if ((uint8_t)(RomBlockVersion(r) >> 8) < (uint8_t)(fileBlockVersion[r] >> 8)) process = 1;
    }
    return process;
}

// Whether the window holds the image bytes of the current block: the write
// and verify passes refill it for every attempt.
uint16_t windowFilled = 0;

uint16_t Transfer(PassKind kind, uint32_t address, uint32_t length, FarPtr data, ProgressFn progress) {
    if (kind == PASS_WRITE) return FlashWriteBlock(address, length, data, progress);
    return FlashVerifyBlock(address, length, data, progress);
}

// A write or verify of the block in the window that leaves its pending KiBs
// (the version records) for the end of the update; the progress line still
// shows every KiB, so the console reads as for a whole block.
uint16_t TransferKeepingHeld(PassKind kind, uint32_t address, uint32_t length, ProgressFn progress) {
    uint32_t chunks = length / FLASH_CHUNK_SIZE;
    uint32_t runStart = 0;
    for (uint32_t i = 0; i <= chunks; i++) {
        uint16_t held = i < chunks && PlanChunkPending(address + i * FLASH_CHUNK_SIZE);
        if (i < chunks && !held) continue;
        uint32_t offset = runStart * FLASH_CHUNK_SIZE;
        if (i > runStart &&
            !Transfer(kind, address + offset, (i - runStart) * FLASH_CHUNK_SIZE, FarAdd(window, offset), progress))
            return 0;
        if (held && progress) progress(address + i * FLASH_CHUNK_SIZE, flashSize);
        runStart = i + 1;
    }
    return 1;
}

// What the erase or write pass would have shown for the block, without a
// command: the block already holds the image's bytes.
void ShowUnchanged(PassKind kind, uint32_t address, uint32_t length, ProgressFn progress) {
    if (kind == PASS_ERASE) {
        progress(address, flashSize);
        return;
    }
    for (uint32_t offset = 0; offset + FLASH_CHUNK_SIZE <= length; offset += FLASH_CHUNK_SIZE)
        progress(address + offset, flashSize);
}

// 1 when a KiB held for the end lies in a block of the main group.
uint16_t MainBlockHoldsAChunk(void) {
    for (uint16_t i = 0; i < heldChunkCount; i++)
        if (!IsBootBlock(BlockEntryAddress(heldChunks[i].blockIndex))) return 1;
    return 0;
}

uint16_t RunOperation(PassKind kind, PassGroup group, uint32_t address, uint32_t length, ProgressFn progress) {
    if (kind != PASS_VERIFY && PlanBlockUnchanged(blockIndex, length)) {
        ShowUnchanged(kind, address, length, progress);
        return 1;
    }
    // Without the image's bytes there is nothing to write or compare.
    if (kind != PASS_ERASE && !windowFilled) return 0;
    switch (kind) {
    case PASS_ERASE: return FlashEraseBlock(address, length, progress);
    case PASS_WRITE:
        if (group == GROUP_MAIN && optBootBlock && !MainBlockHoldsAChunk()) PlanHoldSentinel(address, blockIndex);
        PlanHoldChunks(address, length, group);
        return TransferKeepingHeld(kind, address, length, progress);
    default: return TransferKeepingHeld(kind, address, length, progress);
    }
}

// After a failed erase or write: count one more attempt, or end the run once
// the retries are used up.
void FailOrRetry(PassKind kind, uint32_t address) {
    if (retryCount == retryLimit) {
        if (kind == PASS_ERASE) {
            ErrorLine("Unable to erase block: 0x%08lX\n", (unsigned long)address);
            ExitProgram(ERROR_ERASE_FLASH);
        }
        ErrorLine("Unable to write block: 0x%08lX\n", (unsigned long)address);
        ExitProgram(ERROR_WRITE_FLASH);
    }
    retryCount++;
}

// Takes entry `blockIndex`; the write and verify passes keep it in
// blockAddress and blockSize and refill the window for every attempt.
void TakeBlock(PassKind kind, uint32_t* address, uint32_t* size) {
    *address = BlockEntryAddress(blockIndex);
    *size = BlockEntrySize(blockIndex);
    if (kind != PASS_ERASE) {
        blockAddress = *address;
        blockSize = *size;
        // The bytes a write takes to the flash are checked against the file's
        // sums; a verify compares the flash with bytes that could only have
        // been written so.
        windowFilled = kind == PASS_WRITE ? ImageBlockToWindow(blockIndex, ERROR_WRITE_FLASH)
                                          : ImageToWindow(*address, *size);
    }
}

void PrintProgramAgain(uint32_t address) {
    kprintf("Block data does not match file: 0x%08lX , KOV utility will program again .\n", (unsigned long)address);
}

enum Attempt { ATTEMPT_DONE, ATTEMPT_AGAIN, ATTEMPT_MISMATCH };

// One attempt on a block. A failed erase or write is tried again (or ends the
// run); a failed verify prints the program-again line and ends the pass.
Attempt RunAttempt(PassKind kind, PassGroup group, uint32_t address, uint32_t length, ProgressFn progress) {
    if (RunOperation(kind, group, address, length, progress)) {
        if (kind != PASS_VERIFY) retryCount = 0;
        if (kind == PASS_WRITE) PlanBlockWritten(blockIndex);
        return ATTEMPT_DONE;
    }
    if (kind == PASS_VERIFY) {
        PrintProgramAgain(address);
        PlanBlockChanged(blockIndex);
        reprogramCount++;
        return ATTEMPT_MISMATCH;
    }
    FailOrRetry(kind, address);
    return ATTEMPT_AGAIN;
}

// The end of a pass that went through: a verify pass asks for no new run.
void EndPass(PassKind kind, ProgressFn progress) {
    if (kind == PASS_VERIFY) reprogramCount = 0;
    progress(PROGRESS_DONE, flashSize);
}

// Partial handling of a block listed in the PartialBlockTable: 0 when the
// block is skipped, otherwise the number of leading bytes to process. Entry 0
// of the table decides, whichever entry matched.
uint32_t PartialLength(uint32_t imageTop, uint32_t size) {
    uint32_t first = PartialBlockAddress(0);
    if (imageTop - first - partialTrim == partialCheck) return 0;
    uint32_t length = first & 0xFFFFu;
    if (length == 0) length = PARTIAL_SPAN - partialTrim;
    // Never beyond the block itself, whatever the firmware's trim says.
    if (length > size) length = size;
    return length;
}

// Whether the main passes handle the block at `address` in part: it is listed
// in the PartialBlockTable, and neither /pN nor /pR (the file as it is, whole)
// turns that off.
uint16_t PartialHandling(uint32_t address) { return !optPN && !optPR && IsPartialBlock(address); }

uint32_t ImageTop(void) { return romFileSize >= ONE_MIB ? romFileSize : ONE_MIB; }

// The length the main passes process of a block: a partial block's length (0:
// skipped whole), otherwise the whole block.
uint32_t MainLength(uint32_t address, uint32_t size, uint32_t imageTop) {
    if (PartialHandling(address)) return PartialLength(imageTop, size);
    return size;
}

// What a group's pass does with a block.
enum BlockTurn { BLOCK_SKIPPED, BLOCK_PROCESSED, PASS_ENDS };

// The main group: the blocks that the block-information rule allows, but the
// boot blocks; partial blocks in part (or not at all), and with /k only the
// blocks of the NC-block region (partial ones too). When the boot group follows (optBootBlock),
// the pass ends at the first boot block.
//
// Some blocks are processed whatever the block-information rule says (the
// plan tells which): a block that holds the image's version records and
// differs from the image (the records are written last, so the flash's records
// may be the image's own, left there by an update that was cut off before the
// block was complete), a block erased or half-written, and after such an
// update every block that already holds the image.
BlockTurn MainGroupTurn(uint32_t address, uint32_t size, uint32_t imageTop, uint32_t* length) {
    if (!optPR && !BlockInfoAllows(address) &&
        !PlanProgramsWhateverVersions(blockIndex, MainLength(address, size, imageTop)))
        return BLOCK_SKIPPED;
    if (optBootBlock && IsBootBlock(address)) return PASS_ENDS;
    *length = size;
    if (PartialHandling(address)) {
        *length = PartialLength(imageTop, size);
        if (*length == 0) return BLOCK_SKIPPED;
    } else if (!optBootBlock && IsBootBlock(address)) {
        return BLOCK_SKIPPED;
    }
    // With /k nothing outside the NC-block region, partial blocks included.
    if (optNcbOnly && !InNcbRegion(address - flashBase)) return BLOCK_SKIPPED;
    return BLOCK_PROCESSED;
}

// The boot group: the boot blocks, whole; with /k only those of the NC-block
// region, so that a /k update programs nothing outside it.
BlockTurn BootGroupTurn(uint32_t address, uint32_t size, uint32_t* length) {
    if (!IsBootBlock(address)) return BLOCK_SKIPPED;
    if (optNcbOnly && !InNcbRegion(address - flashBase)) return BLOCK_SKIPPED;
    *length = size;
    return BLOCK_PROCESSED;
}

// One pass of `kind` over the BlockTable for `group`: each block the group
// takes is tried until it is done (a failed erase or write again, up to the
// retry limit); a verify mismatch ends the pass.
void RunPass(PassKind kind, PassGroup group, ProgressFn progress) {
    uint32_t imageTop = ImageTop();
    if (kind != PASS_VERIFY) retryCount = 0;
    progress(PROGRESS_START, BlockEntryAddress(0));
    uint16_t count = BlockCount();
    for (blockIndex = 0; blockIndex < count; blockIndex++) {
        if (onlyBlock != ALL_BLOCKS && blockIndex != onlyBlock) continue;
        for (;;) {
            uint32_t address, size, length;
            TakeBlock(kind, &address, &size);
            BlockTurn turn = group == GROUP_BOOT ? BootGroupTurn(address, size, &length)
                                                 : MainGroupTurn(address, size, imageTop, &length);
            if (turn == BLOCK_SKIPPED) break;
            if (turn == PASS_ENDS) {
                EndPass(kind, progress);
                return;
            }
            Attempt a = RunAttempt(kind, group, address, length, progress);
            if (a == ATTEMPT_DONE) break;
            if (a == ATTEMPT_MISMATCH) return;
        }
    }
    EndPass(kind, progress);
}

}  // namespace

void LimitPassesToBlock(uint16_t index) { onlyBlock = index; }

uint16_t IsBootBlock(uint32_t address) {
    uint16_t count = BlockCount();
    uint16_t boot = BootBlockCount();
    if (boot > count) boot = count;
    for (uint16_t i = count - boot; i < count; i++)
        if (BlockEntryAddress(i) == address) return 1;
    return 0;
}

uint16_t IsPartialBlock(uint32_t address) {
    uint16_t count = PartialBlockCount();
    for (uint16_t i = 0; i < count; i++)
        if (PartialBlockAddress(i) == address) return 1;
    return 0;
}

uint32_t PartialProcessLength(uint32_t address, uint32_t size) {
    if (!PartialHandling(address)) return 0;
    return PartialLength(ImageTop(), size);
}

namespace {

// The image's bytes of held KiB `h` into the window, as they go into the
// flash: its whole block, checked against the sum the file's read took (a
// block that does not match ends the run, or at a failure's end gives 0), and
// with /k without the records. *bytes points at the KiB.
uint16_t HeldChunkToWindow(const HeldChunk& h, FarPtr* bytes, uint16_t atFailure) {
    uint16_t moved = atFailure ? ImageBlockMove(h.blockIndex) == BLOCK_MOVED
                               : ImageBlockToWindow(h.blockIndex, ERROR_WRITE_FLASH);
    if (!moved) return 0;
    *bytes = FarAdd(window, h.address - BlockEntryAddress(h.blockIndex));
    if (optNcbOnly) PlanLeaveRecordsOut(h.address, *bytes);
    return 1;
}

}  // namespace

void WriteHeldChunks(void) {
    // The sentinel first and the records last: a cut in any of these writes
    // but the last leaves a KiB erased for the next run to see.
    for (uint16_t sentinelRound = 1;; sentinelRound = 0) {
        for (uint16_t i = 0; i < heldChunkCount; i++) {
            const HeldChunk& h = heldChunks[i];
            if (!h.pending || h.sentinel != sentinelRound) continue;
            retryCount = 0;
            for (;;) {
                FarPtr bytes;
                if (HeldChunkToWindow(h, &bytes, 0) && FlashWriteBlock(h.address, FLASH_CHUNK_SIZE, bytes, 0))
                    break;
                FailOrRetry(PASS_WRITE, BlockEntryAddress(h.blockIndex));
            }
            retryCount = 0;
        }
        if (sentinelRound == 0) return;
    }
}

void WritePendingSentinel(void) {
    for (uint16_t i = 0; i < heldChunkCount; i++) {
        HeldChunk& h = heldChunks[i];
        if (!h.pending || !h.sentinel) continue;
        h.pending = 0;
        FarPtr bytes;
        if (HeldChunkToWindow(h, &bytes, 1)) FlashWriteBlock(h.address, FLASH_CHUNK_SIZE, bytes, 0);
    }
}

uint16_t VerifyHeldChunks(PassGroup* group) {
    for (uint16_t i = 0; i < heldChunkCount; i++) {
        HeldChunk& h = heldChunks[i];
        if (!h.pending) continue;
        FarPtr bytes;
        if (!HeldChunkToWindow(h, &bytes, 0) || !FlashVerifyBlock(h.address, FLASH_CHUNK_SIZE, bytes, 0)) {
            blockIndex = h.blockIndex;
            blockAddress = BlockEntryAddress(h.blockIndex);
            blockSize = BlockEntrySize(h.blockIndex);
            PrintProgramAgain(blockAddress);
            *group = (PassGroup)h.group;
            return 0;
        }
        h.pending = 0;
    }
    return 1;
}

uint16_t HeldChunksPending(void) {
    for (uint16_t i = 0; i < heldChunkCount; i++)
        if (heldChunks[i].pending) return 1;
    return 0;
}

uint16_t InNcbRegion(uint32_t offset) {
    return (ncbStart <= offset && offset < ncbStart + ncbSize) ? 1 : 0;
}

void EraseMainBlocks(void) { RunPass(PASS_ERASE, GROUP_MAIN, ProgressErasingFlash); }
void WriteMainBlocks(void) { RunPass(PASS_WRITE, GROUP_MAIN, ProgressWritingFlash); }
void VerifyMainBlocks(void) { RunPass(PASS_VERIFY, GROUP_MAIN, ProgressVerifyingFlash); }
void EraseBootBlocks(void) { RunPass(PASS_ERASE, GROUP_BOOT, ProgressErasingBootBlock); }
void WriteBootBlocks(void) { RunPass(PASS_WRITE, GROUP_BOOT, ProgressWritingBootBlock); }
void VerifyBootBlocks(void) { RunPass(PASS_VERIFY, GROUP_BOOT, ProgressVerifyingBootBlock); }
