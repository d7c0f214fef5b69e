#include "vpc/kbc.h"

#include "vpc/a20_gates.h"
#include "vpc/pc.h"

namespace vpc {

// Output port after power-on: reset line high (bit 0), A20 (bit 1) as the
// controller's gate stands, keyboard clock and data high.
Kbc::Kbc(Pc& pc) : pc_(pc), neverReady_(pc.board().kbcNeverReady) {
    outputPort_ = static_cast<uint8_t>(0xDD | (pc.a20Gates().kbc() ? 0x02 : 0x00));
}

uint8_t Kbc::portIn(uint16_t port) {
    if (port == 0x60) {
        outputFull_ = false;
        return output_;
    }
    // Status: bit 0 output buffer full, bit 1 input buffer full, bit 2 system
    // flag (self test passed).
    uint8_t status = static_cast<uint8_t>(0x04 | (outputFull_ ? 0x01 : 0) | (inputFull_ ? 0x02 : 0));
    if (neverReady_) return status | 0x02;
    // The controller takes the byte while the status is being read: the read
    // that saw the buffer full is the last one that does.
    inputFull_ = false;
    return status;
}

void Kbc::portOut(uint16_t port, uint8_t value) {
    if (neverReady_ || inputFull_) {
        ++lost_;
        pc_.log().add(Event{"kbc_lost", {{"port", port}, {"value", value}},
                            neverReady_ ? "controller never ready" : "written while the input buffer was full"});
        return;
    }
    inputFull_ = true;
    accept(port, value);
}

void Kbc::accept(uint16_t port, uint8_t value) {
    if (port == 0x60) {
        if (pendingCommand_ == 0xD1) {
            pendingCommand_ = 0;
            setOutputPort(value);
        } else {
            pendingCommand_ = 0;  // a byte for the keyboard itself: ignored
        }
        return;
    }
    pendingCommand_ = 0;
    switch (value) {
    case 0xD1: pendingCommand_ = 0xD1; break;  // write output port: data byte follows on 60h
    case 0xD0:                                 // read output port
        // Bit 1 is the controller's own gate, whatever port 92h did.
        output_ = static_cast<uint8_t>((outputPort_ & ~0x02) | (pc_.a20Gates().kbc() ? 0x02 : 0x00));
        outputFull_ = true;
        break;
    case 0xDD: setOutputPort(outputPort_ & ~0x02); break;  // A20 off (common extension)
    case 0xDF: setOutputPort(outputPort_ | 0x02); break;   // A20 on
    case 0xFE: pc_.setStop({Stop::Reset, 0, "reset pulsed by the keyboard controller (command FEh)"}); break;
    case 0xFF: break;  // pulse no output lines
    default:
        if (value >= 0xF0 && !(value & 0x01))
            pc_.setStop({Stop::Reset, 0, "reset pulsed by the keyboard controller"});
        break;  // other commands (F0h-FFh pulse lines; bit 0 low pulses reset)
    }
}

void Kbc::setOutputPort(uint8_t value) {
    outputPort_ = value;
    pc_.log().add(Event{"kbc_output_port",
                        {{"value", value},
                         {"a20", (value & 0x02) ? 1u : 0u},
                         {"interrupts", pc_.cpu().interruptsEnabled ? 1u : 0u}},
                        ""});
    pc_.a20Gates().writeKbc((value & 0x02) != 0);
    if (!(value & 0x01)) pc_.setStop({Stop::Reset, 0, "keyboard controller output port bit 0 cleared (processor reset)"});
}

}  // namespace vpc
