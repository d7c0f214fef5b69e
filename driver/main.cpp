// The program sequence: from the command line to the process exit.
#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/exit_program.h"
#include "base/update_state.h"
#include "driver/save_target.h"
#include "driver/sequence_services.h"
#include "driver/update_path.h"
#include "flash/save_bios.h"
#include "flash/service_discovery.h"
#include "platform/ext_mem_discovery.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"
#include "platform/machine.h"
#include "platform/platform_layer.h"

int main(int argc, char** argv) {
    // Before anything is allocated, touched or printed: a Ctrl-C, Ctrl-Break
    // or critical error must not end the run behind the clean-up's back.
    MachineGuardBreaks();
    if (!ParseCommandLine(argc, argv)) {
        PrintRefusal();
        // An exit-code file with a fault: its error line says where, and the
        // switches were not at fault.
        if (refusal != REFUSED_CODE_FILE_FAULT) PrintUsage();
        ExitProgram(ERROR_COMMAND_LINE);
    }
    PrintBanner();
    if (runState == RUN_HELP) {
        PrintUsage();
        if (optSwitchList) PrintSwitchList();
        ExitProgram(NO_FLASH_ERROR);
    }
    RefuseSaveOverRomFile();
    if (!IsRealMode()) {
        ErrorLine("This program must be run in MS-DOS mode\n");
        ExitProgram(ERROR_DOS_NO_WIN_EXEC);
    }
    if (!DriverLoad()) {
        ErrorLine("Unable to load driver\n");
        ExitProgram(ERROR_DRIVER_LOAD);
    }
    if (!MemMgrInit()) {
        ErrorLine("Unable to initialize memory manager\n");
        ExitProgram(ERROR_MEM_MGR_INIT);
    }
    ExtMemInit();
    FlatModeEnter();
    ExitCode r = FlashServiceDiscover();
    if (r != NO_FLASH_ERROR) {
        ErrorLine("BIOS has no flash information available");
        ExitProgram(r);
    }
    if (optSaveBios) {
        SaveBiosToFile();
        kprintf(" Write to file ...ok\n");
    }
    if (optProgramBios) UpdatePath();
    if (optProgramBios && optClearCmos) ClearCmos();
    if (!updateAllowed) ExitProgram(ERROR_READ_FLASH);
    ExitProgram(NO_FLASH_ERROR);
}
