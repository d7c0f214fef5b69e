// Saving the flash contents to the /o file: every block of the BlockTable, read
// through the service into a buffer of its own and written at its image offset.
#include "flash/save_bios.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "flash/block_read.h"
#include "flash/service_commands.h"
#include "platform/far_pointer.h"

namespace {

enum : uint32_t { SAVE_CHUNK_SIZE = 4096 };

// The block read twice, the second read compared with the first KiB by KiB:
// a cell read wrong with a checksum to match (the firmware sums what it read)
// makes the two differ, and the block is read again, with the retries of a
// pass, so that the file gets the flash's bytes.
void ReadBlockTwice(void) {
    for (retryCount = 0;; retryCount++) {
        ReadBlockIntoWorkBuffer(blockAddress, blockSize, ProgressReadingFlash);
        if (FlashVerifyBlock(blockAddress, blockSize, workBuffer, 0)) return;
        FreeWorkBuffer();
        if (retryCount == retryLimit) BlockReadFailed(blockAddress);
    }
}

}  // namespace

void SaveBiosToFile(void) {
    saveFile = FileCreate(saveFileName);
    if (saveFile == 0) {
        ErrorLine("Unable to create output file\n");
        ExitProgram(ERROR_OPEN_OUT_FILE);
    }
    ProgressReadingFlash(PROGRESS_START, BlockEntryAddress(0));
    uint16_t count = BlockCount();
    for (blockIndex = 0; blockIndex < count; blockIndex++) {
        blockAddress = BlockEntryAddress(blockIndex);
        blockSize = BlockEntrySize(blockIndex);
        ReadBlockTwice();
        // Written at explicit offsets, so the table's order does not matter.
        uint32_t base = blockAddress - flashBase;
        for (uint32_t p = 0; p < blockSize; p += SAVE_CHUNK_SIZE) {
            uint32_t length = blockSize - p < SAVE_CHUNK_SIZE ? blockSize - p : SAVE_CHUNK_SIZE;
            if (FileWriteAt(saveFile, base + p, length, FarAdd(workBuffer, p)) != length) {
                ErrorLine("Unable to write to disk\n");
                ExitProgram(ERROR_WRITE_FILE);
            }
        }
        FreeWorkBuffer();
    }
    FileClose(saveFile);
    saveFile = 0;
    ProgressReadingFlash(PROGRESS_DONE, flashSize);
}
