// The program's single way out (ExitProgram, declared in base/exit_program.h
// for every subsystem) and its clean-up.
#ifndef KOVDOS_DRIVER_PROGRAM_EXIT_H
#define KOVDOS_DRIVER_PROGRAM_EXIT_H

#include <stdint.h>

#include "base/exit_program.h"

// Set when the reset or power-off ending has closed the flash interface, so
// that the clean-up does not close it a second time.
extern uint16_t flashInterfaceClosed;

// Closes the flash service, its mappings, the memory manager, the driver and
// the ROM file; the first failure replaces a success code. Returns the code
// to exit with.
ExitCode CleanupAll(ExitCode code);

#endif
