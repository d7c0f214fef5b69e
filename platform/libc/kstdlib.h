// A small near heap for list nodes: a fixed arena in the program's data
// segment, first fit, the same in both builds.
#ifndef KOVDOS_PLATFORM_LIBC_KSTDLIB_H
#define KOVDOS_PLATFORM_LIBC_KSTDLIB_H

#include <stdint.h>

void* kmalloc(uint32_t size);  // 0 when the arena is full
void kfree(void* p);  // 0, a pointer not from kmalloc or one freed already: ignored
// Empties the arena (every earlier pointer becomes invalid): for a fresh run.
void kmallocReset(void);

#endif
