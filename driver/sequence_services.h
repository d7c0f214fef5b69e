// The small services of the program sequence: the real-mode test, the clock
// wait before a reset, the CMOS clearing of /pC and the firmware flag word.
#ifndef KOVDOS_DRIVER_SEQUENCE_SERVICES_H
#define KOVDOS_DRIVER_SEQUENCE_SERVICES_H

#include <stdint.h>

// 1 when the processor runs in real mode (PE clear in the machine status word).
uint16_t IsRealMode(void);
// Busy wait on the real-time clock (at most 59 s); returns at once on a clock
// that reports it does not run, and gives up on one whose seconds never change.
void WaitSeconds(uint16_t seconds);
// Leaves the CMOS contents marked invalid for the firmware's next start.
void ClearCmos(void);
// The firmware flag word (INT 15h AX=2501h/2502h): the update bits set before
// the checks and passes, cleared (with the high byte) at every exit.
void FirmwareFlagsSet(void);
void FirmwareFlagsClear(void);

#endif
