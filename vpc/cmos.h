// The CMOS RAM of the real-time clock at ports 70h (index) and 71h (data): 128
// bytes. Bit 7 of every index write is the NMI mask (set: NMI masked).
#ifndef KOVDOS_VPC_CMOS_H
#define KOVDOS_VPC_CMOS_H

#include <array>
#include <cstdint>

namespace vpc {

class Pc;

class Cmos {
public:
    explicit Cmos(Pc& pc);

    uint8_t portIn(uint16_t port);
    void portOut(uint16_t port, uint8_t value);

    uint8_t index() const { return index_; }
    // Direct access for set-up and inspection (no port protocol, no NMI change).
    uint8_t reg(uint8_t i) const { return ram_[i & 0x7F]; }
    void setReg(uint8_t i, uint8_t v) { ram_[i & 0x7F] = v; }
    // The standard AT checksum over 10h-2Dh, as stored at 2Eh (high) and 2Fh.
    uint16_t storedChecksum() const { return static_cast<uint16_t>(ram_[0x2E] << 8 | ram_[0x2F]); }
    uint16_t computedChecksum() const;

private:
    Pc& pc_;
    std::array<uint8_t, 128> ram_{};
    uint8_t index_ = 0x0D;
};

}  // namespace vpc

#endif
