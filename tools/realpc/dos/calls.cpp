// INT 21h: the functions the project's DOS programs call. An unknown one
// comes back with the carry set and AX=1, and a line on the debug port.
#include "tools/realpc/dos/hw.h"
#include "tools/realpc/dos/kernel.h"

namespace {

DosRegs& r = dosRegs;

uint8_t Ah(void) { return (uint8_t)(r.eax >> 8); }
uint8_t Al(void) { return (uint8_t)r.eax; }
void SetAx(uint16_t v) { r.eax = (r.eax & 0xFFFF0000u) | v; }
void SetAl(uint8_t v) { r.eax = (r.eax & 0xFFFFFF00u) | v; }
void SetBx(uint16_t v) { r.ebx = (r.ebx & 0xFFFF0000u) | v; }
void SetDx(uint16_t v) { r.edx = (r.edx & 0xFFFF0000u) | v; }
void SetDl(uint8_t v) { r.edx = (r.edx & 0xFFFFFF00u) | v; }
uint16_t Bx(void) { return (uint16_t)r.ebx; }
uint16_t Cx(void) { return (uint16_t)r.ecx; }
uint16_t Dx(void) { return (uint16_t)r.edx; }
uint32_t Linear(uint16_t segment, uint32_t offset) { return ((uint32_t)segment << 4) + (offset & 0xFFFFu); }

void Done(void) { r.flags &= (uint16_t)~FLAG_CARRY; }
void Error(uint8_t code) {
    r.flags |= FLAG_CARRY;
    SetAx(code);
}
void Result(uint8_t code) {
    if (code == DOS_OK) Done();
    else Error(code);
}

// A NUL-terminated name from the caller, at most `limit` bytes.
void FetchName(uint32_t linear, char* out, uint16_t limit) {
    uint16_t i = 0;
    for (; i + 1 < limit; ++i) {
        out[i] = (char)Peek8(linear + i);
        if (out[i] == 0) return;
    }
    out[i] = 0;
}

void OpenOrCreate(uint8_t create) {
    char text[128];
    FetchName(Linear(r.ds, Dx()), text, sizeof text);
    DosName name;
    uint8_t e = ParseDosName(text, sizeof text, &name);
    uint16_t handle = 0;
    if (e == DOS_OK) e = FileOpen(name, Al(), create, &handle);
    if (e == DOS_OK) SetAx(handle);
    Result(e);
}

void TrueNameCall(void) {
    char text[128];
    FetchName(Linear(r.ds, r.esi), text, sizeof text);
    DosName name;
    uint8_t e = ParseDosName(text, sizeof text, &name);
    if (e != DOS_OK) return Error(e);
    char out[16];
    TrueName(name, out);
    uint32_t to = Linear(r.es, r.edi);
    for (uint16_t i = 0;; ++i) {
        Poke8(to + i, (uint8_t)out[i]);
        if (out[i] == 0) break;
    }
    Done();
}

void Memory(void) {
    uint16_t segment = 0, largest = 0;
    uint8_t e;
    if (Ah() == 0x48) {
        e = ArenaAlloc(Bx(), currentPsp, &segment, &largest);
        if (e == DOS_OK) SetAx(segment);
    } else if (Ah() == 0x49) {
        e = ArenaFree(r.es);
    } else {
        e = ArenaResize(r.es, Bx(), &largest);
    }
    if (e == DOS_NOT_ENOUGH_MEMORY) SetBx(largest);
    Result(e);
}

void Unknown(void) {
    Line().Text("unknown function INT 21h AH=").Hex(Ah(), 2).Text("h (AX=").Hex((uint16_t)r.eax, 4)
        .Text("h) at CS:IP ").Hex(r.cs, 4).Text(":").Hex((uint16_t)(r.ip - 2), 4).Text(": carry set").Send();
    Error(DOS_INVALID_FUNCTION);
}

}  // namespace

extern "C" void Int21Dispatch(void) {
    Done();  // the carry is set by a function that fails
    switch (Ah()) {
    case 0x00: ProgramEnded(0);
    case 0x02:
        OutProgram((uint8_t)Dx());
        SetAl((uint8_t)Dx());
        return;
    case 0x09: {
        uint32_t at = Linear(r.ds, Dx());
        for (uint16_t i = 0; i < 0xFFFF; ++i) {
            uint8_t c = Peek8(at + i);
            if (c == '$') break;
            OutProgram(c);
        }
        SetAl('$');
        return;
    }
    case 0x19: SetAl(2); return;  // C:
    case 0x25: SetVector(Al(), r.ds, Dx()); return;
    case 0x30:
        SetAx(0x0005);  // 5.00
        SetBx(0xFF00);
        r.ecx &= 0xFFFF0000u;
        return;
    case 0x33:
        if (Al() == 0x00) SetDl(breakFlag);
        else if (Al() == 0x01) breakFlag = (uint8_t)(Dx() & 1);
        else if (Al() == 0x05) SetDl(3);
        else if (Al() == 0x06) {
            SetBx(0x0005);  // true version 5.00, revision 0, not in the HMA
            SetDx(0);
        } else SetAl(0xFF);
        return;
    case 0x35: {
        uint32_t v = Vector(Al());
        r.es = (uint16_t)(v >> 16);
        SetBx((uint16_t)v);
        return;
    }
    case 0x3C: return OpenOrCreate(1);
    case 0x3D: return OpenOrCreate(0);
    case 0x3E: return Result(FileClose(Bx()));
    case 0x3F:
    case 0x40: {
        uint16_t done = 0;
        uint32_t at = Linear(r.ds, Dx());
        uint8_t e = Ah() == 0x3F ? FileRead(Bx(), at, Cx(), &done) : FileWrite(Bx(), at, Cx(), &done);
        if (e == DOS_OK) SetAx(done);
        return Result(e);
    }
    case 0x42: {
        uint32_t position = 0;
        uint8_t e = FileSeek(Bx(), Al(), (int32_t)(((uint32_t)Cx() << 16) | Dx()), &position);
        if (e == DOS_OK) {
            SetAx((uint16_t)position);
            SetDx((uint16_t)(position >> 16));
        }
        return Result(e);
    }
    case 0x44: {
        if (Al() > 0x01) return Error(DOS_INVALID_FUNCTION);
        uint16_t info = 0;
        uint8_t e = FileDeviceInfo(Bx(), &info);
        if (e == DOS_OK && Al() == 0x00) {  // AL=01h (set the device bits) changes nothing
            SetDx(info);
            SetAx(info);
        }
        return Result(e);
    }
    case 0x48:
    case 0x49:
    case 0x4A: return Memory();
    case 0x4C: ProgramEnded(Al());
    case 0x51:
    case 0x62: SetBx(currentPsp); return;
    case 0x60: return TrueNameCall();
    default: return Unknown();
    }
}
