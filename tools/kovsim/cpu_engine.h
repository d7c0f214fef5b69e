// The cpu engine: the DOS program itself, executed by Unicorn in 16-bit mode
// over the virtual PC's memory. Interrupts, port accesses and the XMS far call
// go to the virtual PC's four doors; interrupts whose vector the program has
// taken over, and processor exceptions, are delivered through the IVT as a
// real-mode processor does.
#ifndef KOVDOS_TOOLS_KOVSIM_CPU_ENGINE_H
#define KOVDOS_TOOLS_KOVSIM_CPU_ENGINE_H

#include <cstdint>

#include "tools/kovsim/dos_loader.h"

namespace vpc {
class Pc;
}

namespace kovsim {

struct CpuLimits {
    double maxSeconds = 60.0;      // wall time of the emulation
    uint64_t maxInstructions = 0;  // 0: no instruction bound (a bound slows Unicorn down)
};

// Runs the loaded program until the virtual PC stops it. Ends that the
// machine itself does not report (a time-out, an exception without a
// handler, an invalid instruction, an access to memory that is not there, a
// processor shutdown) are recorded in pc's stop as Timeout or Fault.
// Throws std::runtime_error when Unicorn cannot be set up.
void RunCpuEngine(vpc::Pc& pc, const LoadedProgram& program, const CpuLimits& limits);

// Offset into a saved Unicorn context of the processor's "exception in
// flight" marker, found by a short calibration run; -1 when not found.
long ExceptionInFlightOffset();
// Offset into a saved Unicorn context of the segment caches (ES, CS, SS, DS,
// FS, GS, 24 bytes each: selector, base, limit, flags); -1 when not found.
long SegmentCacheOffset();

}  // namespace kovsim

#endif
