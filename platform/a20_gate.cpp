// The A20 gate. A program must leave it as it found it: with DOS loaded high
// the HMA holds DOS itself, and switching A20 off behind the XMS driver's back
// pulls DOS away. So the XMS driver's own counted local enable is used when
// there is a driver, and without one the state found at the start is put back.
#include "platform/a20_gate.h"

#include "platform/machine.h"

uint32_t a20XmsEntry = 0;
uint16_t a20Held = A20_LEFT_ALONE;

enum : uint16_t {
    KBC_STATUS = 0x64,
    KBC_COMMAND = 0x64,
    KBC_DATA = 0x60,
    KBC_INPUT_FULL = 0x02,
    XMS_LOCAL_ENABLE_A20 = 0x05,
    XMS_LOCAL_DISABLE_A20 = 0x06,
    XMS_QUERY_A20 = 0x07,
    BIOS_A20_DISABLE = 0x2400,
    BIOS_A20_ENABLE = 0x2401,
    PORT92 = 0x92,
    PORT92_RESET = 0x01,
    PORT92_A20 = 0x02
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

// Port 92h (system control port A): bit 1 is the fast A20 gate. Bit 0 resets
// the processor and is always written 0. A port that reads FFh is not there.
static uint16_t Port92Switch(uint16_t on) {
    uint8_t v = MachinePortIn8(PORT92);
    if (v == 0xFF) return 0;
    MachinePortOut8(PORT92, (uint8_t)(on ? ((v | PORT92_A20) & ~PORT92_RESET) : (v & ~(PORT92_A20 | PORT92_RESET))));
    MachineIoDelay();
    return 1;
}

// One switch, confirmed by the wrap-around test: the BIOS first; when it says
// done and memory disagrees (SeaBIOS's AX=2401h writes only port 92h, and not
// at all when its bit already reads 1, so an 8042 that holds A20 off is left
// as it is), port 92h and then the 8042; when it refuses, the 8042 and then
// port 92h. Returns 1 when A20 is as asked.
static uint16_t A20Switch(uint16_t on) {
    MachineRegs r = {};
    r.eax = on ? BIOS_A20_ENABLE : BIOS_A20_DISABLE;
    MachineInt(0x15, &r);
    uint16_t biosDone = (r.flags & MACHINE_CARRY) == 0 && (uint8_t)(r.eax >> 8) == 0;
    if (biosDone && A20IsOn() == on) return 1;
    for (uint16_t step = 0; step < 2; ++step) {
        uint16_t port92 = biosDone ? step == 0 : step == 1;
        if (port92) {
            if (Port92Switch(on) && A20IsOn() == on) return 1;
        } else {
            KbcWriteOutputPort(on ? 0xDF : 0xDD);
            if (A20IsOn() == on) return 1;
        }
    }
    return 0;
}

void A20Enable(void) {
    if (!DosManagesA20()) A20Switch(1);
}

void A20Disable(void) {
    if (!DosManagesA20()) A20Switch(0);
}

uint16_t A20IsOn(void) {
    const uint32_t low = 0x3FC;
    const uint32_t high = low + 0x100000u;
    uint16_t flags = MachineFlagsSaveCli();
    uint32_t vector = MachineRead32(low);
    uint16_t on = 1;
    // Equal values may be chance: change the low one and look above again.
    if (MachineRead32(high) == vector) {
        MachineWrite32(low, ~vector);
        on = MachineRead32(high) == vector ? 1 : 0;
        MachineWrite32(low, vector);
    }
    MachineFlagsRestore(flags);
    return on;
}

static uint16_t XmsA20Call(uint8_t function) {
    MachineRegs r = {};
    r.eax = (uint32_t)function << 8;
    MachineFarCall(a20XmsEntry, &r, 0, 0, MACHINE_BUF_NONE);
    return (uint16_t)r.eax;
}

void A20UseXmsDriver(uint32_t entry) { a20XmsEntry = entry; }

void A20Take(void) {
    a20Held = A20_LEFT_ALONE;
    if (DosManagesA20()) return;
    if (a20XmsEntry != 0) {
        // A driver that reports A20 on has it held already (by DOS in the
        // HMA, or by whoever switched it): a local enable and its cancel would
        // switch it off at the end where no one holds it.
        if (XmsA20Call(XMS_QUERY_A20) == 1) return;
        if (XmsA20Call(XMS_LOCAL_ENABLE_A20) == 1) a20Held = A20_XMS_LOCAL;
        return;
    }
    // The state as memory shows it: AX=2402h reports what the BIOS's own gate
    // says, which need not be the line.
    if (A20IsOn()) return;
    if (A20Switch(1)) a20Held = A20_SWITCHED_ON;
}

void A20GiveBack(void) {
    // A cancel that leaves A20 on because someone else holds it (BL=94h) is
    // what is wanted; nothing else can be done about a refused one.
    if (a20Held == A20_XMS_LOCAL) XmsA20Call(XMS_LOCAL_DISABLE_A20);
    if (a20Held == A20_SWITCHED_ON) A20Switch(0);
    a20Held = A20_LEFT_ALONE;
}
