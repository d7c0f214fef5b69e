#include "vpc/memory.h"

#include <algorithm>
#include <cstring>

namespace vpc {

Memory::Memory(uint32_t extendedKiB)
    : bytes_(0x100000u + uint64_t(extendedKiB) * 1024u, 0),
      writtenPages_(((bytes_.size() >> kPageShift) + 63) / 64 + 1, 0) {}

void Memory::written(uint32_t physical, uint32_t n) {
    if (n == 0) return;
    for (uint32_t page = physical >> kPageShift, last = (physical + n - 1) >> kPageShift; page <= last; ++page)
        writtenPages_[page >> 6] |= uint64_t(1) << (page & 63);
}

void Memory::clear() {
    if (untracked_) {
        std::memset(bytes_.data(), 0, bytes_.size());
    } else {
        for (size_t word = 0; word < writtenPages_.size(); ++word)
            for (uint64_t bits = writtenPages_[word]; bits != 0; bits &= bits - 1) {
                const size_t start = ((word << 6) + size_t(__builtin_ctzll(bits))) << kPageShift;
                const size_t page = size_t(1) << kPageShift;
                if (start < bytes_.size()) std::memset(bytes_.data() + start, 0, std::min(page, bytes_.size() - start));
            }
    }
    std::fill(writtenPages_.begin(), writtenPages_.end(), 0);
    setA20(false);
}

void Memory::setA20(bool on) {
    if (on == a20_) return;
    a20_ = on;
    if (onA20Change) onA20Change(on);
}

uint8_t Memory::read8(uint32_t linear) const {
    uint32_t p = physical(linear);
    return p < bytes_.size() ? bytes_[p] : 0xFF;
}

uint16_t Memory::read16(uint32_t linear) const {
    return static_cast<uint16_t>(read8(linear) | read8(linear + 1) << 8);
}

uint32_t Memory::read32(uint32_t linear) const {
    return uint32_t(read16(linear)) | uint32_t(read16(linear + 2)) << 16;
}

void Memory::write8(uint32_t linear, uint8_t v) {
    uint32_t p = physical(linear);
    if (p < bytes_.size()) {
        bytes_[p] = v;
        writtenPages_[p >> (kPageShift + 6)] |= uint64_t(1) << ((p >> kPageShift) & 63);
    }
}

void Memory::write16(uint32_t linear, uint16_t v) {
    write8(linear, static_cast<uint8_t>(v));
    write8(linear + 1, static_cast<uint8_t>(v >> 8));
}

void Memory::write32(uint32_t linear, uint32_t v) {
    write16(linear, static_cast<uint16_t>(v));
    write16(linear + 2, static_cast<uint16_t>(v >> 16));
}

// Ranges go in pieces that stay inside one megabyte, so that each piece maps
// to one run of physical bytes whatever the A20 gate does; a piece beyond
// installed memory reads FFh and drops writes. The linear address wraps at
// 4 GiB as a 32-bit address does.
template <typename Piece>
static void forPieces(uint32_t linear, uint32_t n, Piece piece) {
    uint32_t done = 0;
    while (done < n) {
        uint32_t at = linear + done;
        uint32_t room = 0x100000u - (at & 0xFFFFFu);
        uint32_t len = n - done < room ? n - done : room;
        piece(at, done, len);
        done += len;
    }
}

void Memory::read(uint32_t linear, void* dst, uint32_t n) const {
    auto* d = static_cast<uint8_t*>(dst);
    forPieces(linear, n, [&](uint32_t at, uint32_t done, uint32_t len) {
        uint32_t p = physical(at);
        uint32_t inside = p < bytes_.size() ? static_cast<uint32_t>(bytes_.size()) - p : 0;
        if (inside > len) inside = len;
        if (inside) std::memcpy(d + done, bytes_.data() + p, inside);
        if (inside < len) std::memset(d + done + inside, 0xFF, len - inside);
    });
}

void Memory::write(uint32_t linear, const void* src, uint32_t n) {
    const auto* s = static_cast<const uint8_t*>(src);
    forPieces(linear, n, [&](uint32_t at, uint32_t done, uint32_t len) {
        uint32_t p = physical(at);
        uint32_t inside = p < bytes_.size() ? static_cast<uint32_t>(bytes_.size()) - p : 0;
        if (inside > len) inside = len;
        if (inside) {
            std::memcpy(bytes_.data() + p, s + done, inside);
            written(p, inside);
        }
    });
}

void Memory::fill(uint32_t linear, uint8_t v, uint32_t n) {
    forPieces(linear, n, [&](uint32_t at, uint32_t, uint32_t len) {
        uint32_t p = physical(at);
        uint32_t inside = p < bytes_.size() ? static_cast<uint32_t>(bytes_.size()) - p : 0;
        if (inside > len) inside = len;
        if (inside) {
            std::memset(bytes_.data() + p, v, inside);
            written(p, inside);
        }
    });
}

void Memory::movePhysical(uint32_t dst, uint32_t src, uint32_t n) {
    std::memmove(bytes_.data() + dst, bytes_.data() + src, n);
    written(dst, n);
}

void Memory::writePhysical(uint32_t physical, const void* src, uint32_t n) {
    std::memcpy(bytes_.data() + physical, src, n);
    written(physical, n);
}

}  // namespace vpc
