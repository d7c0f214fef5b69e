// The cpu engine's Engine, shared by the files that implement it: Unicorn's
// set-up (cpu_setup.cpp) and saved context (cpu_context.cpp), the interrupt
// bridge to the virtual PC (cpu_interrupts.cpp) and the program's INT 23h and
// INT 24h handlers (cpu_dos_handlers.cpp), the memory map with the A20 gate
// and the RAM map (cpu_memory.cpp), the segment limits (cpu_segment_limits.cpp)
// and the run loop (cpu_engine.cpp). Only those files include it.
#ifndef KOVDOS_TOOLS_KOVSIM_CPU_ENGINE_INTERNAL_H
#define KOVDOS_TOOLS_KOVSIM_CPU_ENGINE_INTERNAL_H

#include <unicorn/unicorn.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/kovsim/cpu_engine.h"
#include "tools/kovsim/x86_operands.h"
#include "vpc/dos.h"
#include "vpc/pc.h"

namespace kovsim::cpu {

constexpr uint32_t kMiB = 0x100000u;
// Above FFFF:FFFF only an offset beyond FFFFh reaches: the line above which
// an access needs a segment whose limit is more than 64 KiB.
constexpr uint32_t kLine = 0x110000u;
// Where the program's INT 23h and INT 24h handlers return into the virtual
// DOS: 00F0:0000 and 00F0:0004 (below the DOS arena, above the EMS header).
constexpr uint16_t kDosReturnSegment = 0x00F0;
constexpr uint16_t kBreakReturn = 0x0000;
constexpr uint16_t kCriticalReturn = 0x0004;

inline std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

// "#GP (general protection)" for vector 13, and so on.
const char* exceptionName(uint32_t n);

// Throws std::runtime_error naming `what` when Unicorn refused it.
void check(uc_err err, const char* what);

class Engine {
public:
    Engine(vpc::Pc& pc, const CpuLimits& limits) : pc_(pc), limits_(limits) {}
    ~Engine() {
        pc_.memory().onA20Change = nullptr;
        if (uc_) uc_close(uc_);
    }

    void run(const LoadedProgram& p);
    void setUp(const LoadedProgram& p);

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

}  // namespace kovsim::cpu

#endif
