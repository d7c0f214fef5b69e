// The virtual PC: memory, processor state, BIOS, DOS, CMOS, keyboard
// controller, XMS driver, EMS presence and the firmware's flash service with
// its flash chip, built from a board profile. Both engines drive it through
// the same four doors: interrupt, far call, port in and port out.
#ifndef KOVDOS_VPC_PC_H
#define KOVDOS_VPC_PC_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vpc/bios.h"
#include "vpc/board.h"
#include "vpc/clock.h"
#include "vpc/cmos.h"
#include "vpc/cpu_state.h"
#include "vpc/ems.h"
#include "vpc/event_log.h"
#include "vpc/flash_chip.h"
#include "vpc/kbc.h"
#include "vpc/memory.h"
#include "vpc/ram_map.h"
#include "vpc/regs.h"
#include "vpc/stop.h"
#include "vpc/xms.h"

namespace vpc {

class Clock;
class Bios;
class Dos;
class Cmos;
class Kbc;
class A20Gates;
class Xms;
class Ems;
class Firmware;
class FlashChip;

// Where the virtual PC keeps its own things in the first megabyte. The DOS
// arena starts at segment 0100h or above; 0050h-00FFh belong to these:
//
// - kStubArea: one interrupt stub per vector, kStubSize bytes each; the IVT
//   entry of vector n points at kStubSegment:(n * kStubSize). The native engine
//   never runs them; they hold "INT n; RETF 2" (CD nn CA 02 00) so that the cpu
//   engine can recognise an interrupt entering the virtual PC (it may put its
//   own bytes there). With EMS on, INT 67h points at kEmsSegment:kEmsStubOffset
//   instead, a stub of the same form.
// - kXmsEntry: the XMS driver's entry point (a RETF, CBh, is stored there);
//   INT 2Fh AX=4310h returns it in ES:BX and farCall recognises it.
// - kEmsSegment: the expanded-memory manager's device header, with the
//   device name "EMMXXXX0" at offset 0Ah.
//
// The BIOS segment F000h (the top 64 KiB of flash shadowed) is left to the
// firmware's tables and the ROM image.
constexpr uint16_t kStubSegment = 0x0050;
constexpr uint32_t kStubArea = 0x00500;
constexpr uint32_t kStubSize = 8;
constexpr uint16_t kXmsSegment = 0x00D0;
constexpr uint32_t kXmsEntry = uint32_t(kXmsSegment) << 16;  // 00D0:0000
constexpr uint16_t kEmsSegment = 0x00E0;
constexpr uint16_t kEmsStubOffset = 0x0020;
constexpr uint16_t kDosArenaFirstSegment = 0x0100;
// Conventional memory as the BIOS reports it (INT 12h): 639 KiB, the top KiB
// of the 640 being the extended BIOS data area.
constexpr uint32_t kConventionalKiB = 639;
constexpr uint32_t kConventionalTop = kConventionalKiB * 1024u;

// Two of finalStateProblems' texts, which scenario rows declare.
inline constexpr const char* kLeftInterfaceOpen = "flash interface left open (no close command after the open)";
inline constexpr const char* kLeftFirmwareBuffer =
    "firmware buffer not given back (the DOS block the firmware was given is still allocated)";

class Pc final {
public:
    // diskDir: the host folder that DOS shows as drive C: and current directory.
    Pc(const BoardProfile& board, const std::string& diskDir);
    ~Pc();
    Pc(const Pc&) = delete;
    Pc& operator=(const Pc&) = delete;

    // Switched off and on again: afterwards the Pc is in every part what a
    // new Pc(board, the same folder) is, its memory wiped rather than made
    // anew (made anew when `board` has another memory size). The folder's
    // files stay as they are, and so does memory().onA20Change, told once
    // afterwards when A20 is not as it was. References to the devices
    // (dos(), xms()...) taken before do not survive it; the Pc itself stays
    // where it is.
    void reset() noexcept;
    void reset(const BoardProfile& board) noexcept;

    const BoardProfile& board() const { return board_; }
    Memory& memory() { return *memory_; }
    CpuState& cpu() { return cpu_; }
    EventLog& log() { return log_; }
    Clock& clock() { return *clock_; }
    Dos& dos() { return *dos_; }
    Cmos& cmos() { return *cmos_; }
    Kbc& kbc() { return *kbc_; }
    A20Gates& a20Gates() { return *a20Gates_; }
    Bios& bios() { return *bios_; }
    Xms& xms() { return *xms_; }        // only when board().xms
    Ems& ems() { return *ems_; }        // only when board().ems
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
    // Both engines: a flat access (a 32-bit offset, not real-mode segment
    // arithmetic) of `size` bytes at `linear` made while A20 is off. Its bytes
    // in odd megabytes reach the even megabyte below; each such access is
    // logged and the first is kept for the final-state check.
    void noteFlatAccessWithA20Off(uint32_t linear, uint32_t size, const char* what);

    // What a program may write (vpc/ram_map.h): the board's memory map with
    // the firmware's declared areas.
    const RamMap& ramMap() const { return ramMap_; }
    // Builds the RAM map again, after a device declared a new writable area.
    void refreshRamMap();
    // The first linear address of a write of `size` bytes at `linear` (A20
    // applied) that reaches memory that is not RAM, or -1 when it all is.
    int64_t forbiddenWrite(uint32_t linear, uint32_t size) const;
    // Such a write: logged ("not_ram_write") and ending the run with a Fault
    // stop that names the physical address and `by` (who wrote).
    void refuseWrite(uint32_t linear, uint32_t size, uint32_t forbiddenLinear, const std::string& by);
    // Both: true when the write may go ahead.
    bool checkWrite(uint32_t linear, uint32_t size, const char* by);

    // seg:off of the stub that vector n's IVT entry points at after power-on.
    static uint32_t interruptStub(uint8_t vector);

    // What the program left behind that a real machine would keep in a bad
    // state after it exits: XMS blocks still allocated or locked, XMS local
    // A20 enables not cancelled, DS/ES limits still 4 GiB, GDTR/IDTR not
    // restored, A20 not as the program found it, a flat access that wrapped
    // with A20 off, NMI masked, interrupts disabled, IVT entries changed, the
    // flash interface open, the DOS block given to the firmware not freed.
    // Empty when all is well. The texts name nothing that depends on the
    // engine (no conventional-memory addresses), so both engines agree.
    std::vector<std::string> finalStateProblems() const;

private:
    Pc(const BoardProfile& board, const std::string& diskDir, std::unique_ptr<Memory> memory,
       FlashChip::Storage flash);
    void setUpLowMemory();
    uint8_t port92In();
    void port92Out(uint8_t value);
    void logInterrupt(uint8_t vector, const Regs& in, const Regs& out, bool serviced);

    // reset() builds the Pc anew in its own place: every member gets what a
    // new Pc has. None may be const or a reference, so that pointers to the
    // Pc stay good across it.
    BoardProfile board_;
    std::string diskDir_;
    std::unique_ptr<Memory> memory_;
    CpuState cpu_;
    EventLog log_;
    Stop stop_;
    std::unique_ptr<Clock> clock_;
    std::unique_ptr<Bios> bios_;
    std::unique_ptr<Dos> dos_;
    std::unique_ptr<Cmos> cmos_;
    std::unique_ptr<Kbc> kbc_;
    std::unique_ptr<A20Gates> a20Gates_;
    uint8_t port92_ = 0;  // port 92h's bits but A20 (bit 1, the gate's)
    std::unique_ptr<Xms> xms_;
    std::unique_ptr<Ems> ems_;
    std::unique_ptr<FlashChip> flash_;
    std::unique_ptr<Firmware> firmware_;
    RamMap ramMap_;
    CpuState initialCpu_;
    bool initialA20_ = false;
    std::optional<uint32_t> firstA20Wrap_;
    std::vector<uint8_t> initialIvt_;
};

}  // namespace vpc

#endif
