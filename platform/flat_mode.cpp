// Flat real mode: DS and ES get 4 GiB limits from one pass through protected
// mode, so that 32-bit offsets through a zero segment reach any linear address.
// Also the A20 gate (BIOS first, the 8042 keyboard controller as fallback).
#include "platform/flat_mode.h"

#include "platform/machine.h"

uint16_t flatDepth = 0;
uint8_t savedGdtr[6];
uint8_t savedIdtr[6];
uint16_t probeResult = 0;

// Null descriptor; 08h: base 0, 4 GiB (4 KiB granularity); 10h: base 0, 64 KiB,
// the attributes real mode itself uses.
const uint8_t flatGdt[FLAT_GDT_SIZE] = {
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0x8F, 0x00,
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x93, 0x00, 0x00,
};
uint8_t gdtrImage[6];

enum : uint16_t {
    SELECTOR_FLAT = 0x08,
    SELECTOR_REAL = 0x10,
    KBC_STATUS = 0x64,
    KBC_COMMAND = 0x64,
    KBC_DATA = 0x60,
    KBC_INPUT_FULL = 0x02,
    CMOS_INDEX = 0x70
};

// Port 64h is read at most this many times per wait (about a tenth of a second
// on an ISA bus) before the controller counts as dead.
enum : uint32_t { KBC_WAIT_LIMIT = 0x10000u };

uint16_t KbcWaitReady(void) {
    for (uint32_t i = 0; i < KBC_WAIT_LIMIT; ++i) {
        if ((MachinePortIn8(KBC_STATUS) & KBC_INPUT_FULL) == 0) return 1;
    }
    return 0;
}

static void KbcWrite(uint16_t port, uint8_t value) {
    MachinePortOut8(port, value);
    MachineIoDelay();
}

// Writes the controller's output port. A controller that never empties its
// input buffer gets no further bytes: a command without its data byte would
// leave it waiting for one.
void KbcWriteOutputPort(uint8_t value) {
    uint16_t flags = MachineFlagsSaveCli();
    if (KbcWaitReady()) {
        KbcWrite(KBC_COMMAND, 0xD1);
        if (KbcWaitReady()) {
            KbcWrite(KBC_DATA, value);
            if (KbcWaitReady()) {
                KbcWrite(KBC_COMMAND, 0xFF);
                uint16_t ready = KbcWaitReady();
                MachineFlagsRestore(flags);
                if (ready) KbcWaitReady();
                return;
            }
        }
    }
    MachineFlagsRestore(flags);
}

// DOS 8 and later (the DOS of Windows ME) manage A20 themselves. DOS before 5.0
// does not know AX=3306h and leaves BL alone: BL is preset to 0 so that such a
// DOS counts as old.
static uint16_t DosManagesA20(void) {
    MachineRegs r = {};
    r.eax = 0x3306;
    r.ebx = 0;
    MachineInt(0x21, &r);
    return (uint8_t)r.ebx >= 8;
}

static void A20Set(uint16_t biosFunction, uint8_t kbcValue) {
    if (DosManagesA20()) return;
    MachineRegs r = {};
    r.eax = biosFunction;
    MachineInt(0x15, &r);
    if ((r.flags & MACHINE_CARRY) == 0) return;
    KbcWriteOutputPort(kbcValue);
}

void A20Enable(void) { A20Set(0x2401, 0xDF); }
void A20Disable(void) { A20Set(0x2400, 0xDD); }

// With A20 off, 1 MiB + a reaches a. The INT FFh vector and the dword 1 MiB
// above it are compared; when they are equal, a changed value is written above
// and the vector is looked at again. Interrupts are off meanwhile and both
// places get their values back.
uint16_t A20IsOn(void) {
    const uint32_t low = 0x3FC;
    const uint32_t high = low + 0x100000u;
    uint16_t flags = MachineFlagsSaveCli();
    uint32_t vector = FlatRead(low, 4);
    uint32_t above = FlatRead(high, 4);
    uint16_t on = 1;
    if (vector == above) {
        FlatWrite(high, ~above, 4);
        on = FlatRead(low, 4) == vector ? 1 : 0;
        FlatWrite(high, above, 4);
    }
    MachineFlagsRestore(flags);
    return on;
}

static void LoadSegmentLimits(uint16_t selector) {
    uint16_t flags = MachineFlagsSaveCli();
    // CMOS index 0Dh with bit 7 set: NMI stays masked from here on.
    MachinePortOut8(CMOS_INDEX, 0x8D);
    uint32_t base = MachineNearLinear(flatGdt, FLAT_GDT_SIZE);
    gdtrImage[0] = (uint8_t)FLAT_GDT_SIZE;
    gdtrImage[1] = 0;
    gdtrImage[2] = (uint8_t)base;
    gdtrImage[3] = (uint8_t)(base >> 8);
    gdtrImage[4] = (uint8_t)(base >> 16);
    gdtrImage[5] = (uint8_t)(base >> 24);
    MachineLoadSegmentLimits(gdtrImage, selector);
    MachineFlagsRestore(flags);
}

void FlatModeEnter(void) {
    ++flatDepth;
    if (flatDepth > 1) return;
    A20Enable();
    MachineStoreGdtr(savedGdtr);
    MachineStoreIdtr(savedIdtr);
    LoadSegmentLimits(SELECTOR_FLAT);
}

void FlatModeLeave(void) {
    // A leave without a matching enter changes nothing.
    if (flatDepth == 0) return;
    --flatDepth;
    if (flatDepth != 0) return;
    LoadSegmentLimits(SELECTOR_REAL);
    MachineLoadIdtr(savedIdtr);
    MachineLoadGdtr(savedGdtr);
    A20Disable();
}

uint16_t FlatProbe(void) {
    probeResult = MachineLimitProbe();
    return probeResult;
}

uint32_t FlatRead(uint32_t linear, uint16_t size) {
    if (size != 1 && size != 2 && size != 4) return 0;
    return MachineFlatRead(linear, size);
}

void FlatWrite(uint32_t linear, uint32_t value, uint16_t size) {
    if (size != 1 && size != 2 && size != 4) return;
    MachineFlatWrite(linear, value, size);
}

void FlatCopyToConv(FarPtr dst, uint32_t srcLinear, uint32_t count) {
    MachineFlatCopy(FarToLinear(dst), srcLinear, count);
}

void FlatCopyFromConv(uint32_t dstLinear, FarPtr src, uint32_t count) {
    MachineFlatCopy(dstLinear, FarToLinear(src), count);
}
