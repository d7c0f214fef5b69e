#include "vpc/memory.h"

#include <cstring>

namespace vpc {

Memory::Memory(uint32_t extendedKiB) : bytes_(0x100000u + uint64_t(extendedKiB) * 1024u, 0) {}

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
    if (p < bytes_.size()) bytes_[p] = v;
}

void Memory::write16(uint32_t linear, uint16_t v) {
    write8(linear, static_cast<uint8_t>(v));
    write8(linear + 1, static_cast<uint8_t>(v >> 8));
}

void Memory::write32(uint32_t linear, uint32_t v) {
    write16(linear, static_cast<uint16_t>(v));
    write16(linear + 2, static_cast<uint16_t>(v >> 16));
}

// Byte by byte: with A20 off a range may cross into the wrapped megabyte, and
// the bus decides per address.
void Memory::read(uint32_t linear, void* dst, uint32_t n) const {
    auto* d = static_cast<uint8_t*>(dst);
    for (uint32_t i = 0; i < n; ++i) d[i] = read8(linear + i);
}

void Memory::write(uint32_t linear, const void* src, uint32_t n) {
    const auto* s = static_cast<const uint8_t*>(src);
    for (uint32_t i = 0; i < n; ++i) write8(linear + i, s[i]);
}

void Memory::fill(uint32_t linear, uint8_t v, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) write8(linear + i, v);
}

}  // namespace vpc
