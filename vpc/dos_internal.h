// What the virtual DOS's files share: the longest name a call takes, the hex
// digits of its log lines and the copies of a caller's buffer. Only
// vpc/dos*.cpp include it.
#ifndef KOVDOS_VPC_DOS_INTERNAL_H
#define KOVDOS_VPC_DOS_INTERNAL_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "vpc/memory.h"

namespace vpc {

constexpr uint32_t kMaxPath = 128;

inline std::string Hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

// `n` bytes of a buffer at seg:off, copied in pieces: its offset wraps at
// 64 KiB, as a real-mode address does.
template <typename Piece>
void ForSegmentPieces(uint16_t seg, uint16_t off, uint32_t n, Piece piece) {
    const uint32_t base = uint32_t(seg) << 4;
    for (uint32_t done = 0, at = off; done < n; at = 0) {
        const uint32_t length = std::min<uint32_t>(n - done, 0x10000u - at);
        piece(base + at, done, length);
        done += length;
    }
}

inline void ReadBuffer(const Memory& m, uint16_t seg, uint16_t off, void* dst, uint32_t n) {
    ForSegmentPieces(seg, off, n, [&](uint32_t linear, uint32_t done, uint32_t length) {
        m.read(linear, static_cast<uint8_t*>(dst) + done, length);
    });
}

inline void WriteBuffer(Memory& m, uint16_t seg, uint16_t off, const void* src, uint32_t n) {
    ForSegmentPieces(seg, off, n, [&](uint32_t linear, uint32_t done, uint32_t length) {
        m.write(linear, static_cast<const uint8_t*>(src) + done, length);
    });
}

}  // namespace vpc

#endif
