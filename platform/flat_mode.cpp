// Flat real mode: DS and ES get 4 GiB limits from one pass through protected
// mode, so that 32-bit offsets through a zero segment reach any linear address.
// A20 is taken at the first enter and given back at the last leave.
#include "platform/flat_mode.h"

#include "platform/a20_gate.h"
#include "platform/little_endian.h"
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
    CMOS_INDEX = 0x70,
    // Index 0Dh (status register D, read-only) with bit 7 set: NMI masked.
    CMOS_STATUS_D_NMI_OFF = 0x8D,
    CMOS_STATUS_D = 0x0D
};

// NMI is kept away only while PE is set: taken then, it would go through the
// IDTR, which still describes the real-mode vector table, and bring the
// machine down. Back in real mode the mask is lifted (port 70h cannot be read
// back, so the state before cannot be restored; a PC runs with NMI unmasked),
// and the index is left at the read-only status register D.
static void LoadSegmentLimits(uint16_t selector) {
    uint16_t flags = MachineFlagsSaveCli();
    MachinePortOut8(CMOS_INDEX, CMOS_STATUS_D_NMI_OFF);
    uint32_t base = MachineNearLinear(flatGdt, FLAT_GDT_SIZE);
    StoreLe16(gdtrImage, FLAT_GDT_SIZE);
    StoreLe32(gdtrImage + 2, base);
    MachineLoadSegmentLimits(gdtrImage, selector);
    MachinePortOut8(CMOS_INDEX, CMOS_STATUS_D);
    MachineFlagsRestore(flags);
}

void FlatModeEnter(void) {
    ++flatDepth;
    if (flatDepth > 1) return;
    A20Take();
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
    A20GiveBack();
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
