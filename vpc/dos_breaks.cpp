// Breaks (Ctrl-C, INT 23h) and critical errors (INT 24h) in the virtual DOS:
// the handler the program found, or its own, run by the engine or told by the
// native backend, and what DOS does with each answer.
#include "vpc/dos.h"

#include "vpc/dos_internal.h"
#include "vpc/pc.h"

namespace vpc {

namespace {

const char* CriticalText(uint8_t code) {
    switch (code) {
    case 0x00: return "Write protect error";
    case 0x02: return "Not ready error";
    case 0x04: return "Data error";
    case 0x06: return "Seek error";
    case 0x08: return "Sector not found error";
    case 0x0A: return "Write fault error";
    case 0x0B: return "Read fault error";
    default: return "General failure error";
    }
}

}  // namespace

void Dos::setNativeHandler(uint8_t vector, uint32_t at, uint8_t answer) { nativeHandlers_[vector] = {at, answer}; }

const uint8_t* Dos::nativeAnswer(uint8_t n) const {
    auto it = nativeHandlers_.find(n);
    if (it == nativeHandlers_.end() || it->second.first != vectorOf(n)) return nullptr;
    return &it->second.second;
}

std::optional<Dos::HandlerCall> Dos::takeHandlerCall() {
    std::optional<HandlerCall> call = std::move(handlerCall_);
    handlerCall_.reset();
    return call;
}

bool Dos::checksBreak(const Regs& r) {
    const uint8_t ah = r.ah();
    if (ah >= 0x01 && ah <= 0x0C) return true;
    if (ah == 0x3F || ah == 0x40) {
        const Handle* h = handle(r.bx());
        if (h && (h->kind == HandleKind::Console || (h->kind == HandleKind::Device && h->device == "CON"))) return true;
    }
    return breakOn_ && ah != 0x33 && ah != 0x50 && ah != 0x51 && ah != 0x62 && ah != 0x64;
}

bool Dos::nextRound() {
    if (++rounds_ < kMaxRounds) return true;
    pc_.setStop({Stop::Timeout, 0,
                 "DOS took one call round " + std::to_string(kMaxRounds) +
                     " times (breaks or critical-error retries without end)"});
    return false;
}

void Dos::handOver(uint8_t n, const Regs& in, const Regs& entry, Regs& r) {
    r = in;
    if (!handlerCalls_) {
        const uint32_t v = vectorOf(n);
        pc_.setStop({Stop::Fault, 0,
                     "INT " + Hex(n, 2) + "h points at " + Hex(v >> 16, 4) + ":" + Hex(v & 0xFFFF, 4) +
                         ", a handler whose answer the virtual DOS was not told"});
        return;
    }
    handlerCall_ = HandlerCall{n, in, entry};
}

void Dos::takeBreak(const Regs& in, Regs& r) {
    r = in;
    emit("^C\r\n");
    pc_.log().add(Event{"dos", {{"ah", in.ah()}, {"al", in.al()}}, "Ctrl-C seen, INT 23h"});
    if (!nextRound()) return;
    if (vectorOf(0x23) == programFound(0x23))
        return terminate(0, "DOS ended the program at a Ctrl-C: INT 23h was the handler the program found, "
                            "which aborts with errorlevel 0");
    if (const uint8_t* answer = nativeAnswer(0x23)) return breakHandlerReturned(*answer != 0);
    handOver(0x23, in, in, r);
}

void Dos::breakHandlerReturned(bool abort) {
    if (abort)
        return terminate(0, "DOS ended the program at a Ctrl-C: its INT 23h handler returned with carry set, "
                            "errorlevel 0");
    restart_ = true;
}

void Dos::criticalError(const Regs& in, Regs& r, bool write, uint8_t code, const std::string& file) {
    r = in;
    pc_.log().add(Event{"dos",
                        {{"ah", in.ah()}, {"bx", in.bx()}, {"error", code}},
                        std::string("critical error ") + Hex(code, 2) + "h " + (write ? "writing " : "reading ") +
                            file + ", INT 24h"});
    if (!nextRound()) return;
    if (vectorOf(0x24) == programFound(0x24)) {
        // The shell's handler asks on the console and waits for a key.
        emit(std::string("\r\n") + CriticalText(code) + (write ? " writing" : " reading") +
             " drive C\r\nAbort, Retry, Fail?");
        pc_.setStop({Stop::Timeout, 0,
                     std::string("DOS waits for ever: a critical error (device error ") + Hex(code, 2) + "h) " +
                         (write ? "writing " : "reading ") + file +
                         ", and the INT 24h handler the program found asks \"Abort, Retry, Fail?\", which needs "
                         "keyboard input the virtual PC does not have"});
        return;
    }
    // Disk error on drive C: (AL 2) in the data area (AH bits 1-2), fail
    // and retry allowed (bits 3 and 4), not ignore.
    Regs entry = in;
    entry.setAx(static_cast<uint16_t>((0x1E | (write ? 1 : 0)) << 8 | 0x02));
    entry.edi = (in.edi & 0xFFFF0000u) | code;
    entry.ebp = (in.ebp & 0xFFFF0000u) | (kDiskDeviceHeader >> 16);
    entry.esi = (in.esi & 0xFFFF0000u) | (kDiskDeviceHeader & 0xFFFF);
    if (const uint8_t* answer = nativeAnswer(0x24)) {
        if (criticalHandlerReturned(*answer) == CriticalAction::Fail) fail(r, kDosFailOnInt24);
        return;
    }
    handOver(0x24, in, entry, r);
}

Dos::CriticalAction Dos::criticalHandlerReturned(uint8_t al) {
    switch (al) {
    case 0x01:
        restart_ = true;
        return CriticalAction::Retry;
    case 0x02:
        terminate(0, "DOS ended the program at a critical error: its INT 24h handler answered abort, errorlevel 0");
        return CriticalAction::Abort;
    default:
        // Fail, and ignore (00h), which this error does not allow: DOS turns it into fail.
        rounds_ = 0;
        return CriticalAction::Fail;
    }
}

}  // namespace vpc
