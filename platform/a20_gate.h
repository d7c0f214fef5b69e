// The A20 gate: turned on for flat real mode and given back as it was found,
// through the XMS driver when one owns the gate, else through the BIOS, port
// 92h and the 8042 keyboard controller, each switch confirmed by memory.
#ifndef KOVDOS_PLATFORM_A20_GATE_H
#define KOVDOS_PLATFORM_A20_GATE_H

#include <stdint.h>

// What A20Take did, so that A20GiveBack undoes exactly that.
enum : uint16_t {
    A20_LEFT_ALONE = 0,   // nothing to undo: DOS manages A20, it was on already, or it could not be had
    A20_XMS_LOCAL = 1,    // an XMS local enable, to be cancelled
    A20_SWITCHED_ON = 2,  // switched on from off (the BIOS, port 92h or the controller)
};

// The XMS driver's entry point once discovery has found one (0: none).
extern uint32_t a20XmsEntry;
extern uint16_t a20Held;

// Discovery found an XMS driver: from now on the gate is the driver's.
void A20UseXmsDriver(uint32_t entry);
// A20 on for flat real mode. With an XMS driver: nothing when it reports A20
// on (a DOS loaded high holds it), else its local enable. Without one: the
// state is learnt from memory (A20IsOn) and A20, when off, switched on. When
// no gate turns it on, it stays off, and ExtMemAlloc hands out no block.
void A20Take(void);
// Undoes A20Take: cancels the local enable, or switches A20 off again when it
// was off before.
void A20GiveBack(void);

// 1 when addresses in odd megabytes reach their own bytes: the INT FFh vector
// is compared with its image 1 MiB above (FFFF:040Ch, a real-mode address, so
// no flat mode is needed). Both places keep their values.
uint16_t A20IsOn(void);

// A20 on or off, each step confirmed by A20IsOn: the BIOS (INT 15h
// AX=2401h/2400h); when it says done and memory disagrees, port 92h, then the
// controller; when it refuses, the controller, then port 92h. Nothing at all
// under DOS 8 and later, which manage A20 themselves.
void A20Enable(void);
void A20Disable(void);
// 1 when the keyboard controller's input buffer emptied within the bounded wait.
uint16_t KbcWaitReady(void);
void KbcWriteOutputPort(uint8_t value);

#endif
