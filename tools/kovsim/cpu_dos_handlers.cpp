// The program's INT 23h and INT 24h handlers, which the virtual DOS calls
// from inside an INT 21h call: run as the program's own code on its stack, and
// their return taken back into the virtual DOS.
#include "tools/kovsim/cpu_engine_internal.h"

#include <string>

namespace kovsim::cpu {

// DOS calls the program's INT 23h or INT 24h handler from inside the INT 21h
// call, on the program's stack: the interrupt frame returns into the virtual
// DOS (handlerReturned). Under the INT 24h frame lie the call's registers and
// its own interrupt frame, as DOS leaves them there.
void Engine::enterHandler(const vpc::Dos::HandlerCall& call, uint32_t flags) {
    RunningHandler h;
    h.call = call;
    h.cs = seg(UC_X86_REG_CS);
    h.afterIp = static_cast<uint16_t>(reg(UC_X86_REG_EIP));
    h.intIp = static_cast<uint16_t>(h.afterIp - 2);
    h.sp = static_cast<uint16_t>(reg(UC_X86_REG_ESP));
    h.flags = flags;
    const uint16_t ss = seg(UC_X86_REG_SS);
    uint16_t sp = h.sp;
    vpc::Memory& m = pc_.memory();
    auto push = [&](uint32_t v) {
        sp = static_cast<uint16_t>(sp - 2);
        m.write16(ss * 16u + sp, static_cast<uint16_t>(v));
    };
    const vpc::Regs& c = call.call;
    if (call.vector == 0x24) {
        push(flags);
        push(h.cs);
        push(h.afterIp);
        for (uint32_t v : {uint32_t(c.es), uint32_t(c.ds), c.ebp, c.edi, c.esi, c.edx, c.ecx, c.ebx, c.eax}) push(v);
    }
    push(flags);
    push(kDosReturnSegment);
    push(call.vector == 0x23 ? kBreakReturn : kCriticalReturn);
    h.returnSp = static_cast<uint16_t>(sp + 6);
    writeRegs(call.entry);
    setReg(UC_X86_REG_ESP, (reg(UC_X86_REG_ESP) & 0xFFFF0000u) | sp);
    setReg(UC_X86_REG_EFLAGS, flags & ~0x0300u);
    const uint32_t target = vectorAt(call.vector);
    setSeg(UC_X86_REG_CS, static_cast<uint16_t>(target >> 16));
    setReg(UC_X86_REG_EIP, target & 0xFFFFu);
    handler_ = h;
}

// The handler came back into the virtual DOS: the call is done again from
// the start (its INT 21h instruction runs again), fails, or DOS ends the
// program.
void Engine::handlerReturned(uint32_t address) {
    if (stopped()) {
        uc_emu_stop(uc_);
        return;
    }
    const uint16_t offset = static_cast<uint16_t>(address - kDosReturnSegment * 16u);
    if (!handler_ || offset != (handler_->call.vector == 0x23 ? kBreakReturn : kCriticalReturn)) {
        fault("the program ran into the virtual DOS at " + hex(kDosReturnSegment, 4) + ":" + hex(offset, 4) +
              ", where no handler it was given returns");
        return;
    }
    const RunningHandler h = *handler_;
    handler_.reset();
    const uint16_t sp = static_cast<uint16_t>(reg(UC_X86_REG_ESP));
    auto resume = [&](uint16_t ip, uint32_t flags) {
        setReg(UC_X86_REG_ESP, (reg(UC_X86_REG_ESP) & 0xFFFF0000u) | h.sp);
        setReg(UC_X86_REG_EFLAGS, flags);
        setSeg(UC_X86_REG_CS, h.cs);
        setReg(UC_X86_REG_EIP, ip);
        redirected_ = true;
        uc_emu_stop(uc_);
    };
    // IRET (or RETF 2) takes the whole frame; RETF leaves its FLAGS.
    const bool retf = h.call.vector == 0x23 && sp == static_cast<uint16_t>(h.returnSp - 2);
    if (sp != h.returnSp && !retf) {
        fault("the program's INT " + hex(h.call.vector, 2) + "h handler returned with SP " + hex(sp, 4) +
              "h, not " + hex(h.returnSp, 4) + "h");
        return;
    }
    if (h.call.vector == 0x23) {
        pc_.dos().breakHandlerReturned(retf && (reg(UC_X86_REG_EFLAGS) & 1u) != 0);
        if (stopped()) {
            uc_emu_stop(uc_);
            return;
        }
        // With the registers as the handler left them.
        resume(h.intIp, retf ? h.flags : reg(UC_X86_REG_EFLAGS));
        return;
    }
    const vpc::Dos::CriticalAction action =
        pc_.dos().criticalHandlerReturned(static_cast<uint8_t>(reg(UC_X86_REG_EAX)));
    if (stopped()) {
        uc_emu_stop(uc_);
        return;
    }
    // DOS goes on with the call's registers, from its own copy of them.
    writeRegs(h.call.call);
    if (action == vpc::Dos::CriticalAction::Retry) {
        resume(h.intIp, h.flags);
        return;
    }
    setReg(UC_X86_REG_EAX, (h.call.call.eax & 0xFFFF0000u) | vpc::kDosFailOnInt24);
    resume(h.afterIp, h.flags | 1u);
}

}  // namespace kovsim::cpu
