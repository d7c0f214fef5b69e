// The interrupt bridge: software interrupts serviced by the virtual PC or
// delivered through the program's own vectors, processor exceptions, port
// accesses and the XMS far call, with the register block both ways.
#include "tools/kovsim/cpu_engine_internal.h"

#include <optional>
#include <string>

namespace kovsim::cpu {

const char* exceptionName(uint32_t n) {
    switch (n) {
    case 0: return "#DE (divide error)";
    case 1: return "#DB (debug)";
    case 4: return "#OF (overflow)";
    case 5: return "#BR (bound range)";
    case 6: return "#UD (invalid opcode)";
    case 7: return "#NM (no coprocessor)";
    case 8: return "#DF (double fault)";
    case 10: return "#TS (invalid TSS)";
    case 11: return "#NP (segment not present)";
    case 12: return "#SS (stack fault)";
    case 13: return "#GP (general protection)";
    case 14: return "#PF (page fault)";
    case 16: return "#MF (coprocessor error)";
    case 17: return "#AC (alignment check)";
    default: return "exception";
    }
}

vpc::Regs Engine::readRegs() const {
    vpc::Regs r;
    r.eax = reg(UC_X86_REG_EAX);
    r.ebx = reg(UC_X86_REG_EBX);
    r.ecx = reg(UC_X86_REG_ECX);
    r.edx = reg(UC_X86_REG_EDX);
    r.esi = reg(UC_X86_REG_ESI);
    r.edi = reg(UC_X86_REG_EDI);
    r.ebp = reg(UC_X86_REG_EBP);
    r.ds = seg(UC_X86_REG_DS);
    r.es = seg(UC_X86_REG_ES);
    r.flags = static_cast<uint16_t>(reg(UC_X86_REG_EFLAGS));
    return r;
}

void Engine::writeRegs(const vpc::Regs& r) {
    setReg(UC_X86_REG_EAX, r.eax);
    setReg(UC_X86_REG_EBX, r.ebx);
    setReg(UC_X86_REG_ECX, r.ecx);
    setReg(UC_X86_REG_EDX, r.edx);
    setReg(UC_X86_REG_ESI, r.esi);
    setReg(UC_X86_REG_EDI, r.edi);
    setReg(UC_X86_REG_EBP, r.ebp);
    if (seg(UC_X86_REG_DS) != r.ds) setSeg(UC_X86_REG_DS, r.ds);
    if (seg(UC_X86_REG_ES) != r.es) setSeg(UC_X86_REG_ES, r.es);
}

void Engine::interrupt(uint32_t n) {
    if (stopped()) {
        uc_emu_stop(uc_);
        return;
    }
    const uint8_t vector = static_cast<uint8_t>(n);
    const uint16_t cs = seg(UC_X86_REG_CS);
    const uint16_t ip = static_cast<uint16_t>(reg(UC_X86_REG_EIP));
    const vpc::Memory& m = pc_.memory();
    const uint32_t intAt = cs * 16u + static_cast<uint16_t>(ip - 2);
    const uint32_t oneByteAt = cs * 16u + static_cast<uint16_t>(ip - 1);
    // A software interrupt leaves IP past its instruction; a fault leaves it
    // at the faulting instruction.
    const bool software = (m.read8(intAt) == 0xCD && m.read8(intAt + 1) == vector) ||
                          (vector == 3 && m.read8(oneByteAt) == 0xCC) ||
                          (vector == 4 && m.read8(oneByteAt) == 0xCE) ||
                          (vector == 1 && m.read8(oneByteAt) == 0xF1);
    if (!software) {
        clearExceptionInFlight();
        if (vectorAt(vector) != defaultVector_[vector]) {
            deliver(vector, ip);  // the program's handler; IP at the faulting instruction
            return;
        }
        fault(std::string("processor exception ") + exceptionName(n) + " at " + where() +
              ", and the program has no handler for INT " + hex(n, 2) + "h");
        return;
    }
    const bool fromStub = intAt == linearOf(defaultVector_[vector]);
    if (fromStub || vectorAt(vector) == defaultVector_[vector]) {
        service(vector);
        return;
    }
    deliver(vector, ip);
}

void Engine::service(uint8_t vector) {
    vpc::Regs r = readRegs();
    const uint32_t flagsBefore = reg(UC_X86_REG_EFLAGS);
    if (vector == 0x20) {
        // INT 20h ends the program with code 0, as AH=4Ch with AL=0 does.
        vpc::Regs exit = r;
        exit.eax = 0x4C00;
        pc_.interrupt(0x21, exit);
        stopIfDone();
        return;
    }
    const bool setsGpVector = vector == 0x21 && r.ax() == 0x250D;
    pc_.interrupt(vector, r);
    if (vector == 0x21)
        if (std::optional<vpc::Dos::HandlerCall> call = pc_.dos().takeHandlerCall()) {
            enterHandler(*call, flagsBefore);
            return;
        }
    writeRegs(r);
    // A handler the program puts on INT 0Dh through DOS is watched like one it
    // writes into the vector table itself.
    if (setsGpVector) watchProbe();
    // The arithmetic flags come from the service (CF above all); IF, TF, DF stay.
    constexpr uint32_t kStatusFlags = 0x08D5u;
    setReg(UC_X86_REG_EFLAGS, (flagsBefore & ~kStatusFlags) | (r.flags & kStatusFlags));
    stopIfDone();
}

// As a real-mode processor enters an interrupt: push FLAGS, CS and IP, clear
// IF and TF, continue at the vector.
void Engine::deliver(uint8_t vector, uint16_t returnIp) {
    const uint32_t flags = reg(UC_X86_REG_EFLAGS);
    const uint16_t cs = seg(UC_X86_REG_CS);
    const uint16_t ss = seg(UC_X86_REG_SS);
    uint16_t sp = static_cast<uint16_t>(reg(UC_X86_REG_ESP));
    vpc::Memory& m = pc_.memory();
    sp = static_cast<uint16_t>(sp - 2);
    m.write16(ss * 16u + sp, static_cast<uint16_t>(flags));
    sp = static_cast<uint16_t>(sp - 2);
    m.write16(ss * 16u + sp, cs);
    sp = static_cast<uint16_t>(sp - 2);
    m.write16(ss * 16u + sp, returnIp);
    setReg(UC_X86_REG_ESP, (reg(UC_X86_REG_ESP) & 0xFFFF0000u) | sp);
    setReg(UC_X86_REG_EFLAGS, flags & ~0x0300u);
    const uint32_t target = vectorAt(vector);
    setSeg(UC_X86_REG_CS, static_cast<uint16_t>(target >> 16));
    setReg(UC_X86_REG_EIP, target & 0xFFFFu);
}

uint32_t Engine::portIn(uint32_t port, int size) {
    if (stopped()) {
        uc_emu_stop(uc_);
        return 0xFFFFFFFFu;
    }
    uint32_t value = 0;
    for (int i = 0; i < size; ++i) {
        value |= uint32_t(pc_.portIn(static_cast<uint16_t>(port + i))) << (8 * i);
        if (stopped()) break;
    }
    stopIfDone();
    return value;
}

void Engine::portOut(uint32_t port, int size, uint32_t value) {
    if (stopped()) {
        uc_emu_stop(uc_);
        return;
    }
    const vpc::Regs r = readRegs();
    for (int i = 0; i < size && !stopped(); ++i)
        pc_.portOut(static_cast<uint16_t>(port + i), static_cast<uint8_t>(value >> (8 * i)), r);
    stopIfDone();
}

void Engine::xmsCall() {
    if (stopped()) {
        uc_emu_stop(uc_);
        return;
    }
    vpc::Regs r = readRegs();
    pc_.farCall(pc_.xmsEntry(), r);
    writeRegs(r);
    stopIfDone();
}

}  // namespace kovsim::cpu
