// Unicorn set up for the program: the memory mapped, the hooks that bring its
// interrupts, ports, far calls and control-register writes to the engine, and
// the registers as DOS leaves them for a new program.
#include "tools/kovsim/cpu_engine_internal.h"

#include <stdexcept>
#include <string>

namespace kovsim::cpu {

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + what + ": " + uc_strerror(err));
}

void Engine::setUp(const LoadedProgram& p) {
    check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), "opening the x86 engine");
    inFlightOffset_ = ExceptionInFlightOffset();
    segmentCaches_ = SegmentCacheOffset();
    // Without the segment caches the limits cannot be known: nothing is guarded.
    guarded_ = segmentCaches_ >= 0;
    readSegments();
    mapMemory(true);
    pc_.memory().onA20Change = [this](bool) { mapMemory(false); };

    // The vectors as the program finds them; an interrupt through a vector
    // still at its value, or from that vector's stub, enters the virtual PC.
    for (unsigned n = 0; n < 256; ++n) defaultVector_[n] = vectorAt(static_cast<uint8_t>(n));

    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(onInterrupt), this, 1, 0),
          "adding the interrupt hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(onIn), this, 1, 0, UC_X86_INS_IN),
          "adding the IN hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(onOut), this, 1, 0, UC_X86_INS_OUT),
          "adding the OUT hook");
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED, reinterpret_cast<void*>(onUnmapped), this, 1, 0),
          "adding the memory hook");
    // A write hook on a small range costs nothing measurable. (A read hook,
    // of any range, is not used: with one in place Unicorn 2.0.1 returns from
    // the program's INT 21h calls to wrong addresses.)
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(onVectorWrite), this, 0x34, 0x37),
          "adding the INT 0Dh vector hook");
    // Writes above the line, for their segment's limit (nothing is mapped
    // there while guarded); the RAM map's hooks come with the mapping.
    check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(onWrite), this, kLine, 0xFFFFFFFFu),
          "adding the write hook above the line");
    hookKnownProbe(p);
    hookControlWrites(p);
    if (const uint32_t entry = pc_.xmsEntry()) {
        const uint64_t at = linearOf(entry);
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onXms), this, at, at),
              "adding the XMS entry hook");
    }

    // The program's INT 23h and INT 24h handlers are run here and return
    // into the virtual DOS.
    pc_.dos().allowHandlerCalls();
    const uint32_t returns = kDosReturnSegment * 16u;
    for (uint16_t off : {kBreakReturn, kCriticalReturn}) pc_.memory().write8(returns + off, 0xF4);
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onHandlerReturn), this,
                      returns + kBreakReturn, returns + kCriticalReturn),
          "adding the DOS return hook");

    if (pc_.board().protectedMode) hostStatusWord(p);

    // Registers as DOS leaves them for a new program; CR0 with ET as a 386
    // reports it, and the real-mode IVT in IDTR.
    setReg(UC_X86_REG_CR0, 0x00000010u);
    uc_x86_mmr idtr{};
    idtr.limit = 0x3FF;
    uc_reg_write(uc_, UC_X86_REG_IDTR, &idtr);
    for (int id : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                   UC_X86_REG_EDI, UC_X86_REG_EBP})
        setReg(id, 0);
    setSeg(UC_X86_REG_DS, p.psp);
    setSeg(UC_X86_REG_ES, p.psp);
    setSeg(UC_X86_REG_SS, p.ss);
    setReg(UC_X86_REG_ESP, p.sp);
    setSeg(UC_X86_REG_CS, p.cs);
    setReg(UC_X86_REG_EIP, p.ip);
    setReg(UC_X86_REG_EFLAGS, 0x0202);
}

// A board that puts the program under a protected-mode host: the machine
// status word reads PE set there, while the program itself runs in real mode
// (as in virtual-8086 mode). Unicorn cannot be both, so each SMSW to a
// register in the program's image gets a hook on the instruction after it
// that sets PE in the register it wrote.
void Engine::hostStatusWord(const LoadedProgram& p) {
    const vpc::Memory& m = pc_.memory();
    for (uint32_t at = p.imageLinear; at + 3 <= p.imageLinear + p.imageSize; ++at) {
        if (m.read8(at) != 0x0F || m.read8(at + 1) != 0x01) continue;
        const uint8_t modrm = m.read8(at + 2);
        if ((modrm & 0xF8) != 0xE0) continue;  // mod 3, reg 4: SMSW to a register
        smswTargets_[at + 3] = modrm & 7;
    }
    uc_hook hook;
    for (const auto& [after, target] : smswTargets_) {
        (void)target;
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onAfterSmsw), this, after, after),
              "adding the machine status word hook");
    }
}

void Engine::setProtectionBit(uint64_t address) {
    static const int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                 UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    auto it = smswTargets_.find(address);
    if (it == smswTargets_.end()) return;
    setReg(kRegs[it->second], reg(kRegs[it->second]) | 1u);
}

}  // namespace kovsim::cpu
