// Exit codes: one named slot per outcome, remappable from an exit-code file.
//
// Inside the program an outcome is carried as its slot (ExitCode); the byte a
// slot stands for is looked up only when the process ends. So a remap file that
// gives an error the byte of NO_FLASH_ERROR changes what the batch file sees,
// never whether the program takes a failed step for a success.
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

// Loads an exit-code file (keyword, separator, hexadecimal value triples).
// 1 = read, 0 = the file cannot be opened.
uint16_t LoadExitCodeFile(const char* name);
// Upper-cases `text` in place and reads at most 8 (and 2 * count) hex digits.
uint32_t ParseHex(char* text, uint8_t count);
// Puts the default values back (start of a run).
void ExitCodesReset(void);

#endif
