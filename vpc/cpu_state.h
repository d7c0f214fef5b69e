// The processor state that the native engine models (the cpu engine has
// Unicorn's): machine status word, descriptor-table registers and the hidden
// segment limits of DS and ES, which a real processor enforces.
#ifndef KOVDOS_VPC_CPU_STATE_H
#define KOVDOS_VPC_CPU_STATE_H

#include <array>
#include <cstdint>

namespace vpc {

struct CpuState {
    uint16_t msw = 0x0010;                 // ET set; PE when the board puts us under a host
    std::array<uint8_t, 6> gdtr{};         // as SGDT stores it
    std::array<uint8_t, 6> idtr{0xFF, 0x03, 0, 0, 0, 0};  // real-mode IVT
    uint32_t dsLimit = 0xFFFF;
    uint32_t esLimit = 0xFFFF;
    bool interruptsEnabled = true;
    bool nmiMasked = false;
};

}  // namespace vpc

#endif
