/*
 * Resolves both file names through DOS and ends the run, before any save, if they name one file.
 */
#include "driver/save_target.h"

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/exit_program.h"
#include "platform/libc/kdosname.h"
#include "platform/libc/kstring.h"

namespace {

char trueA[KTRUENAME_SIZE];
char trueB[KTRUENAME_SIZE];

}  // namespace

uint16_t SameDosFile(const char* a, const char* b) {
    // A name that cannot be resolved counts as different, so the run goes on.
    if (ktruename(a, trueA) != 0 || ktruename(b, trueB) != 0) return 0;
    return kstrcmp(trueA, trueB) == 0 ? 1 : 0;
}

void RefuseSaveOverRomFile(void) {
    // The names are resolved only when both options are given.
    if (!optSaveBios || !optProgramBios || !SameDosFile(saveFileName, romFileName)) return;
    ErrorLine("Save file is the ROM file %s\n", romFileName);
    ExitProgram(ERROR_COMMAND_LINE);
}
