#include "tools/kovsim/cpu_engine.h"

#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/kovsim/x86_operands.h"
#include "vpc/dos.h"
#include "vpc/pc.h"

namespace kovsim {

namespace {

constexpr uint32_t kMiB = 0x100000u;
// Above FFFF:FFFF only an offset beyond FFFFh reaches: the line above which
// an access needs a segment whose limit is more than 64 KiB.
constexpr uint32_t kLine = 0x110000u;
// Where the program's INT 23h and INT 24h handlers return into the virtual
// DOS: 00F0:0000 and 00F0:0004 (below the DOS arena, above the EMS header).
constexpr uint16_t kDosReturnSegment = 0x00F0;
constexpr uint16_t kBreakReturn = 0x0000;
constexpr uint16_t kCriticalReturn = 0x0004;

std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

std::string bytes(uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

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
    static void onHandlerReturn(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Engine*>(self)->handlerReturned(static_cast<uint32_t>(address));
    }
    static void onAfterSmsw(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Engine*>(self)->setProtectionBit(address);
    }
    static void onVectorWrite(uc_engine*, uc_mem_type, uint64_t, int, int64_t, void* self) {
        static_cast<Engine*>(self)->watchProbe();
    }
    static void onWatchedInstruction(uc_engine*, uint64_t address, uint32_t, void* self) {
        static_cast<Engine*>(self)->checkLimits(address);
    }
    static void onWrite(uc_engine*, uc_mem_type, uint64_t address, int size, int64_t, void* self) {
        static_cast<Engine*>(self)->memoryWrite(static_cast<uint32_t>(address), static_cast<uint32_t>(size));
    }
    static void onAfterControlWrite(uc_engine*, uint64_t, uint32_t, void* self) {
        static_cast<Engine*>(self)->segmentsMayHaveChanged();
    }
    // Above installed memory the bus has nothing: the virtual PC's memory
    // model answers (reads FFh, writes dropped, A20 applied), as on the native
    // engine. The region stays mapped (unmapping 4 GiB page by page is slow);
    // while guarded, a read there above the line is a limit fault (a write
    // there the write hook has already stopped).
    static uint64_t onOpenBusRead(uc_engine*, uint64_t offset, unsigned size, void* self) {
        Engine* e = static_cast<Engine*>(self);
        const uint32_t address = static_cast<uint32_t>(e->mappedSize_ + offset);
        if (e->guarded_ && uint64_t(address) + size > kLine) e->guardedAccess(UC_MEM_READ, address, size);
        return e->busRead(address, size);
    }
    static void onOpenBusWrite(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* self) {
        Engine* e = static_cast<Engine*>(self);
        if (e->stopped()) return;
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
        if (r->engine->stopped()) return;
        r->engine->busWrite(uint32_t(r->start + offset), size, value);
    }
    static bool onUnmapped(uc_engine*, uc_mem_type type, uint64_t address, int size, int64_t, void* self) {
        return static_cast<Engine*>(self)->unmapped(type, address, size);
    }

    // The hidden part of a segment register, as last read from the context.
    struct SegmentCache {
        uint16_t selector = 0;
        uint32_t base = 0;
        uint32_t limit = 0xFFFF;
    };

    void mapMemory(bool initial);
    uint64_t busRead(uint32_t linear, unsigned size);
    void busWrite(uint32_t linear, unsigned size, uint64_t value);
    void noteA20Off(uint32_t linear, unsigned size, const char* what);
    bool realModeReaches(uint32_t linear) const;
    void hookNotRam();
    void readSegments();
    bool dataSegmentReachesAboveLine() const;
    void segmentsMayHaveChanged();
    void hookControlWrites(const LoadedProgram& p);
    void memoryWrite(uint32_t address, uint32_t size);
    void checkWriteLimit(uint32_t address, uint32_t size);
    Instruction decodedAt(uint32_t linear);
    static int writeSegment(const Instruction& in);
    void generalRegs(uint32_t regs[8]) const;
    std::string instructionText(uint32_t linear);
    std::string limitFault(const char* what, uint32_t address, uint32_t size, int segment, uint32_t linearIp,
                           const std::string& who);
    std::string readAboveLineFault(uint32_t address, uint32_t size);

    void interrupt(uint32_t n);
    void service(uint8_t vector);
    void deliver(uint8_t vector, uint16_t returnIp);
    void enterHandler(const vpc::Dos::HandlerCall& call, uint32_t flags);
    void handlerReturned(uint32_t address);
    uint32_t portIn(uint32_t port, int size);
    void portOut(uint32_t port, int size, uint32_t value);
    void xmsCall();
    bool unmapped(uc_mem_type type, uint64_t address, int size);
    bool guardedAccess(uc_mem_type type, uint32_t address, uint32_t size);
    void clearExceptionInFlight();
    void watchProbe();
    void hookKnownProbe(const LoadedProgram& p);
    void checkLimits(uint64_t address);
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
    // A real-mode segment load: selector and base change, the hidden limit
    // stays (Unicorn's register write would reset it to 64 KiB).
    void setSeg(int id, uint16_t v);
    vpc::Regs readRegs() const;
    void writeRegs(const vpc::Regs& r);
    // Inside a memory or code hook Unicorn has stored the linear address of
    // the instruction in EIP.
    uint32_t hookIp() const { return reg(UC_X86_REG_EIP); }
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
    long segmentCaches_ = -1;      // offset of ES's cache in a saved context
    std::array<SegmentCache, 6> segments_{};  // ES, CS, SS, DS, FS, GS
    // No data segment reaches above the line: nothing is mapped there, so that
    // any access traps (onUnmapped). Otherwise it is mapped and writes there
    // are checked against the limit of the segment they go through.
    bool guarded_ = true;
    std::vector<std::pair<uint64_t, uint64_t>> mappedAbove_;  // regions mapped above 1 MiB
    std::vector<OddMegabyte> oddMegabytes_;  // one per odd megabyte below mappedSize_
    struct Decoded {
        uint8_t bytes[16];
        Instruction insn;
    };
    std::unordered_map<uint32_t, Decoded> decoded_;  // by the instruction's linear address
    // Writes in [ramFrom_, ramTo_) reach RAM with the A20 gate as it is.
    uint32_t ramFrom_ = 1, ramTo_ = 0;
    std::vector<uc_hook> notRamHooks_;  // write hooks on what is not RAM, A20 as it is
    uc_hook watchHook_ = 0;        // while the program's INT 0Dh handler is in place
    std::map<uint64_t, int> smswTargets_;  // instruction after an SMSW -> its register
    bool pendingGp_ = false;       // #GP (or #SS) to deliver at pendingGpIp_
    uint8_t pendingVector_ = 0x0D;
    uint16_t pendingGpIp_ = 0;
    // The program's INT 23h or INT 24h handler that DOS has called and that
    // has not returned yet.
    struct RunningHandler {
        vpc::Dos::HandlerCall call;
        uint16_t cs = 0, intIp = 0, afterIp = 0;  // the INT 21h instruction and the one after it
        uint16_t sp = 0;                          // SP at the INT 21h call
        uint32_t flags = 0;                       // FLAGS at the INT 21h call
        uint16_t returnSp = 0;                    // SP when the handler returns with IRET
    };
    std::optional<RunningHandler> handler_;
    bool redirected_ = false;  // a code hook moved CS:IP: start again there
};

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

void Engine::readSegments() {
    if (segmentCaches_ < 0) return;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(ctx) + segmentCaches_;
        for (size_t i = 0; i < segments_.size(); ++i) {
            uint32_t selector, limit;
            uint64_t base;
            std::memcpy(&selector, b + i * 24, 4);
            std::memcpy(&base, b + i * 24 + 8, 8);
            std::memcpy(&limit, b + i * 24 + 16, 4);
            segments_[i] = {static_cast<uint16_t>(selector), static_cast<uint32_t>(base), limit};
        }
    }
    uc_context_free(ctx);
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

void Engine::setSeg(int id, uint16_t v) {
    int cache = -1;
    switch (id) {
    case UC_X86_REG_ES: cache = kES; break;
    case UC_X86_REG_SS: cache = kSS; break;
    case UC_X86_REG_DS: cache = kDS; break;
    case UC_X86_REG_FS: cache = kFS; break;
    case UC_X86_REG_GS: cache = kGS; break;
    default: break;
    }
    const uint32_t keep = cache >= 0 ? segments_[cache].limit : 0xFFFF;
    uint32_t wide = v;
    uc_reg_write(uc_, id, &wide);
    if (cache < 0 || segmentCaches_ < 0) return;
    segments_[cache].selector = v;
    segments_[cache].base = uint32_t(v) * 16u;
    if (keep == 0xFFFF) return;
    uc_context* ctx = nullptr;
    if (uc_context_alloc(uc_, &ctx) != UC_ERR_OK) return;
    if (uc_context_save(uc_, ctx) == UC_ERR_OK) {
        std::memcpy(reinterpret_cast<uint8_t*>(ctx) + segmentCaches_ + cache * 24 + 16, &keep, 4);
        uc_context_restore(uc_, ctx);
    }
    uc_context_free(ctx);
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

// A write of the program's instructions above the line or into (or near)
// memory that is not RAM: the segment limit above the line, then the RAM map
// (reserved ranges, holes, the BIOS segment outside the firmware's declared
// areas). The write itself cannot be held back from a hook; the run ends
// before the next instruction.
void Engine::memoryWrite(uint32_t address, uint32_t size) {
    if (stopped()) return;
    if (uint64_t(address) + size > kLine && segmentCaches_ >= 0) {
        if (guarded_ && !guardedAccess(UC_MEM_WRITE, address, size)) return;
        if (!guarded_) checkWriteLimit(address, size);
        if (stopped()) return;
    }
    if (address >= ramFrom_ && uint64_t(address) + size <= ramTo_) return;
    const int64_t bad = pc_.forbiddenWrite(address, size);
    if (bad < 0) {
        // Remember the run of RAM around it, inside this megabyte (the A20
        // gate decides where the next one lands).
        const vpc::Memory& m = pc_.memory();
        const uint32_t physical = m.physical(address);
        const vpc::RamMap::Run& run = pc_.ramMap().runAt(physical);
        const uint32_t mbFrom = address & ~0xFFFFFu;
        const uint64_t mbTo = uint64_t(mbFrom) + kMiB;
        const uint64_t from = uint64_t(address) - (physical - run.start);
        const uint64_t to = uint64_t(address) + (run.end - physical);
        if (run.kind == vpc::RamMap::Kind::Ram) {
            ramFrom_ = static_cast<uint32_t>(std::max<uint64_t>(from, mbFrom));
            ramTo_ = static_cast<uint32_t>(std::min<uint64_t>(std::min<uint64_t>(to, mbTo), 0xFFFFFFFFu));
        }
        return;
    }
    const uint32_t ip = hookIp();
    pc_.refuseWrite(address, size, static_cast<uint32_t>(bad), "the instruction at " + instructionText(ip));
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
// noted as the native engine notes it. Above installed memory, the open bus.
// While guarded, no RAM above the line.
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
    for (const auto& [start, length] : mappedAbove_)
        check(uc_mem_unmap(uc_, start, static_cast<size_t>(length)), "unmapping for the A20 gate or a limit");
    mappedAbove_.clear();
    ramFrom_ = 1;
    ramTo_ = 0;
    hookNotRam();
    const uint64_t end = std::min<uint64_t>(mappedSize_, guarded_ ? kLine : mappedSize_);
    for (uint32_t mb = 1; uint64_t(mb) * kMiB < end; ++mb) {
        const uint32_t start = mb * kMiB;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kMiB, end - start));
        if ((mb & 1u) && !a20)
            check(uc_mmio_map(uc_, start, length, onWrappedRead, &oddMegabytes_[mb / 2], onWrappedWrite,
                              &oddMegabytes_[mb / 2]),
                  "mapping an odd megabyte with A20 off");
        else
            check(uc_mem_map_ptr(uc_, start, length, UC_PROT_ALL, base + start), "mapping extended memory");
        mappedAbove_.emplace_back(start, length);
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

// Write hooks on the linear addresses whose writes reach memory that is not
// RAM: the RAM map's runs as they are with A20 on; with it off, a run in an
// even megabyte also from the odd one above it, and one in an odd megabyte
// not at all. Each starts 15 bytes early, so that a write that runs into it
// is seen too; memoryWrite decides. Writes to RAM run without a callback.
void Engine::hookNotRam() {
    for (uc_hook h : notRamHooks_) uc_hook_del(uc_, h);
    notRamHooks_.clear();
    if (!pc_.board().ramChecks) return;
    const bool a20 = pc_.memory().a20();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [from, to)
    auto add = [&ranges](uint64_t from, uint64_t to) {
        if (!ranges.empty() && ranges.back().second >= from) ranges.back().second = std::max(ranges.back().second, to);
        else ranges.emplace_back(from, to);
    };
    for (const vpc::RamMap::Run& r : pc_.ramMap().runs()) {
        if (vpc::RamMap::writable(r.kind)) continue;
        if (a20) {
            add(r.start, r.end);
            continue;
        }
        for (uint64_t mb = r.start >> 20; mb <= (r.end - 1) >> 20; mb += 1) {
            if (mb & 1) continue;
            const uint64_t from = std::max<uint64_t>(r.start, mb << 20);
            const uint64_t to = std::min<uint64_t>(r.end, (mb + 1) << 20);
            add(from, to);
            add(from + kMiB, to + kMiB);
        }
    }
    for (const auto& [from, to] : ranges) {
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(onWrite), this,
                          from >= 15 ? from - 15 : 0, std::min<uint64_t>(to, 0x100000000ull) - 1),
              "adding a write hook");
        notRamHooks_.push_back(hook);
    }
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

bool Engine::unmapped(uc_mem_type type, uint64_t address, int size) {
    if (guarded_ && address + uint64_t(size) > kLine)
        return guardedAccess(type, static_cast<uint32_t>(address), static_cast<uint32_t>(size));
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch" :
                       type == UC_MEM_WRITE_UNMAPPED ? "write" : "read";
    memoryFault_ = std::string(what) + " of " + std::to_string(size) + " bytes at " +
                   hex(static_cast<uint32_t>(address), 8) + "h, where no memory is (at " + where() + ")";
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

void Engine::run(const LoadedProgram& p) {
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
        if (redirected_ && err == UC_ERR_OK) {
            redirected_ = false;
            continue;
        }
        if (pendingGp_ && err == UC_ERR_OK) {
            // The faulting instruction has not run: enter the handler with IP at it.
            pendingGp_ = false;
            setReg(UC_X86_REG_EIP, pendingGpIp_);
            clearExceptionInFlight();
            if (vectorAt(pendingVector_) == defaultVector_[pendingVector_]) {
                pc_.setStop({vpc::Stop::Fault, 0,
                             std::string("processor exception ") + exceptionName(pendingVector_) + " at " + where() +
                                 ", and the program has no handler for INT " + hex(pendingVector_, 2) + "h"});
                break;
            }
            deliver(pendingVector_, pendingGpIp_);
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
        readSegments();
        cpu.esLimit = segments_[kES].limit;
        cpu.dsLimit = segments_[kDS].limit;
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
