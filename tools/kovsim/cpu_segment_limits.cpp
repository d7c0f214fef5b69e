// Unicorn does not enforce segment limits in real mode. The engine does, in
// three ways:
//
// - Above the line (1 MiB + 64 KiB), where only an offset beyond FFFFh
//   reaches, nothing is mapped while no data segment (DS, ES, FS, GS, SS) has
//   a limit that reaches there: any access traps and ends the run (unmapped).
//   The limits change only through a segment load in protected mode, so they
//   are read again after each write of CR0 in the program's image
//   (segmentsMayHaveChanged), and the guard follows.
// - While one does, writes above the line are checked against the limit of
//   the segment the instruction uses (memoryWrite). Reads there are not: a
//   read hook breaks RETF in Unicorn 2.0.1, and a read-after hook does not
//   know its instruction.
// - While the program has its own INT 0Dh handler in place (the
//   segment-limit probe), every instruction is checked before it runs: a
//   memory operand with a 32-bit offset beyond its segment's limit raises
//   #GP through that handler, as a real processor would (checkLimits).
#include "tools/kovsim/cpu_engine_internal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace kovsim::cpu {

namespace {

std::string bytes(uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

void Engine::watchProbe() {
    if (watchHook_ || segmentCaches_ < 0) return;
    if (uc_hook_add(uc_, &watchHook_, UC_HOOK_CODE, reinterpret_cast<void*>(onWatchedInstruction), this, 1, 0) !=
        UC_ERR_OK) {
        watchHook_ = 0;
        return;
    }
    // Blocks translated before the hook was added run unwatched: IP is not
    // exact inside a memory hook, so neither leaving the current block nor
    // stopping there is safe. A probe named by the program's link map is
    // hooked exactly from the start (hookKnownProbe).
}

// The program's probe read, when its link map names it (probeOffset in the
// code segment): a hook on that one address checks it exactly, also when the
// handler was put in place in the same translated block.
void Engine::hookKnownProbe(const LoadedProgram& p) {
    if (segmentCaches_ < 0 || !p.probeOffset) return;
    const uint64_t at = uint64_t(p.cs) * 16u + *p.probeOffset;
    uc_hook hook;
    check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onWatchedInstruction), this, at, at),
          "adding the probe hook");
}

bool Engine::dataSegmentReachesAboveLine() const {
    for (int s : {kES, kSS, kDS, kFS, kGS})
        if (uint64_t(segments_[s].base) + segments_[s].limit >= kLine) return true;
    return false;
}

void Engine::segmentsMayHaveChanged() {
    readSegments();
    const bool guard = !dataSegmentReachesAboveLine();
    if (guard == guarded_) return;
    guarded_ = guard;
    mapMemory(false);
}

// Every MOV to CR0 (0F 22 /0, a register operand) and LMSW (0F 01 /6) in the
// program's image gets a hook on the instruction after it: entering and
// leaving protected mode bracket the only segment loads that change limits.
void Engine::hookControlWrites(const LoadedProgram& p) {
    if (segmentCaches_ < 0) return;
    const vpc::Memory& m = pc_.memory();
    std::vector<uint64_t> after;
    for (uint32_t at = p.imageLinear; at + 3 <= p.imageLinear + p.imageSize; ++at) {
        if (m.read8(at) != 0x0F) continue;
        const uint8_t op = m.read8(at + 1), modrm = m.read8(at + 2);
        if (op == 0x22 && (modrm & 0xF8) == 0xC0) {
            after.push_back(at + 3);
        } else if (op == 0x01 && ((modrm >> 3) & 7) == 6) {
            uint8_t b[16];
            m.read(at, b, sizeof b);
            const Instruction lmsw = DecodeInstruction(b, sizeof b);
            if (lmsw.length) after.push_back(at + lmsw.length);
        }
    }
    uc_hook hook;
    for (uint64_t a : after)
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onAfterControlWrite), this, a, a),
              "adding a control register hook");
}

Instruction Engine::decodedAt(uint32_t linear) {
    uint8_t b[16];
    pc_.memory().read(linear, b, sizeof b);
    auto it = decoded_.find(linear);
    if (it == decoded_.end() || std::memcmp(it->second.bytes, b, sizeof b) != 0) {
        Decoded d;
        std::memcpy(d.bytes, b, sizeof b);
        d.insn = DecodeInstruction(b, sizeof b);
        it = decoded_.insert_or_assign(linear, d).first;
    }
    return it->second.insn;
}

// The segment a write of this instruction goes through when it lands above
// the line (never the stack there: a real-mode stack ends below FFFF:FFFF);
// -1 when the instruction is not known.
int Engine::writeSegment(const Instruction& in) {
    if (!in.length) return -1;
    if (in.writesDest) return kES;
    return in.memory ? in.segment : kSS;
}

void Engine::generalRegs(uint32_t regs[8]) const {
    static const int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                 UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    for (int i = 0; i < 8; ++i) regs[i] = reg(kRegs[i]);
}

// "0116:1234 (67 66 8B 03)": CS:IP of the instruction at `linear` and its bytes.
std::string Engine::instructionText(uint32_t linear) {
    const uint16_t cs = seg(UC_X86_REG_CS);
    const Instruction in = decodedAt(linear);
    std::string text = hex(cs, 4) + ":" + hex(static_cast<uint16_t>(linear - cs * 16u), 4) + " (";
    const size_t n = in.length ? in.length : 8;
    for (size_t i = 0; i < n; ++i) text += (i ? " " : "") + hex(pc_.memory().read8(linear + uint32_t(i)), 2);
    return text + ")";
}

std::string Engine::limitFault(const char* what, uint32_t address, uint32_t size, int segment, uint32_t linearIp,
                               const std::string& who) {
    const SegmentCache& s = segments_[segment >= 0 ? segment : kDS];
    std::string msg = std::string(what) + " of " + bytes(size) + " at " + hex(address, 8) + "h";
    if (segment >= 0)
        msg += " through " + std::string(SegmentName(segment)) + " (offset " + hex(address - s.base, 8) +
               "h, limit " + hex(s.limit, 8) + "h, " + (segment == kSS ? "#SS" : "#GP") + ")";
    else
        msg += " beyond the 64 KiB limits of the data segments (#GP)";
    msg += ", by " + (who.empty() ? "the instruction at " + instructionText(linearIp) : who);
    pc_.log().add(vpc::Event{"segment_limit",
                             {{"linear", address}, {"size", size}, {"segment", uint64_t(segment < 0 ? 6 : segment)},
                              {"limit", s.limit}},
                             msg});
    return msg;
}

// A write above the line while some data segment reaches there: the
// instruction (IP is exact in a write hook) names the segment.
void Engine::checkWriteLimit(uint32_t address, uint32_t size) {
    const uint32_t ip = hookIp();
    const int segment = writeSegment(decodedAt(ip));
    if (segment < 0) return;  // some data segment reaches there: it may be the one
    auto beyond = [&] {
        const SegmentCache& s = segments_[segment];
        return address < s.base || uint64_t(address - s.base) + size - 1 > s.limit;
    };
    if (!beyond()) return;
    readSegments();  // the limits as they are this moment
    if (!beyond()) return;
    pc_.setStop({vpc::Stop::Fault, 0, limitFault("write", address, size, segment, ip, "")});
    uc_emu_stop(uc_);
}

void Engine::checkLimits(uint64_t address) {
    if (stopped() || pendingGp_) return;
    if (vectorAt(0x0D) == defaultVector_[0x0D]) {
        if (watchHook_) uc_hook_del(uc_, watchHook_);
        watchHook_ = 0;
        return;
    }
    const Instruction in = decodedAt(static_cast<uint32_t>(address));
    if (!in.length || !in.addr32) return;  // 16-bit offsets stay inside a 64 KiB limit
    if (!in.memory && !in.readsSource && !in.readsDest && !in.writesDest) return;
    uint32_t regs[8];
    generalRegs(regs);
    struct Access {
        int segment;
        uint32_t offset, size;
    } accesses[3];
    int n = 0;
    if (in.memory) accesses[n++] = {in.segment, OperandOffset(in, regs), in.size ? in.size : 1u};
    if (in.readsSource) accesses[n++] = {in.sourceSegment, regs[kRegSI], in.elementSize};
    if (in.readsDest || in.writesDest) accesses[n++] = {kES, regs[kRegDI], in.elementSize};
    readSegments();
    for (int i = 0; i < n; ++i) {
        const Access& a = accesses[i];
        if (uint64_t(a.offset) + a.size - 1 <= segments_[a.segment].limit) continue;
        pendingGp_ = true;
        pendingVector_ = a.segment == kSS ? 0x0C : 0x0D;
        pendingGpIp_ = static_cast<uint16_t>(address - seg(UC_X86_REG_CS) * 16u);
        // Writing IP from the hook leaves the translated block at once, so the
        // faulting instruction does not run; the stop returns to the run loop.
        setReg(UC_X86_REG_EIP, pendingGpIp_);
        uc_emu_stop(uc_);
        return;
    }
}

// An access above the line while guarded: a fault, unless the limits changed
// without the engine seeing it (then it maps the memory there and gives true:
// the access may go ahead).
bool Engine::guardedAccess(uc_mem_type type, uint32_t address, uint32_t size) {
    readSegments();
    if (dataSegmentReachesAboveLine()) {
        guarded_ = false;
        mapMemory(false);
        return true;
    }
    if (stopped()) return false;
    std::string msg;
    if (type == UC_MEM_WRITE || type == UC_MEM_WRITE_UNMAPPED) {
        const uint32_t ip = hookIp();  // a write hook has just run
        msg = limitFault("write", address, size, writeSegment(decodedAt(ip)), ip, "");
    } else if (type == UC_MEM_FETCH_UNMAPPED) {
        msg = limitFault("instruction fetch", address, size, kCS, address, "the jump there");
    } else {
        msg = readAboveLineFault(address, size);
    }
    pc_.setStop({vpc::Stop::Fault, 0, msg});
    uc_emu_stop(uc_);
    return false;
}

// A read is not told its instruction: EIP holds that of the last write (its
// linear address, as a hook stores it) or the start of the translated block
// (CS-relative). The read is one of the instructions from there on, up to the
// next jump; with the registers as they are now, the one whose operand covers
// the address is it.
std::string Engine::readAboveLineFault(uint32_t address, uint32_t size) {
    const uint16_t cs = seg(UC_X86_REG_CS);
    const uint32_t eip = reg(UC_X86_REG_EIP);
    std::vector<uint32_t> starts{cs * 16u + (eip & 0xFFFFu)};
    if (eip >= cs * 16u && eip - cs * 16u <= 0xFFFFu && eip != starts[0]) starts.push_back(eip);
    uint32_t regs[8];
    generalRegs(regs);
    std::vector<std::pair<uint32_t, int>> hits;  // instruction, segment
    for (uint32_t at : starts) {
        for (int i = 0; i < 64; ++i) {
            const Instruction in = decodedAt(at);
            if (!in.length) break;
            auto covers = [&](int segment, uint32_t offset, uint32_t n) {
                const uint64_t lo = uint64_t(segments_[segment].base) + offset;
                return lo < uint64_t(address) + size && uint64_t(address) < lo + (n ? n : 1);
            };
            const uint32_t si = in.addr32 ? regs[kRegSI] : (regs[kRegSI] & 0xFFFFu);
            const uint32_t di = in.addr32 ? regs[kRegDI] : (regs[kRegDI] & 0xFFFFu);
            int segment = -1;
            if (in.memory && covers(in.segment, OperandOffset(in, regs), in.size)) segment = in.segment;
            else if (in.readsSource && covers(in.sourceSegment, si, in.elementSize)) segment = in.sourceSegment;
            else if (in.readsDest && covers(kES, di, in.elementSize)) segment = kES;
            if (segment >= 0 && std::find_if(hits.begin(), hits.end(), [&](const auto& h) { return h.first == at; }) ==
                                    hits.end())
                hits.emplace_back(at, segment);
            if (in.control) break;
            at += in.length;
        }
    }
    if (hits.empty()) {
        const uint16_t ip = static_cast<uint16_t>(starts[0] - cs * 16u);
        return limitFault("read", address, size, -1, starts[0],
                          "an instruction from " + hex(cs, 4) + ":" + hex(ip, 4) + " on");
    }
    std::string who = "the instruction at " + instructionText(hits[0].first);
    if (hits.size() > 1) who += " (or another of the same block)";
    return limitFault("read", address, size, hits[0].second, hits[0].first, who);
}

}  // namespace kovsim::cpu
