#include "driver/update_path.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "driver/block_plan.h"
#include "driver/image_moves.h"
#include "driver/image_sums.h"
#include "driver/program_exit.h"
#include "driver/rom_info_check.h"
#include "driver/sequence_services.h"
#include "driver/update_passes.h"
#include "flash/service_commands.h"
#include "flash/service_discovery.h"
#include "image/chunk_scans.h"
#include "image/flash_main_check.h"
#include "image/main_checksum.h"
#include "image/rom_acceptance.h"
#include "platform/ext_mem_blocks.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"
#include "platform/platform_layer.h"

namespace {

enum : uint32_t {
    READ_CHUNK_SIZE = 4096,
    MIN_WINDOW_SIZE = 4096,
    CHECKSUM_BUFFER_SIZE = 0x10000,
    CHECKSUM_IMAGE_LIMIT = 0x100000
};

// The chunk of the file just read, as a near copy for the /s and /k scans.
uint8_t chunk[READ_CHUNK_SIZE];

[[noreturn]] void OutOfMemory(void) {
    ErrorLine("Out of memory\n");
    ExitProgram(ERROR_MEM_ALLOC);
}

// Copies the ROM file into the ImageBuffer through the window, chunk by chunk.
void ReadImage(void) {
    ProgressReadingFile(PROGRESS_START, 0);
    for (uint32_t offset = 0; offset < romFileSize; offset += READ_CHUNK_SIZE) {
        ProgressReadingFile(offset, romFileSize);
        uint32_t length = READ_CHUNK_SIZE;
        if (romFileSize - offset < length) length = romFileSize - offset;
        if (FileReadAt(romFile, offset, length, window) != length) {
            ErrorLine("Unable to read from disk\n");
            ExitProgram(ERROR_READ_FILE);
        }
        if (optS != 0 || optNcbOnly) {
            FarCopyToNear(chunk, window, 0, length);
            if (optS != 0 && PatchMainHeader(chunk, length)) FarCopyFromNear(window, 0, chunk, length);
            if (optNcbOnly) FindNcBlock(chunk, offset, length);
        }
        ImageSumsAddChunk(offset, length);
        WindowToImageOrExit(offset, length);
    }
    ProgressReadingFile(PROGRESS_DONE, romFileSize);
}

// The main BIOS checksum needs a 64 KiB buffer; a smaller window gets one of
// its own for the check.
void CheckMainBios(void) {
    if (romFileSize > CHECKSUM_IMAGE_LIMIT) return;
    checksumBuffer = 0;
    if (windowSize < CHECKSUM_BUFFER_SIZE) {
        checksumBuffer = MemAlloc(CHECKSUM_BUFFER_SIZE);
        if (checksumBuffer == 0) OutOfMemory();
    }
    // The blocks that hold the checked modules, for a damaged main BIOS in the flash.
    mainChecksumSummed = PlanNoteCheckedBytes;
    uint16_t good = VerifyMainChecksum();
    mainChecksumSummed = 0;
    uint16_t flashDamaged = good && !MainChecksumLoadFailed() && FlashMainBiosDamaged();
    if (checksumBuffer != 0) {
        uint16_t freed = MemFree(checksumBuffer);
        checksumBuffer = 0;
        if (!freed) {
            ErrorLine("Unable to free memory\n");
            ExitProgram(ERROR_MEM_FREE);
        }
    }
    if (MainChecksumLoadFailed()) ImageMoveFailed();
    if (!good) {
        ErrorLine("The Main BIOS checksum is bad.\n");
        ExitProgram(ERROR_BIOS_CHECKSUM);
    }
    if (!flashDamaged) return;
    PlanMainBiosDamaged();
    if (updateAllowed)
        kprintf("\n The main BIOS in the flash is damaged: its blocks will be programmed again.\n");
    else
        ErrorLine("The main BIOS in the flash is damaged and this update may not program it.\n");
}

// The final verify report: a mismatch that is still there after the last run
// ends the program, since the flash differs from the image and the run must
// not count as a success.
[[noreturn]] void VerifyFailed(uint16_t bootGroup) {
    if (runState == RUN_FSC_SERVICE)
        ErrorLine("Block data does not match file: 0x%08lX ,\n       Maybe your flash write protection "
                  "fuction is enable in BIOS\n",
                  (unsigned long)blockAddress);
    else if (bootGroup)
        ErrorLine("Block data does not match file: 0x%08lX\n", (unsigned long)blockAddress);
    else
        ErrorLine("Block data does not match file: 0x%08lX", (unsigned long)blockAddress);
    ExitProgram(ERROR_VERIFY_FLASH);
}

// Runs erase, write and verify of one group, again while its verify pass asks
// for it. A new run erases and writes only the blocks that a verify found
// different: the ones this run wrote and no verify faulted are left alone.
void RunPassGroup(uint16_t bootGroup) {
    reprogramCount = 0;
    do {
        if (bootGroup) {
            EraseBootBlocks();
            WriteBootBlocks();
            VerifyBootBlocks();
        } else {
            EraseMainBlocks();
            WriteMainBlocks();
            VerifyMainBlocks();
        }
    } while (reprogramCount > 0 && reprogramCount < retryLimit);
    if (reprogramCount >= retryLimit) VerifyFailed(bootGroup);
}

// After the last group: the KiBs of the version records that the write passes
// left go in last, so that the flash claims the new versions only once all
// else is written and verified. A KiB that does not verify sends the block
// that holds it alone round its group's passes again (its erase clears the
// KiB), then the KiBs again. Only that block: the flash may already hold
// records of the image elsewhere, and an erase of any other block would leave
// them over a block that is not written.
void WriteVersionRecordsLast(void) {
    for (int16_t runs = 0; HeldChunksPending();) {
        WriteHeldChunks();
        PassGroup group;
        if (VerifyHeldChunks(&group)) return;
        if (++runs >= retryLimit) VerifyFailed(group == GROUP_BOOT);
        PlanBlockChanged(blockIndex);
        LimitPassesToBlock(blockIndex);
        RunPassGroup(group == GROUP_BOOT);
        LimitPassesToBlock(ALL_BLOCKS);
    }
}

void PrintRestartIfFinished(void) {
    if (reprogramCount == 0 && !resetAfterUpdate && !powerOffAfterUpdate)
        kprintf("\n Please restart your computer ");
}

}  // namespace

uint32_t WindowSizeFor(void) {
    uint32_t size = MIN_WINDOW_SIZE;
    uint16_t count = BlockCount();
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t blockSizeHere = BlockEntrySize(i);
        if (blockSizeHere > size) size = blockSizeHere;
    }
    return size;
}

void UpdatePath(void) {
    kprintf(" WARING!! Do not turn off power during flash BIOS\n Search necessary information\n");
    ExitCode r = CheckRomFile();
    if (r != NO_FLASH_ERROR) ExitProgram(r);
    if (!RomFileOpen()) {
        ErrorLine("Cannot open %s\n", romFileName);
        ExitProgram(ERROR_OPEN_IN_FILE);
    }
    romFileSize = FileLength(romFile);
    if (!ExtMemAlloc(&imageAddress, romFileSize, &imageHandle)) OutOfMemory();
    windowSize = WindowSizeFor();
    window = MemAlloc(windowSize);
    if (window == 0) OutOfMemory();
    ImageSumsBegin();

    ReadImage();
    CompareRomInfo();
    FirmwareFlagsSet();
    CheckMainBios();

    if (updateAllowed) {
        RunPassGroup(0);
        if (!optBootBlock) {
            WriteVersionRecordsLast();
            PrintRestartIfFinished();
        }
    }
    if (updateAllowed && optBootBlock) {
        RunPassGroup(1);
        WriteVersionRecordsLast();
        PrintRestartIfFinished();
    }

    ImageSumsEnd();
    if (!MemFree(window)) ExitProgram(ERROR_MEM_FREE);
    window = 0;
    if (resetAfterUpdate) {
        FlashInterfaceClose();
        flashInterfaceClosed = 1;
        kprintf("\n The system will reset ");
        WaitSeconds(5);
        SystemReset();
    }
    if (powerOffAfterUpdate) {
        FlashInterfaceClose();
        flashInterfaceClosed = 1;
        kprintf("\n The BIOS update is finished ");
        kprintf("\n Please press power button to shut down the system ");
    }
    ExtMemFree(imageHandle);
    imageHandle = 0;
    FlatModeLeave();
    ExtMemReleaseAll();
}
