#include "driver/rom_info_check.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "driver/block_plan.h"
#include "driver/update_passes.h"
#include "flash/block_read.h"
#include "image/flash_boot_check.h"
#include "image/flash_main_check.h"
#include "image/rom_info_dump.h"
#include "image/rom_info_records.h"
#include "image/version_policy.h"
#include "platform/libc/kstring.h"

namespace {

void ReadFlashRecords(FlashRecords* flash) {
    uint16_t count = BlockCount();
    PlanReset();
    FlashBootCheckBegin();
    FlashMainCheckBegin();
    ProgressReadingFlash(PROGRESS_START, count > 0 ? BlockEntryAddress(0) : 0);
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t address = BlockEntryAddress(i);
        uint32_t size = BlockEntrySize(i);
        ReadBlockIntoWorkBuffer(address, size, ProgressReadingFlash);
        PlanNoteFlashRecords(i, SearchFlashBlock(workBuffer, size, flash));
        FlashBootCheckBlock(address, size, workBuffer);
        FlashMainCheckBlock(address, size, workBuffer);
        PlanNoteBlock(i, address, size, workBuffer, PartialProcessLength(address, size));
        FreeWorkBuffer();
    }
    PlanRecordCopies();
    ProgressReadingFlash(PROGRESS_DONE, flashSize);
}

}  // namespace

void CompareRomInfo(void) {
    FlashRecords flash;
    BootInfo file;
    // Zeroed so that found reads as 0 when no record turns up.
    kmemset(&flash, 0, sizeof flash);
    kmemset(&file, 0, sizeof file);

    ReadFlashRecords(&flash);
    if (flash.boot.found && optVerbose) DumpFlashBootInfo(&flash.boot);

    RomFileClose();
    // The file was open a moment ago; if it cannot be opened again its records
    // cannot be checked, and the update does not go on without them.
    if (!RomInfoFileOpen()) {
        ErrorLine("Cannot open %s\n", romFileName);
        ExitProgram(ERROR_OPEN_IN_FILE);
    }
    ReadFileBlockRecords(romInfoFile, flash.romVersion);
    ReadFileBootRecords(romInfoFile, &file);
    if (file.found && optVerbose) DumpFileBootInfo(&file);
    RomInfoFileClose();

    if (optVerbose) DumpBlockInfo(flash.romVersion, flash.romVersionStr);
    ApplyVersionPolicy(flash.romVersionStr, &flash.boot, &file, FlashBootBlockDamaged());
}
