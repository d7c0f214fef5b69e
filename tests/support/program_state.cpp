// The program's module-level state put back to what a fresh process has, for
// tests, benchmarks and fuzz targets that run program code many times in one
// process.
#include "tests/support/program_state.h"

#include <cstring>

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "driver/block_plan.h"
#include "driver/program_exit.h"
#include "flash/service_commands.h"
#include "flash/service_discovery.h"
#include "image/main_checksum.h"
#include "image/rom_info_records.h"
#include "platform/a20_gate.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"

void ResetProgramState() {
    klibcReset();
    ExitCodesReset();
    optSaveBios = optProgramBios = optBootBlock = optPN = optPR = optClearCmos = 0;
    optVerbose = optQuiet = optNcbOnly = 0;
    optRomIdCheck = 1;
    optS = 0;
    runState = badArgument = optSwitchList = 0;
    refusal = REFUSED_NOTHING;
    refusedArgument = nullptr;
    saveFileName[0] = romFileName[0] = 0;
    errorText[0] = 0;
    progressBase = 0;
    romFile = romInfoFile = saveFile = nullptr;
    romFileSize = 0;
    imageHandle = 0;
    imageAddress = 0;
    window = 0;
    windowSize = 0;
    ncbStart = ncbSize = 0;
    updateAllowed = 0;
    reprogramCount = 0;
    resetAfterUpdate = powerOffAfterUpdate = 0;
    flashInterfaceClosed = 0;
    retryCount = 0;
    blockIndex = 0;
    blockAddress = blockSize = 0;
    workBuffer = 0;
    checksumBuffer = 0;

    // State of the other subsystems that a run of main sets up.
    biosSegment = infoTable = serviceHeader = paramBlock = 0;
    servicePort = 0;
    flashSize = flashBase = 0;
    blockTable = partialBlockTable = 0;
    partialTrim = partialCheck = 0;
    std::memset(romId, 0, sizeof romId);
    ioBuffer = 0;
    ioBufferPhysical = 0;
    std::memset(romBlockInfo, 0, sizeof romBlockInfo);
    std::memset(fileBlockInfo, 0, sizeof fileBlockInfo);
    fileInfoCount = requiredUtilityVersion = blockInfoCount = 0;
    std::memset(fileBlockVersion, 0, sizeof fileBlockVersion);
    std::memset(fileBlockStart, 0, sizeof fileBlockStart);
    std::memset(fileBlockSize, 0, sizeof fileBlockSize);
    freeList = reservedList = usedList = xmsList = nullptr;  // nodes lived in the reset heap
    extMemReady = emsFound = xmsPresent = 0;
    xmsEntry = 0;
    xmsEntryValid = 0;
    XmsFreeInfo = XmsFreeInfoRecord{0, 0, 0};
    nextHandle = 1;
    flatDepth = 0;
    probeEnteredFlat = 0;
    PlanReset();
    a20XmsEntry = 0;
    a20Held = A20_LEFT_ALONE;
}

