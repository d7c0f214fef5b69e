// Formatted printing for the conversions the program uses, into a bounded
// string or to the console (DOS handle 1, in pieces of up to 128 bytes, each
// "\n" as CR LF). One engine serves both.
#include "platform/libc/kstdio.h"

#include <stdarg.h>

#include "platform/libc/kstring.h"

namespace {

enum { PIECE_SIZE = 128 };

// Where formatted text goes: a bounded string, or DOS handle 1 in pieces.
struct Sink {
    char* out;
    uint32_t size;   // string: capacity including the terminator
    uint32_t total;  // characters produced so far
    bool console;
    uint16_t pending;
    char piece[PIECE_SIZE];
};

void Put(Sink* s, char c) {
    if (s->console) {
        // Standard output is a text stream: a line end goes out as CR LF (a
        // bare LF only moves the cursor down on a DOS console). The pair is
        // never split between two writes.
        if (s->pending + 2 > PIECE_SIZE) {
            kconsoleWrite(s->piece, s->pending);
            s->pending = 0;
        }
        if (c == '\n') s->piece[s->pending++] = '\r';
        s->piece[s->pending++] = c;
    } else if (s->size != 0 && s->total < s->size - 1) {
        s->out[s->total] = c;
    }
    ++s->total;
}

void Pad(Sink* s, char c, int n) {
    for (; n > 0; --n) Put(s, c);
}

enum { FLAG_LEFT = 1, FLAG_ZERO = 2 };

void PutField(Sink* s, const char* text, uint32_t len, int width, int flags) {
    int pad = width > (int)len ? width - (int)len : 0;
    if (!(flags & FLAG_LEFT)) Pad(s, ' ', pad);
    for (uint32_t i = 0; i < len; ++i) Put(s, text[i]);
    if (flags & FLAG_LEFT) Pad(s, ' ', pad);
}

void PutNumber(Sink* s, unsigned long value, bool negative, unsigned base, bool upper, int width,
               int flags) {
    char digits[24];
    int n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    do {
        digits[n++] = set[value % base];
        value /= base;
    } while (value != 0);
    int len = n + (negative ? 1 : 0);
    int pad = width > len ? width - len : 0;
    if (flags & FLAG_LEFT) {
        if (negative) Put(s, '-');
        while (n > 0) Put(s, digits[--n]);
        Pad(s, ' ', pad);
    } else if (flags & FLAG_ZERO) {
        if (negative) Put(s, '-');
        Pad(s, '0', pad);
        while (n > 0) Put(s, digits[--n]);
    } else {
        Pad(s, ' ', pad);
        if (negative) Put(s, '-');
        while (n > 0) Put(s, digits[--n]);
    }
}

void Format(Sink* s, const char* format, va_list args) {
    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            Put(s, *p);
            continue;
        }
        const char* start = p;
        int flags = 0;
        for (++p; *p == '-' || *p == '0'; ++p) flags |= (*p == '-') ? FLAG_LEFT : FLAG_ZERO;
        int width = 0;
        for (; kisdigit(*p); ++p) width = width * 10 + (*p - '0');
        bool isLong = false;
        if (*p == 'l') {
            isLong = true;
            ++p;
        }
        switch (*p) {
        case 'd':
        case 'i': {
            long v = isLong ? va_arg(args, long) : (long)va_arg(args, int);
            bool negative = v < 0;
            unsigned long u = negative ? 0ul - (unsigned long)v : (unsigned long)v;
            PutNumber(s, u, negative, 10, false, width, flags);
            break;
        }
        case 'u':
        case 'x':
        case 'X': {
            unsigned long v = isLong ? va_arg(args, unsigned long)
                                     : (unsigned long)va_arg(args, unsigned int);
            PutNumber(s, v, false, *p == 'u' ? 10 : 16, *p == 'X', width, flags);
            break;
        }
        case 'c': {
            char c = (char)va_arg(args, int);
            PutField(s, &c, 1, width, flags);
            break;
        }
        case 's': {
            const char* text = va_arg(args, const char*);
            if (text == 0) text = "(null)";
            PutField(s, text, kstrlen(text), width, flags);
            break;
        }
        case '%':
            Put(s, '%');
            break;
        default:
            // Not a conversion this library knows: show it as written.
            for (const char* q = start; q <= p && *q != 0; ++q) Put(s, *q);
            if (*p == 0) return;
            break;
        }
    }
}

}  // namespace

int kvsnprintf(char* buffer, uint32_t size, const char* format, va_list args) {
    Sink s;
    s.out = buffer;
    s.size = size;
    s.total = 0;
    s.console = false;
    s.pending = 0;
    Format(&s, format, args);
    if (size != 0) buffer[s.total < size - 1 ? s.total : size - 1] = 0;
    return (int)s.total;
}

int ksnprintf(char* buffer, uint32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = kvsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int kvprintf(const char* format, va_list args) {
    Sink s;
    s.out = 0;
    s.size = 0;
    s.total = 0;
    s.console = true;
    s.pending = 0;
    Format(&s, format, args);
    kconsoleWrite(s.piece, s.pending);
    return (int)s.total;
}

int kprintf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    int n = kvprintf(format, args);
    va_end(args);
    return n;
}
