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
    BIOS_A20_STATUS = 0x2402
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

static void A20Switch(uint16_t biosFunction, uint8_t kbcValue) {
    MachineRegs r = {};
    r.eax = biosFunction;
    MachineInt(0x15, &r);
    if ((r.flags & MACHINE_CARRY) == 0) return;
    KbcWriteOutputPort(kbcValue);
}

void A20Enable(void) {
    if (!DosManagesA20()) A20Switch(BIOS_A20_ENABLE, 0xDF);
}

void A20Disable(void) {
    if (!DosManagesA20()) A20Switch(BIOS_A20_DISABLE, 0xDD);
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

// The gate as the BIOS reports it (AL with carry clear and AH 0), else as the
// memory shows it.
static uint16_t A20FoundOn(void) {
    MachineRegs r = {};
    r.eax = BIOS_A20_STATUS;
    MachineInt(0x15, &r);
    if ((r.flags & MACHINE_CARRY) == 0 && (uint8_t)(r.eax >> 8) == 0) return (uint8_t)r.eax != 0;
    return A20IsOn();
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
    uint16_t wasOn = A20FoundOn();
    A20Switch(BIOS_A20_ENABLE, 0xDF);
    if (!wasOn) a20Held = A20_SWITCHED_ON;
}

void A20GiveBack(void) {
    // A cancel that leaves A20 on because someone else holds it (BL=94h) is
    // what is wanted; nothing else can be done about a refused one.
    if (a20Held == A20_XMS_LOCAL) XmsA20Call(XMS_LOCAL_DISABLE_A20);
    if (a20Held == A20_SWITCHED_ON) A20Switch(BIOS_A20_DISABLE, 0xDD);
    a20Held = A20_LEFT_ALONE;
}
