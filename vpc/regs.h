// The register block that the virtual PC's services read and write: the same
// shape for the native engine (through the machine seam) and the cpu engine
// (from and to Unicorn's registers).
#ifndef KOVDOS_VPC_REGS_H
#define KOVDOS_VPC_REGS_H

#include <cstdint>

namespace vpc {

struct Regs {
    uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0, esi = 0, edi = 0, ebp = 0;
    uint16_t ds = 0, es = 0;
    uint16_t flags = 0;  // bit 0: carry

    uint16_t ax() const { return static_cast<uint16_t>(eax); }
    uint8_t ah() const { return static_cast<uint8_t>(eax >> 8); }
    uint8_t al() const { return static_cast<uint8_t>(eax); }
    uint16_t bx() const { return static_cast<uint16_t>(ebx); }
    uint8_t bl() const { return static_cast<uint8_t>(ebx); }
    uint16_t cx() const { return static_cast<uint16_t>(ecx); }
    uint16_t dx() const { return static_cast<uint16_t>(edx); }
    uint8_t dh() const { return static_cast<uint8_t>(edx >> 8); }
    uint8_t dl() const { return static_cast<uint8_t>(edx); }
    uint16_t si() const { return static_cast<uint16_t>(esi); }
    uint16_t di() const { return static_cast<uint16_t>(edi); }
    void setAx(uint16_t v) { eax = (eax & 0xFFFF0000u) | v; }
    void setAh(uint8_t v) { eax = (eax & 0xFFFF00FFu) | (uint32_t(v) << 8); }
    void setAl(uint8_t v) { eax = (eax & 0xFFFFFF00u) | v; }
    void setBx(uint16_t v) { ebx = (ebx & 0xFFFF0000u) | v; }
    void setBl(uint8_t v) { ebx = (ebx & 0xFFFFFF00u) | v; }
    void setCx(uint16_t v) { ecx = (ecx & 0xFFFF0000u) | v; }
    void setDx(uint16_t v) { edx = (edx & 0xFFFF0000u) | v; }
    void setDh(uint8_t v) { edx = (edx & 0xFFFF00FFu) | (uint32_t(v) << 8); }
    void setDl(uint8_t v) { edx = (edx & 0xFFFFFF00u) | v; }
    void setCarry(bool c) { flags = c ? (flags | 1u) : (flags & ~1u); }
    bool carry() const { return flags & 1u; }
};

}  // namespace vpc

#endif
