// The single way out of the program: the clean-up that a run's state asks
// for, the firmware flag word cleared, the exit code as the remap file has it.
#include "driver/program_exit.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "driver/sequence_services.h"
#include "driver/update_passes.h"
#include "flash/service_discovery.h"
#include "platform/ext_mem_blocks.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"
#include "platform/platform_layer.h"

uint16_t flashInterfaceClosed = 0;

ExitCode CleanupAll(ExitCode code) {
    // The reset and power-off endings close the flash interface themselves.
    if (!flashInterfaceClosed) {
        ExitCode r = FlashInterfaceClose();
        if (r != NO_FLASH_ERROR) {
            ErrorLine("Unable to close BIOS flash interface\n");
            if (code == NO_FLASH_ERROR) code = r;
        }
    }
    ExitCode r = FlashServiceUnmap();
    if (r != NO_FLASH_ERROR) {
        ErrorLine("Unable to close BIOS mapping\n");
        if (code == NO_FLASH_ERROR) code = r;
    }
    if (MemMgrExit() == 0) {
        ErrorLine("Unable to close memory manager\n");
        if (code == NO_FLASH_ERROR) code = ERROR_MEM_MGR_EXIT;
    }
    if (DriverUnload() == 0) {
        ErrorLine("Unable to unload driver\n");
        if (code == NO_FLASH_ERROR) code = ERROR_DRIVER_UNLOAD;
    }
    if (romFile != 0) RomFileClose();
    return code;
}

// The normal end of the update path gives back the image block, leaves flat
// mode and releases extended memory itself. Every other exit comes here with
// them still held: an XMS block would stay allocated and locked, lost to every
// later program until the next reboot, DS, ES and the GDTR would keep the
// flat-mode values and A20 would stay as flat mode set it. So the exit gives
// them back too, on every service ("$FSC" included, whose clean-up is
// skipped); after the normal end there is nothing left and these calls do
// nothing.
static void ReleaseExtendedMemory(void) {
    if (imageHandle != 0) {
        ExtMemFree(imageHandle);
        imageHandle = 0;
    }
    while (flatDepth != 0) FlatModeLeave();
    ExtMemReleaseAll();
}

void ExitProgram(ExitCode code) {
    WritePendingSentinel();
    if (runState == RUN_NORMAL || badArgument != 0) code = CleanupAll(code);
    ReleaseExtendedMemory();
    FirmwareFlagsClear();
    kexit(code < EXIT_CODE_COUNT ? exitCodes[code] : 0xFF);
}
