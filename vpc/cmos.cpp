#include "vpc/cmos.h"

#include "vpc/clock.h"
#include "vpc/pc.h"

namespace vpc {

Cmos::Cmos(Pc& pc) : pc_(pc) {
    const BoardProfile& b = pc.board();
    ram_[0x0A] = 0x26;  // 32.768 kHz time base, 1024 Hz rate
    ram_[0x0B] = 0x02;  // 24-hour, BCD
    ram_[0x0D] = 0x80;  // RAM and time valid
    ram_[0x10] = 0x40;  // floppy A: 1.44 MB
    ram_[0x14] = 0x0F;  // equipment: one floppy, VGA, coprocessor
    ram_[0x15] = 0x80;  // 640 KiB base memory
    ram_[0x16] = 0x02;
    uint16_t ext = static_cast<uint16_t>(b.extendedKiB < 0xFFFF ? b.extendedKiB : 0xFFFF);
    ram_[0x17] = static_cast<uint8_t>(ext);
    ram_[0x18] = static_cast<uint8_t>(ext >> 8);
    ram_[0x30] = ram_[0x17];
    ram_[0x31] = ram_[0x18];
    ram_[0x32] = 0x20;  // century
    uint16_t sum = computedChecksum();
    ram_[0x2E] = static_cast<uint8_t>(sum >> 8);
    ram_[0x2F] = static_cast<uint8_t>(sum);
    pc.cpu().nmiMasked = false;
}

uint16_t Cmos::computedChecksum() const {
    uint16_t sum = 0;
    for (unsigned i = 0x10; i <= 0x2D; ++i) sum = static_cast<uint16_t>(sum + ram_[i]);
    return sum;
}

uint8_t Cmos::portIn(uint16_t port) {
    if (port == 0x70) return 0xFF;  // the index register cannot be read back
    uint8_t h, m, s;
    Clock::timeOfDay(pc_.board().clockRuns ? pc_.clock().now() : 0, h, m, s);
    switch (index_) {
    case 0x00: return ToBcd(s);
    case 0x02: return ToBcd(m);
    case 0x04: return ToBcd(h);
    case 0x0C: {
        uint8_t v = ram_[0x0C];
        ram_[0x0C] = 0;  // reading status C clears the interrupt flags
        return v;
    }
    default: return ram_[index_];
    }
}

void Cmos::portOut(uint16_t port, uint8_t value) {
    if (port == 0x70) {
        index_ = value & 0x7F;
        pc_.cpu().nmiMasked = (value & 0x80) != 0;
        return;
    }
    if (index_ == 0x0C || index_ == 0x0D) return;  // status C and D are read-only
    ram_[index_] = value;
    if (pc_.log().keeps("cmos_write")) pc_.log().add(Event{"cmos_write", {{"index", index_}, {"value", value}}, ""});
}

}  // namespace vpc
