// Functions that gcc calls on its own in the DOS program: the memory block
// helpers, 64-bit division and the pure-virtual trap. Pointers are offsets in
// the data segment (DS = ES = SS), so the string instructions need no segment
// changes; the 32-bit forms take the full 32-bit count.
#include <stddef.h>
#include <stdint.h>

#include "platform/dos/dos_div64.h"

extern "C" {

void* memcpy(void* dst, const void* src, size_t n) {
    void* d = dst;
    asm volatile("rep movsb (%%esi), %%es:(%%edi)" : "+D"(d), "+S"(src), "+c"(n) : : "memory");
    return dst;
}

void* memmove(void* dst, const void* src, size_t n) {
    uintptr_t d = (uintptr_t)dst, s = (uintptr_t)src;
    if (d <= s || d >= s + n) return memcpy(dst, src, n);
    // Overlap with the destination above the source: copy downwards.
    d += n - 1;
    s += n - 1;
    asm volatile("std\n\trep movsb (%%esi), %%es:(%%edi)\n\tcld"
                 : "+D"(d), "+S"(s), "+c"(n)
                 :
                 : "memory", "cc");
    return dst;
}

void* memset(void* dst, int value, size_t n) {
    void* d = dst;
    asm volatile("rep stosb %%al, %%es:(%%edi)" : "+D"(d), "+c"(n) : "a"(value) : "memory");
    return dst;
}

void* memchr(const void* p, int value, size_t n) {
    if (n == 0) return 0;
    uintptr_t d = (uintptr_t)p;
    bool found;
    asm volatile("repne scasb %%es:(%%edi), %%al"
                 : "+D"(d), "+c"(n), "=@ccz"(found)
                 : "a"(value)
                 : "memory");
    return found ? (void*)(d - 1) : 0;
}

int memcmp(const void* a, const void* b, size_t n) {
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (size_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

uint64_t __udivdi3(uint64_t n, uint64_t d) { return DosUDivMod64(n, d, 0); }

uint64_t __umoddi3(uint64_t n, uint64_t d) {
    uint64_t r;
    DosUDivMod64(n, d, &r);
    return r;
}

int64_t __divdi3(int64_t n, int64_t d) { return DosSDivMod64(n, d, 0); }

int64_t __moddi3(int64_t n, int64_t d) {
    int64_t r;
    DosSDivMod64(n, d, &r);
    return r;
}

// Called through a vtable slot that has no implementation: end the process
// with exit code FFh (nothing can be trusted for a cleaner exit).
void __cxa_pure_virtual(void) {
    asm volatile("movw $0x4CFF, %%ax\n\tint $0x21" : : : "eax");
    for (;;) {
    }
}

}  // extern "C"
