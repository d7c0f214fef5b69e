#include "tools/kovsim/cpu_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "vpc/pc.h"

namespace kovsim {

namespace {

constexpr uint32_t kMiB = 0x100000u;

std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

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

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw std::runtime_error(std::string("Unicorn: ") + what + ": " + uc_strerror(err));
}

// Unicorn 2.0.1 never clears the processor's "exception in flight" marker
// after a fault it hands to the interrupt hook, so the second fault comes in
// as a double fault and the third ends emulation as a triple fault. The
// marker lives in the opaque saved context; a short run with two divide
// errors finds it: it reads -1 before, 0 after the first (#DE) and 8 after
// the second (#DF).
struct Calibration {
    std::vector<std::vector<uint8_t>> snapshots;
};

void calibrationHook(uc_engine* uc, uint32_t, void* user) {
    auto* cal = static_cast<Calibration*>(user);
    size_t size = uc_context_size(uc);
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc, &ctx) != UC_ERR_OK) return;
    uc_context_save(uc, ctx);
    cal->snapshots.emplace_back(reinterpret_cast<uint8_t*>(ctx), reinterpret_cast<uint8_t*>(ctx) + size);
    uc_context_free(ctx);
    uint32_t ip = 0;
    uc_reg_read(uc, UC_X86_REG_EIP, &ip);
    ip = (ip + 2) & 0xFFFF;  // past the two-byte DIV
    uc_reg_write(uc, UC_X86_REG_EIP, &ip);
    if (cal->snapshots.size() >= 2) uc_emu_stop(uc);
}

// The hidden part of the segment registers (base, limit) in the saved
// context: DS is found by its selector and base after a real-mode load; the
// six caches lie in the order ES, CS, SS, DS, FS, GS, 24 bytes apart.
long calibrateSegments() {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) return -1;
    long found = -1;
    uint32_t ds = 0x1234, es = 0x2345;
    uc_reg_write(uc, UC_X86_REG_DS, &ds);
    uc_reg_write(uc, UC_X86_REG_ES, &es);
    size_t size = uc_context_size(uc);
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc, &ctx) == UC_ERR_OK) {
        uc_context_save(uc, ctx);
        const uint8_t* b = reinterpret_cast<const uint8_t*>(ctx);
        auto cacheAt = [&](size_t off, uint32_t sel) {
            uint32_t s, limit;
            uint64_t base;
            std::memcpy(&s, b + off, 4);
            std::memcpy(&base, b + off + 8, 8);
            std::memcpy(&limit, b + off + 16, 4);
            return s == sel && base == uint64_t(sel) * 16u && limit == 0xFFFF;
        };
        for (size_t off = 72; off + 24 <= size; off += 4)
            if (cacheAt(off, 0x1234) && cacheAt(off - 72, 0x2345)) {
                found = found == -1 ? static_cast<long>(off) - 72 : -2;
            }
        uc_context_free(ctx);
    }
    uc_close(uc);
    return found >= 0 ? found : -1;
}

long calibrate() {
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_X86, UC_MODE_16, &uc) != UC_ERR_OK) return -1;
    long found = -1;
    std::vector<uint8_t> page(0x1000, 0xF4);
    // xor ax,ax; xor bl,bl; div bl; div bl; hlt
    const uint8_t code[] = {0x31, 0xC0, 0x30, 0xDB, 0xF6, 0xF3, 0xF6, 0xF3, 0xF4};
    std::memcpy(page.data() + 0x100, code, sizeof code);
    Calibration cal;
    uc_hook hook;
    if (uc_mem_map_ptr(uc, 0, page.size(), UC_PROT_ALL, page.data()) == UC_ERR_OK &&
        uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(calibrationHook), &cal, 1, 0) ==
            UC_ERR_OK) {
        size_t size = uc_context_size(uc);
        uc_context* ctx = nullptr;
        if (uc_context_alloc(uc, &ctx) == UC_ERR_OK) {
            uc_context_save(uc, ctx);
            std::vector<uint8_t> before(reinterpret_cast<uint8_t*>(ctx), reinterpret_cast<uint8_t*>(ctx) + size);
            uc_context_free(ctx);
            uint32_t sp = 0x0F00;
            uc_reg_write(uc, UC_X86_REG_ESP, &sp);
            uc_emu_start(uc, 0x100, ~0ull, 1000000, 0);
            if (cal.snapshots.size() == 2) {
                for (size_t off = 0; off + 4 <= size; off += 4) {
                    int32_t a, b, c;
                    std::memcpy(&a, &before[off], 4);
                    std::memcpy(&b, &cal.snapshots[0][off], 4);
                    std::memcpy(&c, &cal.snapshots[1][off], 4);
                    if (a == -1 && b == 0 && c == 8) {
                        found = found == -1 ? static_cast<long>(off) : -2;
                    }
                }
            }
        }
    }
    uc_close(uc);
    return found >= 0 ? found : -1;
}

class Engine {
public:
    Engine(vpc::Pc& pc, const CpuLimits& limits) : pc_(pc), limits_(limits) {}
    ~Engine() {
        pc_.memory().onA20Change = nullptr;
        if (uc_) uc_close(uc_);
    }

    void run(const LoadedProgram& p);

private:
    static void onInterrupt(uc_engine*, uint32_t n, void* self) { static_cast<Engine*>(self)->interrupt(n); }
    static uint32_t onIn(uc_engine*, uint32_t port, int size, void* self) {
        return static_cast<Engine*>(self)->portIn(port, size);
    }
    static void onOut(uc_engine*, uint32_t port, int size, uint32_t value, void* self) {
        static_cast<Engine*>(self)->portOut(port, size, value);
    }
    static void onXms(uc_engine*, uint64_t, uint32_t, void* self) { static_cast<Engine*>(self)->xmsCall(); }
    static void onAfterSmsw(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Engine*>(self)->setProtectionBit(address);
    }
    static void onVectorWrite(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
        static_cast<Engine*>(self)->watchProbe();
    }
    static void onWatchedInstruction(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Engine*>(self)->checkLimits(address);
    }
    // Above installed memory the bus has nothing: the virtual PC's memory
    // model answers (reads FFh, writes dropped, A20 applied), as on the native engine.
    static uint64_t onOpenBusRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
        Engine* e = static_cast<Engine*>(self);
        return e->busRead(uint32_t(e->mappedSize_ + offset), size);
    }
    static void onOpenBusWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
        Engine* e = static_cast<Engine*>(self);
        e->busWrite(uint32_t(e->mappedSize_ + offset), size, value);
    }
    // An odd megabyte of installed memory while A20 is off (see mapMemory).
    struct OddMegabyte {
        Engine* engine;
        uint32_t start;
    };
    static uint64_t onWrappedRead(uc_engine*, uint64_t offset, unsigned size, void* region) {
        const auto* r = static_cast<OddMegabyte*>(region);
        return r->engine->busRead(uint32_t(r->start + offset), size);
    }
    static void onWrappedWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* region) {
        const auto* r = static_cast<OddMegabyte*>(region);
        r->engine->busWrite(uint32_t(r->start + offset), size, value);
    }
    static bool onUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
        static_cast<Engine*>(self)->unmapped(type, address, size);
        return false;
    }

    void mapMemory(bool initial);
    uint64_t busRead(uint32_t linear, unsigned size);
    void busWrite(uint32_t linear, unsigned size, uint64_t value);
    void noteA20Off(uint32_t linear, unsigned size, const char* what);
    bool realModeReaches(uint32_t linear) const;

    void interrupt(uint32_t n);
    void service(uint8_t vector);
    void deliver(uint8_t vector, uint16_t returnIp);
    uint32_t portIn(uint32_t port, int size);
    void portOut(uint32_t port, int size, uint32_t value);
    void xmsCall();
    void unmapped(uc_mem_type type, uint64_t address, int size);
    void clearExceptionInFlight();
    void watchProbe();
    void hookKnownProbe(const LoadedProgram& p);
    void checkLimits(uint64_t address);
    uint32_t segmentLimit(int cache) const;
    void publishProcessorState();
    void hostStatusWord(const LoadedProgram& p);
    void setProtectionBit(uint64_t address);

    bool stopped() const { return pc_.stop().kind != vpc::Stop::None; }
    void stopIfDone() {
        if (stopped()) uc_emu_stop(uc_);
    }
    void fault(const std::string& message) {
        pc_.setStop({vpc::Stop::Fault, 0, message});
        uc_emu_stop(uc_);
    }

    uint32_t reg(int id) const {
        uint32_t v = 0;
        uc_reg_read(uc_, id, &v);
        return v;
    }
    uint16_t seg(int id) const {
        uint16_t v = 0;
        uc_reg_read(uc_, id, &v);
        return v;
    }
    void setReg(int id, uint32_t v) { uc_reg_write(uc_, id, &v); }
    void setSeg(int id, uint16_t v) {
        uint32_t wide = v;
        uc_reg_write(uc_, id, &wide);
    }
    vpc::Regs readRegs() const;
    void writeRegs(const vpc::Regs& r);
    std::string where() const {
        return hex(seg(UC_X86_REG_CS), 4) + ":" + hex(reg(UC_X86_REG_EIP) & 0xFFFF, 4);
    }
    uint32_t vectorAt(uint8_t n) const { return pc_.memory().read32(uint32_t(n) * 4u); }
    static uint32_t linearOf(uint32_t farPtr) { return (farPtr >> 16) * 16u + (farPtr & 0xFFFFu); }

    vpc::Pc& pc_;
    CpuLimits limits_;
    uc_engine* uc_ = nullptr;
    std::array<uint32_t, 256> defaultVector_{};
    long inFlightOffset_ = -1;
    std::string memoryFault_;
    uint32_t mappedSize_ = 0;
    std::vector<OddMegabyte> oddMegabytes_;  // one per odd megabyte below mappedSize_
    long segmentCaches_ = -1;      // offset of ES's cache in a saved context
    uc_hook watchHook_ = 0;        // while the program's INT 0Dh handler is in place
    std::map<uint64_t, int> smswTargets_;  // instruction after an SMSW -> its register
    bool pendingGp_ = false;       // #GP to deliver at pendingGpIp_
    uint16_t pendingGpIp_ = 0;
};

// Unicorn does not enforce segment limits in real mode. While the program has
// its own INT 0Dh handler in place (the segment-limit probe), every
// instruction is checked: a memory operand with a 32-bit offset beyond its
// segment's limit raises #GP through that handler, as a real processor would.
// Outside that window the limits are left to the native engine's model.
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

uint32_t Engine::segmentLimit(int cache) const {
    uint32_t limit = 0xFFFF;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return limit;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK)
        std::memcpy(&limit, reinterpret_cast<const uint8_t*>(ctx) + segmentCaches_ + cache * 24 + 16, 4);
    uc_context_free(ctx);
    return limit;
}

void Engine::checkLimits(uint64_t address) {
    if (stopped() || pendingGp_) return;
    if (vectorAt(0x0D) == defaultVector_[0x0D]) {
        if (watchHook_) uc_hook_del(uc_, watchHook_);
        watchHook_ = 0;
        return;
    }
    uint8_t b[16];
    pc_.memory().read(static_cast<uint32_t>(address), b, sizeof b);
    enum { ES, CS, SS, DS, FS, GS };
    int segment = -1;
    bool operand32 = false, address32 = false;
    size_t i = 0;
    for (; i < 8; ++i) {
        const uint8_t p = b[i];
        if (p == 0x26) segment = ES;
        else if (p == 0x2E) segment = CS;
        else if (p == 0x36) segment = SS;
        else if (p == 0x3E) segment = DS;
        else if (p == 0x64) segment = FS;
        else if (p == 0x65) segment = GS;
        else if (p == 0x66) operand32 = true;
        else if (p == 0x67) address32 = true;
        else if (p != 0xF0 && p != 0xF2 && p != 0xF3) break;
    }
    if (!address32) return;  // 16-bit offsets stay inside a 64 KiB limit
    const uint32_t word = operand32 ? 4 : 2;
    uint32_t size = 0;
    uint8_t op = b[i++];
    if (op == 0x0F) {
        op = b[i++];
        if (op == 0xB6 || op == 0xBE) size = 1;
        else if (op == 0xB7 || op == 0xBF) size = 2;
        else return;
    } else if (op < 0x40 && (op & 7) < 4) {
        size = (op & 1) ? word : 1;
    } else if ((op >= 0x84 && op <= 0x8B)) {
        size = (op & 1) ? word : 1;
    } else if (op == 0x8C || op == 0x8E) {
        size = 2;
    } else if (op == 0x80 || op == 0x82 || op == 0xC0 || op == 0xC6 || op == 0xF6 || op == 0xFE || op == 0xD0 ||
               op == 0xD2) {
        size = 1;
    } else if (op == 0x81 || op == 0x83 || op == 0xC1 || op == 0xC7 || op == 0xF7 || op == 0xFF || op == 0xD1 ||
               op == 0xD3) {
        size = word;
    } else {
        return;
    }
    const uint8_t modrm = b[i++];
    const int mod = modrm >> 6, rm = modrm & 7;
    if (mod == 3) return;
    static const int kRegs[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                 UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};
    auto disp32 = [&] {
        uint32_t d;
        std::memcpy(&d, b + i, 4);
        i += 4;
        return d;
    };
    uint32_t offset = 0;
    bool stackBased = false;
    if (rm == 4) {
        const uint8_t sib = b[i++];
        const int scale = sib >> 6, index = (sib >> 3) & 7, base = sib & 7;
        if (index != 4) offset += reg(kRegs[index]) << scale;
        if (base == 5 && mod == 0) {
            offset += disp32();
        } else {
            offset += reg(kRegs[base]);
            stackBased = base == 4 || base == 5;
        }
    } else if (rm == 5 && mod == 0) {
        offset = disp32();
    } else {
        offset = reg(kRegs[rm]);
        stackBased = rm == 5;
    }
    if (mod == 1) offset += static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(b[i++])));
    if (mod == 2) offset += disp32();
    if (segment < 0) segment = stackBased ? SS : DS;
    if (uint64_t(offset) + size - 1 <= segmentLimit(segment)) return;
    pendingGp_ = true;
    pendingGpIp_ = static_cast<uint16_t>(address - seg(UC_X86_REG_CS) * 16u);
    // Writing IP from the hook leaves the translated block at once, so the
    // faulting instruction does not run; the stop returns to the run loop.
    setReg(UC_X86_REG_EIP, pendingGpIp_);
    uc_emu_stop(uc_);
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

// Conventional memory maps one to one. Above it, each megabyte maps to its
// own bytes while A20 is on. With A20 off an odd megabyte goes through the
// virtual PC's memory model (address bit 20 forced to 0, as Memory::physical
// computes), so that each access there is seen: a flat access that wraps is
// noted as the native engine notes it.
void Engine::mapMemory(bool initial) {
    uint8_t* base = pc_.memory().data();
    const bool a20 = pc_.memory().a20();
    if (initial) {
        mappedSize_ = pc_.memory().size() & ~0xFFFu;
        check(uc_mem_map_ptr(uc_, 0, kMiB, UC_PROT_ALL, base), "mapping conventional memory");
        check(uc_mmio_map(uc_, mappedSize_, size_t(0x100000000ull - mappedSize_), onOpenBusRead, this,
                          onOpenBusWrite, this),
              "mapping the memory above the installed memory");
        for (uint32_t start = kMiB; start < mappedSize_; start += 2 * kMiB) oddMegabytes_.push_back({this, start});
    }
    for (uint32_t mb = 1; uint64_t(mb) * kMiB < mappedSize_; ++mb) {
        const uint32_t start = mb * kMiB;
        const uint32_t length = std::min<uint32_t>(kMiB, mappedSize_ - start);
        const bool odd = mb & 1u;
        if (!initial && !odd) continue;
        if (!initial) check(uc_mem_unmap(uc_, start, length), "unmapping for the A20 gate");
        if (odd && !a20)
            check(uc_mmio_map(uc_, start, length, onWrappedRead, &oddMegabytes_[mb / 2], onWrappedWrite,
                              &oddMegabytes_[mb / 2]),
                  "mapping an odd megabyte with A20 off");
        else
            check(uc_mem_map_ptr(uc_, start, length, UC_PROT_ALL, base + start), "mapping extended memory");
    }
}

uint64_t Engine::busRead(uint32_t linear, unsigned size) {
    noteA20Off(linear, size, "flat read");
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint64_t(pc_.memory().read8(linear + i)) << (8 * i);
    return value;
}

void Engine::busWrite(uint32_t linear, unsigned size, uint64_t value) {
    noteA20Off(linear, size, "flat write");
    for (unsigned i = 0; i < size; ++i) pc_.memory().write8(linear + i, uint8_t(value >> (8 * i)));
}

// Only flat accesses count: a real-mode address (segment FFFFh and an offset
// up to FFFFh reach 10FFEFh) wraps with A20 off as on an 8086, and that is how
// a program tells whether the gate is open. The native engine sees the same
// split: its flat accesses are checked, its real-mode accessors are not. Here
// the segment an access used is not known; one that a segment register's
// real-mode reach (its value x 16 plus a 16-bit offset) covers counts as a
// real-mode access. (A program keeps FFFFh in a segment register only for its
// real-mode accesses to the HMA.)
void Engine::noteA20Off(uint32_t linear, unsigned size, const char* what) {
    if (pc_.memory().a20() || !(linear & 0x00100000u) || realModeReaches(linear)) return;
    pc_.noteFlatAccessWithA20Off(linear, size, what);
}

bool Engine::realModeReaches(uint32_t linear) const {
    for (int id : {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS}) {
        const uint32_t base = uint32_t(seg(id)) * 16u;
        if (linear >= base && linear - base <= 0xFFFFu) return true;
    }
    return false;
}

void Engine::clearExceptionInFlight() {
    if (inFlightOffset_ < 0) return;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK) {
        const int32_t none = -1;
        std::memcpy(reinterpret_cast<uint8_t*>(ctx) + inFlightOffset_, &none, sizeof none);
        uc_context_restore(uc_, ctx);
    }
    uc_context_free(ctx);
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

void Engine::unmapped(uc_mem_type type, uint64_t address, int size) {
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch" :
                       type == UC_MEM_WRITE_UNMAPPED ? "write" : "read";
    memoryFault_ = std::string(what) + " of " + std::to_string(size) + " bytes at " +
                   hex(static_cast<uint32_t>(address), 8) + "h, where no memory is (at " + where() + ")";
}

void Engine::run(const LoadedProgram& p) {
    check(uc_open(UC_ARCH_X86, UC_MODE_16, &uc_), "opening the x86 engine");
    inFlightOffset_ = ExceptionInFlightOffset();
    segmentCaches_ = SegmentCacheOffset();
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
    hookKnownProbe(p);
    if (const uint32_t entry = pc_.xmsEntry()) {
        const uint64_t at = linearOf(entry);
        check(uc_hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(onXms), this, at, at),
              "adding the XMS entry hook");
    }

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

    const auto start = std::chrono::steady_clock::now();
    const auto limit = std::chrono::duration<double>(limits_.maxSeconds);
    bool firstStart = true;
    while (!stopped()) {
        const auto spent = std::chrono::steady_clock::now() - start;
        if (spent >= limit) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", limits_.maxSeconds);
            pc_.setStop({vpc::Stop::Timeout, 0, std::string("the program ran for more than ") + seconds + " s"});
            break;
        }
        const uint64_t remainingUs = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(limit - spent).count());
        const uint64_t begin = seg(UC_X86_REG_CS) * 16ull + (reg(UC_X86_REG_EIP) & 0xFFFFu);
        const size_t count = firstStart ? static_cast<size_t>(limits_.maxInstructions) : 0;
        firstStart = false;
        memoryFault_.clear();
        const uc_err err = uc_emu_start(uc_, begin, ~0ull, remainingUs ? remainingUs : 1, count);
        if (stopped()) break;
        if (pendingGp_ && err == UC_ERR_OK) {
            // The faulting instruction has not run: enter the handler with IP at it.
            pendingGp_ = false;
            setReg(UC_X86_REG_EIP, pendingGpIp_);
            clearExceptionInFlight();
            deliver(0x0D, pendingGpIp_);
            continue;
        }
        if (err != UC_ERR_OK) {
            if (!memoryFault_.empty())
                pc_.setStop({vpc::Stop::Fault, 0, memoryFault_});
            else if (err == UC_ERR_INSN_INVALID)
                pc_.setStop({vpc::Stop::Fault, 0, "invalid instruction at " + where()});
            else
                pc_.setStop({vpc::Stop::Fault, 0, std::string("the emulated processor stopped at ") + where() +
                                                      ": " + uc_strerror(err)});
            break;
        }
        size_t timedOut = 0;
        uc_query(uc_, UC_QUERY_TIMEOUT, &timedOut);
        if (timedOut) continue;  // the loop's head reports the time-out
        const uint16_t cs = seg(UC_X86_REG_CS);
        const uint16_t ip = static_cast<uint16_t>(reg(UC_X86_REG_EIP));
        if (pc_.memory().read8(cs * 16u + static_cast<uint16_t>(ip - 1)) == 0xF4) {
            // HLT. With interrupts enabled a timer tick would wake the
            // processor, and there is none to wait for: go on. With them
            // disabled the machine hangs for good.
            if (reg(UC_X86_REG_EFLAGS) & 0x0200u) continue;
            pc_.setStop({vpc::Stop::Fault, 0, "the processor halted with interrupts disabled at " + where()});
            break;
        }
        if (count) {
            pc_.setStop({vpc::Stop::Timeout, 0,
                         "the program ran for more than " + std::to_string(limits_.maxInstructions) +
                             " instructions"});
            break;
        }
        pc_.setStop({vpc::Stop::Fault, 0, "the processor shut down (triple fault) at " + where()});
    }
    publishProcessorState();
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

// The processor state the virtual PC models for the native engine, taken from
// Unicorn at the end, so that what the program left behind reads the same on
// both engines.
void Engine::publishProcessorState() {
    vpc::CpuState& cpu = pc_.cpu();
    cpu.msw = static_cast<uint16_t>(reg(UC_X86_REG_CR0) | (pc_.board().protectedMode ? 1u : 0u));
    for (auto [id, image] : {std::pair<int, std::array<uint8_t, 6>*>{UC_X86_REG_GDTR, &cpu.gdtr},
                             std::pair<int, std::array<uint8_t, 6>*>{UC_X86_REG_IDTR, &cpu.idtr}}) {
        uc_x86_mmr mmr{};
        uc_reg_read(uc_, id, &mmr);
        const uint8_t bytes[6] = {static_cast<uint8_t>(mmr.limit), static_cast<uint8_t>(mmr.limit >> 8),
                                  static_cast<uint8_t>(mmr.base), static_cast<uint8_t>(mmr.base >> 8),
                                  static_cast<uint8_t>(mmr.base >> 16), static_cast<uint8_t>(mmr.base >> 24)};
        std::memcpy(image->data(), bytes, 6);
    }
    if (segmentCaches_ >= 0) {
        cpu.esLimit = segmentLimit(0);
        cpu.dsLimit = segmentLimit(3);
    }
    cpu.interruptsEnabled = (reg(UC_X86_REG_EFLAGS) & 0x0200u) != 0;
}

}  // namespace

long ExceptionInFlightOffset() {
    static const long offset = calibrate();
    return offset;
}

long SegmentCacheOffset() {
    static const long offset = calibrateSegments();
    return offset;
}

void RunCpuEngine(vpc::Pc& pc, const LoadedProgram& program, const CpuLimits& limits) {
    Engine engine(pc, limits);
    engine.run(program);
}

}  // namespace kovsim
