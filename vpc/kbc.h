// The 8042 keyboard controller at ports 60h (data) and 64h (status/command).
//
// Strict about the input buffer: a byte written to 60h or 64h fills it, and
// the status register (64h) shows bit 1 (input buffer full) until the
// controller has taken the byte, which is after the next status read. A byte
// written while the buffer is still full is lost, as on a real controller
// (logged as "kbc_lost"). Output port bit 1 is the A20 gate, bit 0 the
// processor's reset line (0 resets the machine).
#ifndef KOVDOS_VPC_KBC_H
#define KOVDOS_VPC_KBC_H

#include <cstdint>

namespace vpc {

class Pc;

class Kbc {
public:
    explicit Kbc(Pc& pc);

    uint8_t portIn(uint16_t port);
    void portOut(uint16_t port, uint8_t value);

    uint8_t outputPort() const { return outputPort_; }
    uint32_t lostBytes() const { return lost_; }

private:
    void accept(uint16_t port, uint8_t value);
    void setOutputPort(uint8_t value);

    Pc& pc_;
    bool neverReady_;
    bool inputFull_ = false;
    bool outputFull_ = false;
    uint8_t output_ = 0;          // byte waiting in the output buffer
    uint8_t pendingCommand_ = 0;  // command waiting for its data byte
    uint8_t outputPort_;
    uint32_t lost_ = 0;
};

}  // namespace vpc

#endif
