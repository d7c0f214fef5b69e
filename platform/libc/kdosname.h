// The names DOS gives files: INT 21h AH=60h (TRUENAME).
#ifndef KOVDOS_PLATFORM_LIBC_KDOSNAME_H
#define KOVDOS_PLATFORM_LIBC_KDOSNAME_H

enum { KTRUENAME_SIZE = 128 };

// Writes the name as DOS resolves it into `out` (KTRUENAME_SIZE bytes): drive,
// full path from the root, upper case, every component cut to 8.3, "." and
// ".." resolved ("C:\SUB\NEW.ROM"; a device named without a folder is
// "C:/NUL"). 0 on success; -1, with `out` empty, when DOS refuses the name
// or does not offer the function.
int ktruename(const char* name, char* out);

#endif
