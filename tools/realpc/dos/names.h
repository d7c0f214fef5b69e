// DOS file names as the test DOS knows them: one drive (C:) with one folder
// (its root), 8.3 names in upper case, and the character devices.
// Pure code: the DOS and the host tests build it alike.
#ifndef KOVDOS_TOOLS_REALPC_DOS_NAMES_H
#define KOVDOS_TOOLS_REALPC_DOS_NAMES_H

#include <stdint.h>

enum : uint8_t {
    DOS_OK = 0,
    DOS_INVALID_FUNCTION = 1,
    DOS_FILE_NOT_FOUND = 2,
    DOS_PATH_NOT_FOUND = 3,
    DOS_TOO_MANY_OPEN = 4,
    DOS_ACCESS_DENIED = 5,
    DOS_INVALID_HANDLE = 6,
    DOS_ARENA_DAMAGED = 7,
    DOS_NOT_ENOUGH_MEMORY = 8,
    DOS_INVALID_BLOCK = 9,
    DOS_INVALID_ACCESS = 12,
    DOS_SEEK_ERROR = 25,
};

enum : uint8_t { DEVICE_NONE = 0, DEVICE_CON, DEVICE_NUL, DEVICE_OTHER };

struct DosName {
    uint8_t device;  // DEVICE_*: the name is a character device
    char text[13];   // "NAME.EXT" (a device: its name alone)
};

// Parses `in` (at most `limit` bytes, NUL-terminated). Returns DOS_OK, or
// DOS_PATH_NOT_FOUND (another drive, a folder other than the root, an empty
// component) or DOS_FILE_NOT_FOUND (no name, a character DOS does not allow
// in a name).
uint8_t ParseDosName(const char* in, uint16_t limit, DosName* out);

// What INT 21h AH=60h gives back: "C:\NAME.EXT", or "C:/CON" for a device.
void TrueName(const DosName& name, char out[16]);

#endif
