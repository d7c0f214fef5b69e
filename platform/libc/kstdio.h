// The program's C library subset: buffered streams (kstream.cpp) and formatted
// printing (kformat.cpp) over DOS INT 21h, reached through the machine seam.
// The same code runs in the DOS program and in the Linux build (where the
// virtual PC's DOS answers INT 21h). Names carry a `k` prefix so that they
// never collide with the host's library.
#ifndef KOVDOS_PLATFORM_LIBC_KSTDIO_H
#define KOVDOS_PLATFORM_LIBC_KSTDIO_H

#include <stdarg.h>
#include <stdint.h>

#include "platform/far_pointer.h"

struct KFile;

enum { KSEEK_SET = 0, KSEEK_CUR = 1, KSEEK_END = 2 };
enum { KEOF = -1 };

// Modes used by the program: "rb", "r+b", "w+b".
KFile* kfopen(const char* name, const char* mode);
int kfclose(KFile* f);  // 0 on success
int kfflush(KFile* f);
// Item reads and writes into near buffers and into conventional far buffers.
// `size` * `count` may exceed 64 KiB for the far forms. Return whole items.
uint32_t kfread(void* buffer, uint32_t size, uint32_t count, KFile* f);
uint32_t kfwrite(const void* buffer, uint32_t size, uint32_t count, KFile* f);
uint32_t kfreadFar(FarPtr buffer, uint32_t size, uint32_t count, KFile* f);
uint32_t kfwriteFar(FarPtr buffer, uint32_t size, uint32_t count, KFile* f);
int kfseek(KFile* f, int32_t offset, int whence);  // 0 on success
int32_t kftell(KFile* f);
int kfgetc(KFile* f);  // KEOF at the end or on error
// The bytes the stream has read ahead and not yet handed out, reading its next
// buffer full when there are none: their count (0 at the end of the file or
// on an error), *data pointing at them. kfskip hands out n of them (n at most
// that count), as n kfgetc calls would.
uint16_t kfpeek(KFile* f, const uint8_t** data);
void kfskip(KFile* f, uint16_t n);
int kfeof(KFile* f);
// 1 when the stream is a character device (a name such as NUL, CON, AUX or
// PRN opens the device, not a file), 0 for a file, -1 when DOS does not say
// (INT 21h AX=4400h, bit 7 of DX).
int kfisdevice(KFile* f);

// Formatted printing for exactly the conversions the program uses:
// %s %c %d %u %x %X with 'l', flags '0' and '-', widths, and %%. int and
// long are fetched by their own types (the same width on DOS, not on Linux).
// kprintf writes to DOS handle 1 before it returns, each "\n" as CR LF.
int kprintf(const char* format, ...) __attribute__((format(printf, 1, 2)));
int kvprintf(const char* format, va_list args);
// Bounded: never writes more than `size` bytes, always terminates when size > 0;
// returns the length the full text would have had.
int ksnprintf(char* buffer, uint32_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int kvsnprintf(char* buffer, uint32_t size, const char* format, va_list args);
// Writes the bytes of a near buffer (at most 32 KiB) to DOS handle 1 in one
// call, as they are: no line-end translation, a caller that means a line end
// writes CR LF.
void kconsoleWrite(char* bytes, uint16_t length);

// Forgets every stream and empties the heap without any DOS call: the state of
// a freshly started process (the Linux build runs the program more than once).
void klibcReset(void);

// Flushes and closes every open stream, then ends the process (INT 21h AH=4Ch).
[[noreturn]] void kexit(int code);

#endif
