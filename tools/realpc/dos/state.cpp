// The machine as the program found it and as it left it: A20, the interrupt
// vectors, GDTR and IDTR, the PIC masks and the segment limits of DS and ES.
#include "tools/realpc/dos/hw.h"
#include "tools/realpc/dos/kernel.h"

namespace {

struct State {
    uint8_t gdtr[6], idtr[6];
    uint8_t picMaster, picSlave;
    uint16_t a20;
    uint16_t dsFlat, esFlat;  // 1: a 32-bit offset beyond 64 KiB works
};

State before;
uint32_t vectors[256];

// A scratch dword in the boot sector's memory, no longer used once the DOS runs.
enum : uint32_t { WRAP_LOW = 0x7DF0, WRAP_HIGH = WRAP_LOW + 0x100000u };

void Take(State& s) {
    StoreGdtr(s.gdtr);
    StoreIdtr(s.idtr);
    s.picMaster = In8(0x21);
    s.picSlave = In8(0xA1);
    s.a20 = A20IsOn();
    s.dsFlat = LimitProbe(0);
    s.esFlat = LimitProbe(1);
}

bool Same6(const uint8_t* a, const uint8_t* b) {
    for (int i = 0; i < 6; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

void Table(Line& l, const uint8_t t[6]) {
    l.Hex(t[1], 2).Hex(t[0], 2).Text(":").Hex(t[5], 2).Hex(t[4], 2).Hex(t[3], 2).Hex(t[2], 2);
}

// A line for a descriptor-table register that differs from what it was; 1 when one was sent.
uint16_t TableLeftBehind(const char* name, const uint8_t now[6], const uint8_t was[6]) {
    if (Same6(now, was)) return 0;
    Line l;
    l.Text("left behind: ").Text(name).Text(" ");
    Table(l, now);
    l.Text(", was ");
    Table(l, was);
    l.Send();
    return 1;
}

bool KbcReady(void) {
    for (uint32_t i = 0; i < 0x100000u; ++i)
        if ((In8(0x64) & 0x02) == 0) return true;
    return false;
}

}  // namespace

uint16_t A20IsOn(void) {
    uint16_t flags = FlagsCli();
    uint32_t low = Peek32(WRAP_LOW), high = Peek32(WRAP_HIGH);
    uint16_t on = 1;
    if (low == high) {
        Poke32(WRAP_LOW, ~low);
        on = Peek32(WRAP_HIGH) != ~low;
        Poke32(WRAP_LOW, low);
    }
    FlagsRestore(flags);
    return on;
}

uint16_t A20SetStart(uint8_t how) {
    if (how == REALPC_A20_OFF_BIOS) {
        BiosRegs r = {};
        r.eax = 0x2400;
        BiosCall(0x15, &r);
    } else if (how == REALPC_A20_OFF_PORT92) {
        Out8(0x92, (uint8_t)(In8(0x92) & ~0x03u));  // bit 0 would reset the machine
    } else if (how == REALPC_A20_OFF_KBC) {
        uint16_t flags = FlagsCli();
        if (KbcReady()) Out8(0x64, 0xD1);
        if (KbcReady()) Out8(0x60, 0xDD);
        KbcReady();
        FlagsRestore(flags);
    } else {
        return 1;
    }
    return !A20IsOn();
}

void StateTake(void) {
    Take(before);
    for (uint16_t i = 0; i < 256; ++i) vectors[i] = Vector((uint8_t)i);
}

uint16_t StateReport(void) {
    State now;
    Take(now);
    uint16_t lines = 0;
    for (uint16_t i = 0; i < 256; ++i) {
        uint32_t v = Vector((uint8_t)i);
        if (v == vectors[i]) continue;
        Line().Text("left behind: INT ").Hex(i, 2).Text("h vector ").Hex(v >> 16, 4).Text(":")
            .Hex(v & 0xFFFFu, 4).Text(", was ").Hex(vectors[i] >> 16, 4).Text(":")
            .Hex(vectors[i] & 0xFFFFu, 4).Send();
        ++lines;
    }
    lines += TableLeftBehind("GDTR", now.gdtr, before.gdtr);
    lines += TableLeftBehind("IDTR", now.idtr, before.idtr);
    if (now.picMaster != before.picMaster || now.picSlave != before.picSlave) {
        Line().Text("left behind: PIC masks ").Hex(now.picMaster, 2).Text("h ").Hex(now.picSlave, 2)
            .Text("h, were ").Hex(before.picMaster, 2).Text("h ").Hex(before.picSlave, 2).Text("h").Send();
        ++lines;
    }
    if (now.a20 != before.a20) {
        Line().Text("left behind: A20 ").Text(now.a20 ? "on" : "off").Text(", was ")
            .Text(before.a20 ? "on" : "off").Send();
        ++lines;
    }
    if (now.dsFlat != before.dsFlat || now.esFlat != before.esFlat) {
        Line().Text("left behind: segment limits DS ").Text(now.dsFlat ? "4 GiB" : "64 KiB").Text(", ES ")
            .Text(now.esFlat ? "4 GiB" : "64 KiB").Text(" (were DS ").Text(before.dsFlat ? "4 GiB" : "64 KiB")
            .Text(", ES ").Text(before.esFlat ? "4 GiB" : "64 KiB").Text(")").Send();
        ++lines;
    }
    return lines;
}
