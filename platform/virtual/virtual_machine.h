// The virtual backend of the machine seam: which virtual PC the program runs on.
#ifndef KOVDOS_PLATFORM_VIRTUAL_VIRTUAL_MACHINE_H
#define KOVDOS_PLATFORM_VIRTUAL_VIRTUAL_MACHINE_H

#include <cstdint>
#include <functional>

#include "platform/machine.h"
#include "vpc/stop.h"

namespace vpc {
class Pc;
}

// Attaches the seam to `pc`. `nearArea` is the linear address of a 64 KiB,
// paragraph-aligned area of the virtual PC's conventional memory that stands
// for the program's own data segment: near buffers passed to services and
// near tables the processor reads (the GDT) are copied there.
void VirtualMachineAttach(vpc::Pc* pc, uint32_t nearArea);
vpc::Pc* VirtualMachinePc();

// One access of the program to memory through the seam.
struct VirtualMachineAccess {
    uint32_t linear;
    uint32_t length;
    bool write;
    bool flat;  // through a 32-bit offset (flat real mode)
};
// Tells `watch` of every memory access the program makes through the seam,
// before it is made; the seam's own copies of near buffers into the transfer
// area are not the program's and are not told. An empty function ends the
// watch. For checks that the program keeps to the memory it may touch.
void VirtualMachineWatch(std::function<void(const VirtualMachineAccess&)> watch);
// Tells `watch` of every software interrupt the program makes through the
// seam, with the registers it passes, before the virtual PC answers it. An
// empty function ends the watch. For checks that need to know what the
// program asked and nothing of the event log.
void VirtualMachineWatchInterrupts(std::function<void(uint8_t vector, const MachineRegs& regs)> watch);

// Thrown out of a seam call when the virtual PC has stopped the run (program
// exit, reset, power loss, a fault): the native engine catches it. The program
// itself contains no exception handling; this unwinds through it.
struct VirtualMachineStopped {
    vpc::Stop stop;
};

#endif
