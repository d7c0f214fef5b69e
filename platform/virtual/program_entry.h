// The program's main, as the Linux build names it: driver/main.cpp is compiled
// with main renamed to KovdosMain so that the native engine can call it.
#ifndef KOVDOS_PLATFORM_VIRTUAL_PROGRAM_ENTRY_H
#define KOVDOS_PLATFORM_VIRTUAL_PROGRAM_ENTRY_H

int KovdosMain(int argc, char** argv);

#endif
