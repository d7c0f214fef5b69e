// ksnprintf against the host's snprintf over a table of formats and values,
// for every buffer bound that matters.
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/libc/kstdio.h"

// The formats come from a table, and one test feeds deliberately unknown ones.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

namespace {

// Checks the formatter by running the same format, argument and buffer bound through it and
// through the host's vsnprintf, then comparing return values and whole buffers. Each table row
// names the C type of its argument; Call turns the stored value into that type and passes it to
// Ours or Host, two variadic wrappers with the same signature. Unknown conversions have no defined
// host result, so they are checked against fixed text instead.
enum Kind { NONE, INT, UINT, LONG, ULONG, STR, CHR };

struct Case {
    const char* format;
    Kind kind;
    // Wide enough to hold both INT_MIN and 4294967295 unchanged; Call narrows it to the type the
    // format expects. Rows of kind STR use text instead.
    long long number;
    const char* text;
};

const Case kCases[] = {
    {"plain text", NONE, 0, nullptr},
    {"100%% sure", NONE, 0, nullptr},
    {"%d", INT, 0, nullptr},
    {"%d", INT, -1, nullptr},
    {"%d", INT, INT_MIN, nullptr},
    {"%d", INT, INT_MAX, nullptr},
    {"%2d", INT, 7, nullptr},
    {"%2d", INT, 123, nullptr},
    {"%2d", INT, -5, nullptr},
    {"%04d", INT, 42, nullptr},
    {"%04d", INT, -42, nullptr},
    {"%04d", INT, 123456, nullptr},
    {"%-5d|", INT, -3, nullptr},
    {"%-05d|", INT, 9, nullptr},
    {"%u", UINT, 4294967295LL, nullptr},
    {"%x", UINT, 0, nullptr},
    {"%x", UINT, 0xDEADBEEF, nullptr},
    {"%X", UINT, 0xDEADBEEF, nullptr},
    {"%04x", UINT, 0xA, nullptr},
    {"%04x", UINT, 0x12345, nullptr},
    {"%X", INT, -1, nullptr},
    {"%lX", ULONG, 0xFFFF0000LL, nullptr},
    {"%08lX", ULONG, 0x1234ABLL, nullptr},
    {"%08lX", ULONG, 0, nullptr},
    {"%08lx", ULONG, 0xFFFE0000LL, nullptr},
    {"%lu", ULONG, 4000000000LL, nullptr},
    {"%ld", LONG, -2147483647LL - 1, nullptr},
    {"%ld", LONG, 2147483647LL, nullptr},
    {"[%s]", STR, 0, ""},
    {"[%s]", STR, 0, "abc"},
    {"[%6s]", STR, 0, "abc"},
    {"[%-6s]", STR, 0, "abc"},
    {"[%2s]", STR, 0, "abcdef"},
    {"\nERROR: %s\n\n", STR, 0, "Out of memory"},
    {"[%c]", CHR, 'A', nullptr},
    {"[%3c]", CHR, 'z', nullptr},
    {"[%-3c]", CHR, 'z', nullptr},
    {"[%c]", CHR, 0, nullptr},
    {"block %2d at %08lX\r", NONE, 0, nullptr},  // arguments given below
};

// Runs `f` (ksnprintf or snprintf) with the case's argument.
template <typename F>
int Call(F f, char* buffer, size_t size, const Case& c) {
    // A variadic callee reads its arguments by the types the format implies, so the cast must
    // match the conversion. Passing the long long itself would be undefined.
    switch (c.kind) {
    case INT: return f(buffer, size, c.format, static_cast<int>(c.number));
    case UINT: return f(buffer, size, c.format, static_cast<unsigned>(c.number));
    case LONG: return f(buffer, size, c.format, static_cast<long>(c.number));
    case ULONG: return f(buffer, size, c.format, static_cast<unsigned long>(c.number));
    case STR: return f(buffer, size, c.format, c.text);
    case CHR: return f(buffer, size, c.format, static_cast<int>(c.number));
    case NONE:
        // Only the "block" row contains "%2d" under NONE, and it gives "block  3 at 000E0000\r".
        // "100%% sure" has a percent sign too but takes no argument.
        if (std::strchr(c.format, '%') && std::strstr(c.format, "%2d"))
            return f(buffer, size, c.format, 3, 0x000E0000ul);
        return f(buffer, size, c.format);
    }
    return -1;
}

int Ours(char* b, size_t n, const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    int r = kvsnprintf(b, static_cast<uint32_t>(n), fmt, a);
    va_end(a);
    return r;
}

int Host(char* b, size_t n, const char* fmt, ...) {
    va_list a;
    va_start(a, fmt);
    int r = std::vsnprintf(b, n, fmt, a);
    va_end(a);
    return r;
}

TEST(Format, MatchesHostForEveryBound) {
    for (const Case& c : kCases) {
        // Size 0 must write nothing and size 1 only the terminator; 2 and 5 cut most rows, and 64
        // holds the longest in full.
        for (size_t size : {0, 1, 2, 5, 64}) {
            char ours[80], host[80];
            // The same fill in both buffers makes a stray write past the bound show up as a
            // difference. Comparing memory rather than strings also covers "[%c]" with character
            // 0, whose output goes on after the zero byte.
            std::memset(ours, 0x55, sizeof ours);
            std::memset(host, 0x55, sizeof host);
            int a = Call(Ours, ours, size, c);
            int b = Call(Host, host, size, c);
            SCOPED_TRACE(std::string("format \"") + c.format + "\" size " + std::to_string(size));
            EXPECT_EQ(a, b);
            // Same bytes written, including the terminator, and nothing past the bound.
            EXPECT_EQ(0, std::memcmp(ours, host, sizeof ours));
        }
    }
}

TEST(Format, UnknownConversionIsShownAsWritten) {
    char b[32];
    // Both the unknown "%q" and the lone "%" at the end are copied through, so the result is as
    // long as the format: 8 characters.
    EXPECT_EQ(8, ksnprintf(b, sizeof b, "a %q b %"));
    EXPECT_STREQ("a %q b %", b);
}

TEST(Format, LongTextIsCutButLengthIsFull) {
    std::string big(300, 'x');
    char b[100];
    // The return value counts the uncut text, 1 + 300 + 1 + 2 = 304, while the buffer keeps 99
    // characters and the terminator.
    EXPECT_EQ(304, ksnprintf(b, sizeof b, "<%s>..", big.c_str()));
    EXPECT_EQ(99u, std::strlen(b));
    EXPECT_EQ('<', b[0]);
}

}  // namespace
