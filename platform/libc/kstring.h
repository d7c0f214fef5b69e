// String, memory and character helpers of the program's C library subset.
#ifndef KOVDOS_PLATFORM_LIBC_KSTRING_H
#define KOVDOS_PLATFORM_LIBC_KSTRING_H

#include <stdint.h>

uint32_t kstrlen(const char* s);
int kstrcmp(const char* a, const char* b);
int kstrncmp(const char* a, const char* b, uint32_t n);
// Copies at most size - 1 characters and always terminates (size > 0);
// returns kstrlen(src), so a result >= size means the text was cut.
uint32_t kstrlcpy(char* dst, const char* src, uint32_t size);
int kmemcmp(const void* a, const void* b, uint32_t n);
void* kmemcpy(void* dst, const void* src, uint32_t n);
void* kmemset(void* dst, int value, uint32_t n);
// The first byte equal to `value` among the n bytes at p, or null.
const void* kmemchr(const void* p, int value, uint32_t n);
int ktolower(int c);
int ktoupper(int c);
int kisxdigit(int c);
int kisspace(int c);
int kisdigit(int c);

#endif
