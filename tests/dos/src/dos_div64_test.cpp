// 64-bit division of the DOS runtime (__udivdi3 and friends) against the host.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "platform/dos/dos_div64.h"

namespace {

void CheckUnsigned(uint64_t n, uint64_t d) {
    uint64_t r = 12345;
    uint64_t q = DosUDivMod64(n, d, &r);
    EXPECT_EQ(q, n / d) << n << " / " << d;
    EXPECT_EQ(r, n % d) << n << " % " << d;
}

void CheckSigned(int64_t n, int64_t d) {
    int64_t r = 12345;
    int64_t q = DosSDivMod64(n, d, &r);
    EXPECT_EQ(q, n / d) << n << " / " << d;
    EXPECT_EQ(r, n % d) << n << " % " << d;
}

TEST(DosDiv64, UnsignedEdges) {
    const uint64_t max = ~0ull;
    const std::vector<std::pair<uint64_t, uint64_t>> cases = {
        {0, 1}, {1, 1}, {max, 1}, {max, max}, {max - 1, max},
        {0x123456789ABCDEFull, 1000},          // 32-bit divisor, high word above it
        {0x00000005FFFFFFFFull, 7},            // high word below the divisor
        {0xFFFFFFFF00000000ull, 0xFFFFFFFFull},
        {max, 0x100000000ull},                 // smallest 33-bit divisor
        {max, 0x8000000000000000ull},          // divisor with the top bit set
        {0x8000000000000000ull, 0x8000000000000001ull},
        {0x7FFFFFFFFFFFFFFFull, 0x100000001ull},
        {0x100000000ull, 0x100000001ull},      // divisor above the dividend
        {8 * 1024 * 1024ull * 100, 8 * 1024 * 1024ull},
    };
    for (const auto& c : cases) CheckUnsigned(c.first, c.second);
}

TEST(DosDiv64, SignedTruncatesTowardsZero) {
    const int64_t min = INT64_MIN, max = INT64_MAX;
    const std::vector<std::pair<int64_t, int64_t>> cases = {
        {7, 2}, {-7, 2}, {7, -2}, {-7, -2}, {-1, 3}, {0, -5},
        {min, 1}, {min, 3}, {min, max}, {max, min}, {min, -0x100000000ll},
        {-0x123456789ABCDEFll, 1000}, {0x123456789ABCDEFll, -0x100000007ll},
    };
    for (const auto& c : cases) CheckSigned(c.first, c.second);
}

// Pseudo-random operands of every bit length on both sides.
TEST(DosDiv64, AgreesWithTheHostOnMixedLengths) {
    std::mt19937_64 rng(20261222);
    for (int i = 0; i < 20000; ++i) {
        uint64_t n = rng() >> (rng() % 64);
        uint64_t d = rng() >> (rng() % 64);
        if (d == 0) d = 1;
        CheckUnsigned(n, d);
        CheckSigned(static_cast<int64_t>(n) * ((i & 1) ? -1 : 1),
                    static_cast<int64_t>(d >> 1 | 1) * ((i & 2) ? -1 : 1));
    }
}

TEST(DosDiv64, DivisionByZeroGivesZero) {
    uint64_t r = 1;
    EXPECT_EQ(DosUDivMod64(99, 0, &r), 0u);
    EXPECT_EQ(r, 0u);
}

}  // namespace
