// The BIOS services of the virtual PC: INT 15h (E820h memory map, E801h, 88h,
// the A20 gate, the firmware flag word) and INT 1Ah (the real-time clock).
#ifndef KOVDOS_VPC_BIOS_H
#define KOVDOS_VPC_BIOS_H

#include <cstdint>
#include <vector>

#include "vpc/board.h"
#include "vpc/regs.h"

namespace vpc {

class Pc;

class Bios {
public:
    static constexpr uint32_t kSmap = 0x534D4150;  // "SMAP"
    static constexpr uint32_t kContinuationBase = 0x00010000;
    static constexpr uint32_t kContinuationStep = 20;
    static constexpr uint64_t kClockReadUs = 1000;  // each INT 1Ah AH=02h takes this long

    explicit Bios(Pc& pc);

    void int15(Regs& r);
    void int1a(Regs& r);

    uint16_t firmwareFlags() const { return flags_; }
    const std::vector<E820Entry>& e820Map() const { return map_; }

private:
    void e820(Regs& r);
    static void unsupported(Regs& r);
    void a20Switch(bool on);

    Pc& pc_;
    std::vector<E820Entry> map_;
    uint16_t flags_;
};

}  // namespace vpc

#endif
