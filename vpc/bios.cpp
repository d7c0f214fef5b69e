#include "vpc/bios.h"

#include "vpc/a20_gates.h"
#include "vpc/clock.h"
#include "vpc/pc.h"

namespace vpc {

Bios::Bios(Pc& pc) : pc_(pc), map_(EffectiveE820(pc.board())), flags_(pc.board().firmwareFlags) {}

void Bios::unsupported(Regs& r) {
    r.setAh(0x86);
    r.setCarry(true);
}

// INT 15h AX=2400h/2401h as the board's BIOS does it (a20BiosGate): both
// gates, or port 92h alone, every time or only when its bit reads otherwise.
// Port 92h's write goes through the PC's port, so that it is logged as the
// BIOS's own port access would be.
void Bios::a20Switch(bool on) {
    const BoardProfile& b = pc_.board();
    if (b.a20BiosGate == "both") {
        pc_.a20Gates().writeBoth(on);
        return;
    }
    uint8_t v = pc_.portIn(0x92);
    if (b.a20BiosGate == "port92_if_changed" && ((v & 0x02) != 0) == on) return;
    pc_.portOut(0x92, static_cast<uint8_t>(on ? ((v | 0x02) & ~0x01) : (v & ~0x03)), Regs{});
}

void Bios::int15(Regs& r) {
    const BoardProfile& b = pc_.board();
    uint32_t ext = b.extendedKiB;
    if (r.eax == 0x0000E820) {
        e820(r);
        return;
    }
    switch (r.ax()) {
    case 0xE801:
        if (!b.e801) {
            unsupported(r);
            return;
        }
        {
            // AX/CX: KiB between 1 MiB and 16 MiB; BX/DX: 64 KiB blocks above 16 MiB.
            uint32_t low = ext < 15360 ? ext : 15360;
            uint32_t high = (ext - low) / 64;
            if (high > 0xFFFF) high = 0xFFFF;
            if (b.e801KiB) low = *b.e801KiB;
            if (b.e801Blocks) high = *b.e801Blocks;
            r.setAx(static_cast<uint16_t>(low));
            r.setCx(static_cast<uint16_t>(low));
            r.setBx(static_cast<uint16_t>(high));
            r.setDx(static_cast<uint16_t>(high));
            r.setCarry(false);
        }
        return;
    case 0x2400:
    case 0x2401:
        if (!b.a20Bios) {
            unsupported(r);
            return;
        }
        a20Switch(r.ax() == 0x2401);
        r.setAh(0);
        r.setCarry(false);
        return;
    case 0x2402:
        if (!b.a20Bios) {
            unsupported(r);
            return;
        }
        r.setAh(0);
        // A BIOS that gates through port 92h reads its bit back, not the line.
        r.setAl((b.a20BiosGate == "both" ? pc_.memory().a20() : pc_.a20Gates().port92()) ? 1 : 0);
        r.setCarry(false);
        return;
    case 0x2403:
        if (!b.a20Bios) {
            unsupported(r);
            return;
        }
        r.setAh(0);
        r.setBx(b.port92 ? 0x0003 : 0x0001);  // bit 0: the keyboard controller, bit 1: port 92h
        r.setCarry(false);
        return;
    case 0x2501:
        if (!b.firmwareFlagService) {
            unsupported(r);
            return;
        }
        r.setCx(flags_);
        r.setAh(0);
        r.setCarry(false);
        return;
    case 0x2502:
        if (!b.firmwareFlagService) {
            unsupported(r);
            return;
        }
        flags_ = r.cx();
        pc_.log().add(Event{"firmware_flags", {{"value", flags_}}, ""});
        r.setAh(0);
        r.setCarry(false);
        return;
    default: break;
    }
    if (r.ah() == 0x88) {
        if (!b.int88) {
            unsupported(r);
            return;
        }
        r.setAx(b.int88KiB ? *b.int88KiB : static_cast<uint16_t>(ext < 0xFFFF ? ext : 0xFFFF));
        r.setCarry(false);
        return;
    }
    unsupported(r);
}

void Bios::e820(Regs& r) {
    const std::string& mode = pc_.board().e820Mode;
    if (mode == "fail" || mode == "none" || r.edx != kSmap || r.ecx < 20) {
        unsupported(r);
        return;
    }
    // Continuation values are opaque to the caller: 0 for the first record,
    // then values of this BIOS's own choosing.
    uint32_t index;
    if (r.ebx == 0) index = 0;
    else if (r.ebx >= kContinuationBase && (r.ebx - kContinuationBase) % kContinuationStep == 0)
        index = (r.ebx - kContinuationBase) / kContinuationStep;
    else index = UINT32_MAX;
    if (index >= map_.size()) {
        // A continuation value this BIOS never handed out, or the call after
        // the last record on a BIOS that ends the list with the carry flag.
        unsupported(r);
        return;
    }
    const E820Entry& e = map_[index];
    uint32_t linear = uint32_t(r.es) * 16 + r.di();
    pc_.memory().write32(linear, static_cast<uint32_t>(e.base));
    pc_.memory().write32(linear + 4, static_cast<uint32_t>(e.base >> 32));
    pc_.memory().write32(linear + 8, static_cast<uint32_t>(e.length));
    pc_.memory().write32(linear + 12, static_cast<uint32_t>(e.length >> 32));
    pc_.memory().write32(linear + 16, e.type);
    uint32_t next = kContinuationBase + (index + 1) * kContinuationStep;
    if (index + 1 == map_.size()) {
        // "cycle": a BIOS whose list never ends leads back to the first record.
        if (mode == "cycle") next = kContinuationBase;
        else if (mode != "carry_end") next = 0;
    }
    r.eax = kSmap;
    r.ecx = mode == "short_record" ? 16 : 20;
    if (mode == "bad_signature") r.eax = 0x0000E820;
    r.ebx = next;
    r.setCarry(false);
}

void Bios::int1a(Regs& r) {
    const BoardProfile& b = pc_.board();
    switch (r.ah()) {
    case 0x00: {
        // Ticks since midnight, 1193180 / 65536 per second.
        uint8_t h, m, s;
        Clock::timeOfDay(b.clockRuns ? pc_.clock().now() : 0, h, m, s);
        uint64_t us = (uint64_t(h) * 3600 + m * 60 + s) * 1000000u +
                      (b.clockRuns ? pc_.clock().now() % 1000000u : 0);
        uint64_t ticks = us * 1193180u / 65536u / 1000000u;
        r.setCx(static_cast<uint16_t>(ticks >> 16));
        r.setDx(static_cast<uint16_t>(ticks));
        r.setAl(0);
        if (b.clockRuns) pc_.clock().advance(kClockReadUs);
        return;
    }
    case 0x02: {
        if (b.clockCarry) {
            r.setCarry(true);
            return;
        }
        uint8_t h, m, s;
        Clock::timeOfDay(b.clockRuns ? pc_.clock().now() : 0, h, m, s);
        r.setCx(static_cast<uint16_t>(ToBcd(h) << 8 | ToBcd(m)));
        r.setDh(ToBcd(s));
        r.setDl(0);
        r.setCarry(false);
        pc_.clock().advance(kClockReadUs);
        return;
    }
    case 0x04:
        if (b.clockCarry) {
            r.setCarry(true);
            return;
        }
        r.setCx(0x2026);
        r.setDx(0x1222);
        r.setCarry(false);
        return;
    default: r.setCarry(true); return;
    }
}

}  // namespace vpc
