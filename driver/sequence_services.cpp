#include "driver/sequence_services.h"

#include "platform/machine.h"
#include "platform/platform_layer.h"

namespace {

enum : uint16_t {
    FIRMWARE_FLAGS_GET = 0x2501,
    FIRMWARE_FLAGS_PUT = 0x2502,
    FIRMWARE_FLAGS_UPDATE = 0x0036,
    FIRMWARE_FLAGS_KEEP = 0x00C9
};

// Clock reads that may return the same second before the wait gives up on a
// clock that does not run. One read of the real-time clock costs several slow
// CMOS port accesses, so a running clock changes its seconds long before this.
enum : uint32_t { CLOCK_READS_PER_SECOND_MAX = 100000u };

enum : uint8_t {
    // The AT CMOS checksum of the settings (high byte, low byte).
    CMOS_CHECKSUM_HIGH = 0x2E,
    CMOS_CHECKSUM_LOW = 0x2F,
    // Cleared as well: firmwares commonly keep a second checksum word here
    // (what it covers is the firmware's own).
    CMOS_CHECKSUM2_HIGH = 0x3E,
    CMOS_CHECKSUM2_LOW = 0x3F,
    // The diagnostic status byte; bit 6 marks the CMOS checksum as bad.
    CMOS_DIAGNOSTIC_STATUS = 0x0E,
    DIAGNOSTIC_CHECKSUM_BAD = 0x40
};

void FirmwareFlagsUpdate(uint16_t orMask, uint16_t andMask) {
    MachineRegs r = {};
    r.eax = FIRMWARE_FLAGS_GET;
    MachineInt(0x15, &r);
    uint16_t flags = (uint16_t)(((uint16_t)r.ecx | orMask) & andMask);
    r.eax = (r.eax & 0xFFFF0000u) | FIRMWARE_FLAGS_PUT;
    r.ecx = (r.ecx & 0xFFFF0000u) | flags;
    MachineInt(0x15, &r);
}

// Seconds of the real-time clock (INT 1Ah AH=02h, BCD in DH); 0 when the
// clock reports that it does not run.
uint16_t ReadClockSeconds(uint16_t* seconds) {
    MachineRegs r = {};
    r.eax = 0x0200;
    MachineInt(0x1A, &r);
    if (r.flags & MACHINE_CARRY) return 0;
    uint8_t dh = (uint8_t)(r.edx >> 8);
    *seconds = (uint16_t)(10 * (dh >> 4) + (dh & 0x0F));
    return 1;
}

}  // namespace

uint16_t IsRealMode(void) { return (MachineStatusWord() & 0x0001) ? 0 : 1; }

void WaitSeconds(uint16_t seconds) {
    uint16_t limit = seconds < 59 ? seconds : 59;
    uint16_t start;
    if (!ReadClockSeconds(&start)) return;
    uint16_t last = start;
    uint32_t unchanged = 0;
    for (;;) {
        uint16_t now;
        if (!ReadClockSeconds(&now)) return;
        if (now != last) {
            last = now;
            unchanged = 0;
        } else if (++unchanged >= CLOCK_READS_PER_SECOND_MAX) {
            return;  // the seconds never change: the clock does not run
        }
        if (now < start) now = (uint16_t)(now + 60);
        if ((uint16_t)(now - start) >= limit) return;
    }
}

// The checksum bytes are spoilt and cleared, and the diagnostic byte says so:
// the firmware finds the settings invalid at its next start.
void ClearCmos(void) {
    uint8_t v = CmosRead(CMOS_CHECKSUM_HIGH);
    CmosWrite(CMOS_CHECKSUM_HIGH, (uint8_t)~v);
    CmosWrite(CMOS_CHECKSUM_HIGH, 0);
    CmosWrite(CMOS_CHECKSUM_LOW, 0);
    CmosWrite(CMOS_CHECKSUM2_HIGH, 0);
    CmosWrite(CMOS_CHECKSUM2_LOW, 0);
    v = CmosRead(CMOS_DIAGNOSTIC_STATUS);
    CmosWrite(CMOS_DIAGNOSTIC_STATUS, (uint8_t)(v | DIAGNOSTIC_CHECKSUM_BAD));
}

void FirmwareFlagsSet(void) { FirmwareFlagsUpdate(FIRMWARE_FLAGS_UPDATE, 0xFFFF); }

void FirmwareFlagsClear(void) {
    FirmwareFlagsUpdate(0, FIRMWARE_FLAGS_KEEP);
}
