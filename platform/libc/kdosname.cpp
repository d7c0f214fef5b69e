// TRUENAME through the machine seam.
#include "platform/libc/kdosname.h"

#include "platform/libc/kstring.h"
#include "platform/machine.h"

namespace {

// The name DOS reads (DS:SI) and the one it writes (ES:DI), side by side.
char nameBuffer[2 * KTRUENAME_SIZE];

}  // namespace

int ktruename(const char* name, char* out) {
    out[0] = 0;
    if (kstrlcpy(nameBuffer, name, KTRUENAME_SIZE) >= KTRUENAME_SIZE) return -1;
    char* result = nameBuffer + KTRUENAME_SIZE;
    kmemset(result, 0, KTRUENAME_SIZE);
    MachineRegs r;
    kmemset(&r, 0, sizeof r);
    r.eax = 0x6000u;
    MachineIntBuffer(0x21, &r, nameBuffer, sizeof nameBuffer, MACHINE_BUF_DS_SI_ES_DI);
    // A DOS before 3.0 does not know the call and leaves the result empty.
    if ((r.flags & MACHINE_CARRY) || result[0] == 0) return -1;
    result[KTRUENAME_SIZE - 1] = 0;
    kmemcpy(out, result, KTRUENAME_SIZE);
    return 0;
}
