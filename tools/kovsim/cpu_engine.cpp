// The cpu engine's run loop: Unicorn runs the program until the virtual PC
// stops it, or until an end the machine does not report itself (a time-out,
// a fault without a handler, a halt with interrupts disabled, a shutdown).
#include "tools/kovsim/cpu_engine.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "tools/kovsim/cpu_engine_internal.h"

namespace kovsim {

namespace cpu {

void Engine::run(const LoadedProgram& p) {
    setUp(p);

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

}  // namespace cpu

void RunCpuEngine(vpc::Pc& pc, const LoadedProgram& program, const CpuLimits& limits) {
    cpu::Engine engine(pc, limits);
    engine.run(program);
}

}  // namespace kovsim
