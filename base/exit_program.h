// The program's single way out. Every subsystem that gives up ends the run
// here with the failure's exit code, after printing its error line; the top
// of the program (driver/) defines it with the clean-up.
#ifndef KOVDOS_BASE_EXIT_PROGRAM_H
#define KOVDOS_BASE_EXIT_PROGRAM_H

#include "base/exit_codes.h"

[[noreturn]] void ExitProgram(ExitCode code);

#endif
