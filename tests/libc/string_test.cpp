// String and character helpers against the host's C library.
#include <cctype>
#include <cstring>

#include <gtest/gtest.h>

#include "platform/libc/kstring.h"

namespace {

// Runs the string helpers beside their host counterparts, or against fixed results for the bounded
// copy. Comparison results pass through Sign first, because C fixes only whether they are
// negative, zero or positive, not their size.
int Sign(int v) { return (v > 0) - (v < 0); }

TEST(String, ComparesAgreeWithHost) {
    struct Case {
        const char* a;
        const char* b;
        uint32_t n;
    } cases[] = {
        {"", "", 0},          {"abc", "abc", 3},  {"abc", "abd", 3}, {"abc", "abd", 2},
        {"ab", "abc", 5},     {"abc", "ab", 5},   {"\x80", "\x7f", 1}, {"x", "y", 0},
        {"ROMID", "ROMIE", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(Sign(std::strcmp(c.a, c.b)), Sign(kstrcmp(c.a, c.b)));
        EXPECT_EQ(Sign(std::strncmp(c.a, c.b, c.n)), Sign(kstrncmp(c.a, c.b, c.n)));
        size_t la = std::strlen(c.a) + 1;
        // Stops at the shorter string's terminator so neither literal is read past its end: "ab"
        // and "abc" compare 3 bytes, the last being 0 against 'c'.
        size_t n = std::min(la, std::strlen(c.b) + 1);
        EXPECT_EQ(Sign(std::memcmp(c.a, c.b, n)), Sign(kmemcmp(c.a, c.b, static_cast<uint32_t>(n))));
    }
}

TEST(String, LcpyCutsAndTerminates) {
    struct Case {
        const char* src;
        uint32_t size;
        const char* expect;
    } cases[] = {{"hello", 10, "hello"}, {"hello", 6, "hello"}, {"hello", 5, "hell"},
                 {"hello", 1, ""},       {"", 4, ""}};
    for (const Case& c : cases) {
        char buf[12];
        std::memset(buf, '#', sizeof buf);
        EXPECT_EQ(std::strlen(c.src), kstrlcpy(buf, c.src, c.size));
        EXPECT_STREQ(c.expect, buf);
        // With size 5, "hell" and its terminator fill indexes 0 to 4, so index 5 must still hold
        // the fill.
        EXPECT_EQ('#', buf[c.size]) << "wrote past the bound";
    }
    // Size 0 leaves no room even for a terminator, yet the full source length is still returned.
    char untouched = '#';
    EXPECT_EQ(5u, kstrlcpy(&untouched, "hello", 0));
    EXPECT_EQ('#', untouched);
}

TEST(String, CharacterClassesAreAsciiOnly) {
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(std::tolower(c), ktolower(c));
        EXPECT_EQ(std::toupper(c), ktoupper(c));
        // The double negation is needed because a true result may be any nonzero value.
        EXPECT_EQ(!!std::isxdigit(c), !!kisxdigit(c));
        EXPECT_EQ(!!std::isspace(c), !!kisspace(c));
        EXPECT_EQ(!!std::isdigit(c), !!kisdigit(c));
    }
}

}  // namespace
