/*
 * Allocates workBuffer for one block and fills it from the flash; FreeWorkBuffer must come before
 * the next read, which overwrites the pointer.
 */
#include "flash/block_read.h"

#include "base/exit_program.h"
#include "base/update_state.h"
#include "flash/service_commands.h"
#include "platform/platform_layer.h"

void ReadBlockIntoWorkBuffer(uint32_t address, uint32_t size, ProgressFn progress) {
    workBuffer = MemAlloc(size);
    if (workBuffer == 0) {
        ErrorLine("Out of memory\n");
        ExitProgram(ERROR_MEM_ALLOC);
    }
    if (!FlashReadBlock(address, size, workBuffer, progress)) BlockReadFailed(address);
}

void BlockReadFailed(uint32_t address) {
    ErrorLine("Unable to read block: 0x%08lX\n", (unsigned long)address);
    ExitProgram(ERROR_READ_FLASH);
}

void FreeWorkBuffer(void) {
    uint16_t freed = MemFree(workBuffer);
    // Cleared before the result is tested, so ExitProgram runs with workBuffer already 0.
    workBuffer = 0;
    if (!freed) ExitProgram(ERROR_MEM_FREE);
}
