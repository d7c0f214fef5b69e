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
#include "flash/service_commands.h"
#include "image/rom_info_records.h"
#include "platform/ext_mem_blocks.h"
#include "platform/libc/kstdio.h"

namespace {

enum : uint32_t { ONE_MIB = 0x00100000u, PARTIAL_SPAN = 0x10000u };

enum PassKind { PASS_ERASE, PASS_WRITE, PASS_VERIFY };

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

// The image bytes of the current block into the window.
void FillWindow(uint32_t address, uint32_t size) {
    ExtMemMove(0, window, imageHandle, address - flashBase, size);
}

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

uint16_t RunOperation(PassKind kind, PassGroup group, uint32_t address, uint32_t length, ProgressFn progress) {
    if (kind != PASS_VERIFY && PlanBlockUnchanged(blockIndex, length)) {
        ShowUnchanged(kind, address, length, progress);
        return 1;
    }
    switch (kind) {
    case PASS_ERASE: return FlashEraseBlock(address, length, progress);
    case PASS_WRITE: PlanHoldChunks(address, length, group); return TransferKeepingHeld(kind, address, length, progress);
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
        FillWindow(*address, *size);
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

uint32_t ImageTop(void) { return romFileSize >= ONE_MIB ? romFileSize : ONE_MIB; }

void MainPass(PassKind kind, ProgressFn progress) {
    uint32_t imageTop = ImageTop();
    if (kind != PASS_VERIFY) retryCount = 0;
    progress(PROGRESS_START, BlockEntryAddress(0));
    uint16_t count = BlockCount();
    for (blockIndex = 0; blockIndex < count; blockIndex++) {
        for (;;) {
            uint32_t address, size;
            TakeBlock(kind, &address, &size);
            if (!BlockInfoAllows(address)) break;
            if (optBootBlock && IsBootBlock(address)) {
                EndPass(kind, progress);
                return;
            }
            uint32_t length = size;
            if (!optPN && IsPartialBlock(address)) {
                length = PartialLength(imageTop, size);
                if (length == 0) break;
            } else {
                if (!optBootBlock && IsBootBlock(address)) break;
                if (optNcbOnly && !InNcbRegion(address - flashBase)) break;
            }
            Attempt a = RunAttempt(kind, GROUP_MAIN, address, length, progress);
            if (a == ATTEMPT_DONE) break;
            if (a == ATTEMPT_MISMATCH) return;
        }
    }
    EndPass(kind, progress);
}

void BootPass(PassKind kind, ProgressFn progress) {
    if (kind != PASS_VERIFY) retryCount = 0;
    progress(PROGRESS_START, BlockEntryAddress(0));
    uint16_t count = BlockCount();
    for (blockIndex = 0; blockIndex < count; blockIndex++) {
        for (;;) {
            uint32_t address, size;
            TakeBlock(kind, &address, &size);
            if (!IsBootBlock(address)) break;
            Attempt a = RunAttempt(kind, GROUP_BOOT, address, size, progress);
            if (a == ATTEMPT_DONE) break;
            if (a == ATTEMPT_MISMATCH) return;
        }
    }
    EndPass(kind, progress);
}

}  // namespace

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
    if (optPN || !IsPartialBlock(address)) return 0;
    return PartialLength(ImageTop(), size);
}

void WriteHeldChunks(void) {
    for (uint16_t i = 0; i < heldChunkCount; i++) {
        const HeldChunk& h = heldChunks[i];
        if (!h.pending) continue;
        retryCount = 0;
        for (;;) {
            ExtMemMove(0, window, imageHandle, h.address - flashBase, FLASH_CHUNK_SIZE);
            if (FlashWriteBlock(h.address, FLASH_CHUNK_SIZE, window, 0)) break;
            FailOrRetry(PASS_WRITE, BlockEntryAddress(h.blockIndex));
        }
        retryCount = 0;
    }
}

uint16_t VerifyHeldChunks(PassGroup* group) {
    for (uint16_t i = 0; i < heldChunkCount; i++) {
        HeldChunk& h = heldChunks[i];
        if (!h.pending) continue;
        ExtMemMove(0, window, imageHandle, h.address - flashBase, FLASH_CHUNK_SIZE);
        if (!FlashVerifyBlock(h.address, FLASH_CHUNK_SIZE, window, 0)) {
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

void EraseMainBlocks(void) { MainPass(PASS_ERASE, ProgressErasingFlash); }
void WriteMainBlocks(void) { MainPass(PASS_WRITE, ProgressWritingFlash); }
void VerifyMainBlocks(void) { MainPass(PASS_VERIFY, ProgressVerifyingFlash); }
void EraseBootBlocks(void) { BootPass(PASS_ERASE, ProgressErasingBootBlock); }
void WriteBootBlocks(void) { BootPass(PASS_WRITE, ProgressWritingBootBlock); }
void VerifyBootBlocks(void) { BootPass(PASS_VERIFY, ProgressVerifyingBootBlock); }
