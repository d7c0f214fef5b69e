// String, memory and character helpers (ASCII only).
#include "platform/libc/kstring.h"

// gcc may turn a byte loop into a call to memcpy/memset/memcmp; kmemcmp must
// stay a loop of its own (its result is the difference of the first unequal
// bytes).
#if defined(__GNUC__) && !defined(__clang__)
#define KLOOP __attribute__((optimize("no-tree-loop-distribute-patterns")))
#else
#define KLOOP
#endif

uint32_t kstrlen(const char* s) {
    uint32_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

int kstrcmp(const char* a, const char* b) {
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    while (*p != 0 && *p == *q) {
        ++p;
        ++q;
    }
    return (int)*p - (int)*q;
}

int kstrncmp(const char* a, const char* b, uint32_t n) {
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (; n != 0; --n, ++p, ++q) {
        if (*p != *q) return (int)*p - (int)*q;
        if (*p == 0) break;
    }
    return 0;
}

uint32_t kstrlcpy(char* dst, const char* src, uint32_t size) {
    uint32_t len = kstrlen(src);
    if (size != 0) {
        uint32_t n = len < size - 1 ? len : size - 1;
        for (uint32_t i = 0; i < n; ++i) dst[i] = src[i];
        dst[n] = 0;
    }
    return len;
}

KLOOP int kmemcmp(const void* a, const void* b, uint32_t n) {
    const unsigned char* p = (const unsigned char*)a;
    const unsigned char* q = (const unsigned char*)b;
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return (int)p[i] - (int)q[i];
    return 0;
}

// The block moves, fills and the byte scan are the runtime's memcpy, memset
// and memchr (string instructions in the DOS program's runtime), not loops.
void* kmemcpy(void* dst, const void* src, uint32_t n) { return __builtin_memcpy(dst, src, n); }

void* kmemset(void* dst, int value, uint32_t n) { return __builtin_memset(dst, value, n); }

const void* kmemchr(const void* p, int value, uint32_t n) { return __builtin_memchr(p, value, n); }

int ktolower(int c) { return (c >= 'A' && c <= 'Z') ? c + ('a' - 'A') : c; }
int ktoupper(int c) { return (c >= 'a' && c <= 'z') ? c - ('a' - 'A') : c; }
int kisdigit(int c) { return c >= '0' && c <= '9'; }
int kisxdigit(int c) { return kisdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int kisspace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
