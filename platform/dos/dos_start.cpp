// argc/argv for main, built by the start-up code (crt0.S) before main runs.
#include "platform/dos/dos_args.h"
#include "platform/machine.h"

namespace {

enum : uint16_t {
    PSP_ENVIRONMENT = 0x2C,  // segment of the environment block
    PSP_TAIL_LENGTH = 0x80,
    PSP_TAIL = 0x81,
};

char tail[DOS_TAIL_MAX + 1];
char programPath[128];
char* argv[1 + DOS_ARGS_MAX + 1];

}  // namespace

extern "C" {

uint16_t dosPspSegment;  // set by crt0.S
int dosArgc;
char** dosArgv;

void DosBuildArguments(void) {
    uint32_t psp = (uint32_t)dosPspSegment << 4;
    uint16_t length = MachineRead8(psp + PSP_TAIL_LENGTH);
    if (length > DOS_TAIL_MAX) length = DOS_TAIL_MAX;
    MachineCopyToNear(tail, psp + PSP_TAIL, length);

    uint16_t env = MachineRead16(psp + PSP_ENVIRONMENT);
    programPath[0] = '\0';
    if (env != 0) DosProgramPath(MachineRead8, (uint32_t)env << 4, programPath, sizeof programPath);

    argv[0] = programPath;
    uint16_t n = DosSplitCommandTail(tail, length, argv + 1, DOS_ARGS_MAX);
    argv[1 + n] = 0;
    dosArgc = 1 + n;
    dosArgv = argv;
}

}  // extern "C"
