// The command line: option flags, file names and the run state.
#ifndef KOVDOS_BASE_COMMAND_LINE_H
#define KOVDOS_BASE_COMMAND_LINE_H

#include <stdint.h>

enum { FILE_NAME_SIZE = 128 };

extern uint16_t optSaveBios;
extern uint16_t optProgramBios;
extern uint16_t optRomIdCheck;
extern uint16_t optBootBlock;
extern uint16_t optPN;
// /pR: program the file as it is, whatever its versions say.
extern uint16_t optPR;
extern uint16_t optClearCmos;
extern uint16_t optVerbose;
extern uint16_t optQuiet;
extern uint16_t optNcbOnly;
extern uint8_t optS;
// What kind of run this is: a normal one, a /h run (banner and usage only),
// or one on the "$FSC" flash service (set by discovery; its exit skips the
// clean-up and its final verify report names the write protection).
enum : uint16_t { RUN_NORMAL = 0, RUN_HELP = 1, RUN_FSC_SERVICE = 3 };
extern uint16_t runState;
// /? (with runState RUN_HELP): the usage line is followed by the switch list.
extern uint16_t optSwitchList;
extern uint16_t badArgument;
// Why the last parse refused the command line, and the argument it refused
// (the first one that was not recognised or not well formed, or the /u one
// whose file could not be used); 0 when no argument was at fault.
enum : uint8_t {
    REFUSED_NOTHING = 0,       // accepted, or no argument at all
    REFUSED_ARGUMENT = 1,      // refusedArgument is not a switch or is malformed
    REFUSED_CODE_FILE = 2,     // refusedArgument is the /u switch of a file that cannot be used
    REFUSED_NO_ACTION = 3,     // every argument was sound, but none of /i, /o, /h, /?
    REFUSED_CONFLICT = 4,      // /pR and /k, which exclude each other
    REFUSED_CODE_FILE_FAULT = 5,  // refusedArgument is the /u switch of a file with a fault
                                  // (exitCodeFileFault says which)
};
extern uint8_t refusal;
extern const char* refusedArgument;
extern char saveFileName[FILE_NAME_SIZE];
extern char romFileName[FILE_NAME_SIZE];

// 1 = accepted, 0 = refused. Argument 0 is not looked at.
uint16_t ParseCommandLine(int argc, char** argv);

#endif
