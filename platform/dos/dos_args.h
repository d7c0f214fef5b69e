// The program's arguments as a DOS start-up builds them: the command tail of
// the PSP split on blanks and tabs, and the program's own path from the end of
// the environment block. Pure functions, so that they can be checked anywhere.
#ifndef KOVDOS_PLATFORM_DOS_DOS_ARGS_H
#define KOVDOS_PLATFORM_DOS_DOS_ARGS_H

#include <stdint.h>

enum {
    DOS_TAIL_MAX = 127,                    // bytes of the PSP's command tail
    DOS_ARGS_MAX = (DOS_TAIL_MAX + 1) / 2  // one-character words between single blanks
};

// Splits `tail` (the `length` bytes after the PSP's length byte) in place:
// words separated by blanks and tabs, ending at the first CR or NUL or after
// `length` bytes. Stores at most `maxArgs` word pointers into `argv` and
// returns their number; words beyond `maxArgs` are dropped. `tail` needs room
// for `length` + 1 bytes (a terminator is written after the last word).
uint16_t DosSplitCommandTail(char* tail, uint16_t length, char** argv, uint16_t maxArgs);

// Finds the program's path in the environment block at `envLinear`: after the
// last variable comes an empty string, a word count (1 or more), then the
// path. Copies it into `out` (cut to `size` - 1 characters, always
// terminated) and returns 1; returns 0 with `out` empty when the block has no
// path within its 32 KiB. `read` fetches one byte by linear address.
uint16_t DosProgramPath(uint8_t (*read)(uint32_t linear), uint32_t envLinear, char* out,
                        uint16_t size);

#endif
