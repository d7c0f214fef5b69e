// 64-bit division for the DOS program, built from 32-bit DIV steps and a
// shift-subtract loop (the 386 has no 64-bit divide, and the host's libgcc is
// 32-bit code that cannot run in 16-bit mode). Division by zero gives 0.
#ifndef KOVDOS_PLATFORM_DOS_DOS_DIV64_H
#define KOVDOS_PLATFORM_DOS_DOS_DIV64_H

#include <stdint.h>

uint64_t DosUDivMod64(uint64_t n, uint64_t d, uint64_t* rem);
// C semantics: the quotient is truncated towards zero, the remainder has the
// sign of the dividend.
int64_t DosSDivMod64(int64_t n, int64_t d, int64_t* rem);

#endif
