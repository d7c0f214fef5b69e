// Puts the program's module-level state (driver globals, exit codes, option
// flags, the C library's streams and heap) back to what a fresh process has.
#ifndef KOVDOS_TESTS_SUPPORT_PROGRAM_STATE_H
#define KOVDOS_TESTS_SUPPORT_PROGRAM_STATE_H

void ResetProgramState();

#endif
