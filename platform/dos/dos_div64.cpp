// 64-bit division without a 64-bit divide instruction.
#include "platform/dos/dos_div64.h"

namespace {

// (hi:lo) / d with hi < d, so the quotient fits 32 bits: one DIV instruction.
inline uint32_t Div64By32(uint32_t hi, uint32_t lo, uint32_t d, uint32_t* rem) {
    uint32_t q, r;
    asm("divl %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
    *rem = r;
    return q;
}

}  // namespace

uint64_t DosUDivMod64(uint64_t n, uint64_t d, uint64_t* rem) {
    uint64_t q;
    uint64_t r;
    if (d == 0) {
        q = 0;
        r = 0;
    } else if ((d >> 32) == 0) {
        // Long division in two 32-bit digits.
        uint32_t d32 = (uint32_t)d;
        uint32_t nh = (uint32_t)(n >> 32), nl = (uint32_t)n;
        uint32_t qh = 0, r32 = nh;
        if (nh >= d32) qh = Div64By32(0, nh, d32, &r32);
        uint32_t ql = Div64By32(r32, nl, d32, &r32);
        q = ((uint64_t)qh << 32) | ql;
        r = r32;
    } else {
        // The divisor has 33 bits or more, so the quotient has at most 32:
        // restoring division over the bits where the divisor fits.
        q = 0;
        r = n;
        int shift = 0;
        while ((d << shift) < r && ((d << shift) >> 63) == 0) ++shift;
        for (; shift >= 0; --shift) {
            q <<= 1;
            uint64_t part = d << shift;
            if (r >= part) {
                r -= part;
                q |= 1;
            }
        }
    }
    if (rem) *rem = r;
    return q;
}

int64_t DosSDivMod64(int64_t n, int64_t d, int64_t* rem) {
    bool negN = n < 0, negD = d < 0;
    uint64_t un = negN ? 0 - (uint64_t)n : (uint64_t)n;
    uint64_t ud = negD ? 0 - (uint64_t)d : (uint64_t)d;
    uint64_t ur;
    uint64_t uq = DosUDivMod64(un, ud, &ur);
    if (rem) *rem = negN ? (int64_t)(0 - ur) : (int64_t)ur;
    return (negN != negD) ? (int64_t)(0 - uq) : (int64_t)uq;
}
