// The virtual PC: memory, processor state, BIOS, DOS, CMOS, keyboard
// controller, XMS driver, EMS presence and the firmware's flash service with
// its flash chip, built from a board profile. Both engines drive it through
// the same four doors: interrupt, far call, port in and port out.
#ifndef KOVDOS_VPC_PC_H
#define KOVDOS_VPC_PC_H

#include <cstdint>
#include <memory>
#include <string>

#include "vpc/board.h"
#include "vpc/cpu_state.h"
#include "vpc/event_log.h"
#include "vpc/memory.h"
#include "vpc/regs.h"
#include "vpc/stop.h"

namespace vpc {

class Clock;
class Bios;
class Dos;
class Cmos;
class Kbc;
class Xms;
class Ems;
class Firmware;
class FlashChip;

class Pc {
public:
    // diskDir: the host folder that DOS shows as drive C: and current directory.
    Pc(const BoardProfile& board, const std::string& diskDir);
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    const BoardProfile& board() const { return board_; }
    Memory& memory() { return *memory_; }
    CpuState& cpu() { return cpu_; }
    EventLog& log() { return log_; }
    Clock& clock() { return *clock_; }
    Dos& dos() { return *dos_; }
    Cmos& cmos() { return *cmos_; }
    Kbc& kbc() { return *kbc_; }
    Xms& xms() { return *xms_; }
    Firmware& firmware() { return *firmware_; }
    FlashChip& flash() { return *flash_; }

    // The services. An interrupt whose vector has no service in the virtual PC
    // is logged and returns with the registers unchanged.
    void interrupt(uint8_t vector, Regs& r);
    void farCall(uint32_t entry, Regs& r);
    uint8_t portIn(uint16_t port);
    void portOut(uint16_t port, uint8_t value, const Regs& r);

    // seg:off of the XMS driver's entry point (0 when no driver is installed).
    uint32_t xmsEntry() const;

    // Set by a service that ends the run (program exit, reset, power loss, a
    // fault a real machine would raise). Engines stop as soon as it is set.
    const Stop& stop() const { return stop_; }
    void setStop(Stop s);

    // Native engine only: the processor model.
    void loadSegmentLimits(const uint8_t gdtrImage[6], uint16_t selector);
    uint16_t limitProbe();
    // Checks a 32-bit-offset access through DS/ES against the segment limit;
    // sets a Fault stop and returns false when a real processor would fault.
    bool checkFlatAccess(uint32_t linear, uint32_t size, const char* what);

private:
    BoardProfile board_;
    std::unique_ptr<Memory> memory_;
    CpuState cpu_;
    EventLog log_;
    Stop stop_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Bios> bios_;
    std::unique_ptr<Dos> dos_;
    std::unique_ptr<Cmos> cmos_;
    std::unique_ptr<Kbc> kbc_;
    std::unique_ptr<Xms> xms_;
    std::unique_ptr<Ems> ems_;
    std::unique_ptr<FlashChip> flash_;
    std::unique_ptr<Firmware> firmware_;
};

}  // namespace vpc

#endif
