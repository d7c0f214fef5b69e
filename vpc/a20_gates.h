// The A20 line of a chipset behind its two gates: the 8042's output port bit 1
// and port 92h's bit 1 ("fast A20"). The board says how they combine
// (a20Gates): "last", the gate written last decides (one line that both
// drive, as on Bochs and QEMU), or "either", A20 is on while either gate is.
// The line is the memory's A20 (vpc/memory.h).
#ifndef KOVDOS_VPC_A20_GATES_H
#define KOVDOS_VPC_A20_GATES_H

namespace vpc {

class Memory;

class A20Gates {
public:
    enum class Rule { Last, Either };
    A20Gates(Memory& memory, Rule rule, bool kbc, bool port92, bool line);

    void writeKbc(bool on);
    void writePort92(bool on);
    // Both gates at once: what a BIOS or an XMS driver that keeps them in step does.
    void writeBoth(bool on);

    bool kbc() const { return kbc_; }
    bool port92() const { return port92_; }

private:
    void apply(bool lastWritten);

    Memory& memory_;
    Rule rule_;
    bool kbc_, port92_;
};

}  // namespace vpc

#endif
