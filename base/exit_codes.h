// Exit codes: one named slot per outcome, remappable from an exit-code file.
//
// Inside the program an outcome is carried as its slot (ExitCode); the byte a
// slot stands for is looked up only when the process ends. So no remap file
// makes the program take a failed step for a success; and a file that would
// give a failure the byte of NO_FLASH_ERROR is refused, so that the batch
// file cannot take one for a success either.
#ifndef KOVDOS_BASE_EXIT_CODES_H
#define KOVDOS_BASE_EXIT_CODES_H

#include <stdint.h>

enum ExitCode : uint16_t {
    NO_FLASH_ERROR = 0,
    ERROR_COMMAND_LINE,
    ERROR_NO_BIOS_SUPPORT,
    ERROR_WRONG_ROM_FILE_SIZE,
    ERROR_WRONG_ROM_FILE_ID,
    ERROR_BOOT_BLOCK,
    ERROR_DRIVER_LOAD,
    ERROR_DRIVER_UNLOAD,
    ERROR_MEM_MGR_INIT,
    ERROR_MEM_MGR_EXIT,
    ERROR_MEM_ALLOC,
    ERROR_MEM_FREE,
    ERROR_BIOS_BUFFER_ALLOC,
    ERROR_BIOS_BUFFER_FREE,
    ERROR_BIOS_MAPPING,
    ERROR_BIOS_UNMAPPING,
    ERROR_BIOS_DATA_MAPPING,
    ERROR_BIOS_DATA_UNMAPPING,
    ERROR_OPEN_IN_FILE,
    ERROR_READ_FILE,
    ERROR_OPEN_OUT_FILE,
    ERROR_WRITE_FILE,
    ERROR_FLASH_INTERFACE_OPEN,
    ERROR_FLASH_INTERFACE_CLOSE,
    ERROR_READ_FLASH,
    ERROR_ERASE_FLASH,
    ERROR_WRITE_FLASH,
    ERROR_VERIFY_FLASH,
    ERROR_DOS_NO_WIN_EXEC,
    ERROR_WIN_REGISTRY,
    ERROR_BSD_ACCESS_IO,
    ERROR_BIOS_CHECKSUM,
    EXIT_CODE_COUNT
};

// The byte each slot stands for; defaults until an exit-code file remaps them.
extern uint8_t exitCodes[EXIT_CODE_COUNT];
extern const char* const exitCodeKeywords[EXIT_CODE_COUNT];

// What LoadExitCodeFile made of a file.
enum : uint16_t {
    EXIT_CODE_FILE_MISSING = 0,  // it cannot be opened, or it is a device
    EXIT_CODE_FILE_TAKEN = 1,    // its codes replace the earlier ones
    EXIT_CODE_FILE_REFUSED = 2   // none of its codes taken: exitCodeFileFault says why
};
// Why the last refused file was refused, for its error line.
enum : uint8_t {
    EXIT_CODE_FILE_SOUND = 0,          // no file refused
    EXIT_CODE_FILE_BAD_CODE = 1,       // slot's line has no code of one or two hex digits
    EXIT_CODE_FILE_UNREADABLE = 2,     // a read failed on line
    EXIT_CODE_FILE_SHARES_SUCCESS = 3  // slot, set on line, would share code with other
};
struct ExitCodeFileFault {
    uint8_t fault;
    uint32_t line;
    uint16_t slot, other;
    uint8_t code;
    const char* name;  // the file, as the /u argument names it
};
extern ExitCodeFileFault exitCodeFileFault;

// Loads an exit-code file, one "KEYWORD = HEX" line each, and prints a
// warning line for each keyword it does not know.
uint16_t LoadExitCodeFile(const char* name);
// Puts the default values back, and no file refused (start of a run).
void ExitCodesReset(void);

#endif
