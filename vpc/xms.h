// The XMS driver: INT 2Fh AX=4300h/4310h and the driver entry point, after
// XMS 3.0. Extended memory blocks (EMBs) are cut from the extended memory above
// the HMA (from 110000h to the end of installed memory), first fit.
//
// Functions: 00h version, 05h local enable A20, 06h local disable A20, 07h
// query A20, 08h query free, 09h allocate, 0Ah free, 0Bh move, 0Ch lock, 0Dh
// unlock, 0Eh handle information. Any other (the HMA and the global A20
// functions among them): AX=0, BL=80h. Errors come back with AX=0 and the XMS
// error code in BL.
//
// A20 is on while DOS holds it (a DOS loaded high takes the global enable at
// boot; the board's dosHigh) or while local enables outnumber local disables.
// The driver switches the gate only when that changes: a local disable that
// takes the count to 0 turns A20 off, even when it was on before the first
// enable (as HIMEM does), unless DOS holds it. A disable without an enable to
// cancel is refused (BL=82h); one that leaves A20 on says so (BL=94h).
// Fault kind "xms_lock_fail": function 0Ch fails with the lock-overflow code;
// "xms_move_fail": function 0Bh fails with the parity-error code (A9h) and
// moves nothing (`after` and `count` count the moves).
// The board's xmsAnswers stand for a driver that answers what it likes: a
// call whose function has an answer left takes the first one and returns its
// AX, BX and DX without carrying the call out.
#ifndef KOVDOS_VPC_XMS_H
#define KOVDOS_VPC_XMS_H

#include <cstdint>
#include <map>
#include <vector>

#include "vpc/faults.h"
#include "vpc/regs.h"

namespace vpc {

class Pc;

class Xms {
public:
    enum Error : uint8_t {
        kNotImplemented = 0x80,
        kOutOfMemory = 0xA0,
        kOutOfHandles = 0xA1,
        kInvalidHandle = 0xA2,
        kInvalidSourceHandle = 0xA3,
        kInvalidSourceOffset = 0xA4,
        kInvalidDestHandle = 0xA5,
        kInvalidDestOffset = 0xA6,
        kInvalidLength = 0xA7,
        kParityError = 0xA9,
        kBlockLocked = 0xAB,
        kLockOverflow = 0xAC,
        kNotLocked = 0xAA,
        kA20Error = 0x82,
        kA20StillEnabled = 0x94,
    };
    static constexpr uint32_t kPoolStart = 0x110000;  // above the HMA
    static constexpr unsigned kMaxHandles = 32;

    struct Block {
        uint32_t address;  // physical
        uint32_t sizeKiB;
        uint8_t locks;
    };

    explicit Xms(Pc& pc);

    void int2f(Regs& r);    // AX=4300h and 4310h
    void call(Regs& r);     // the driver entry point, function in AH

    const std::map<uint16_t, Block>& blocks() const { return blocks_; }
    // Local enables not yet cancelled by a local disable.
    uint16_t localA20Count() const { return localA20_; }
    bool dosHoldsA20() const { return globalA20_; }

private:
    void queryFree(Regs& r);
    void allocate(Regs& r);
    void free(Regs& r);
    void move(Regs& r);
    void lock(Regs& r);
    void unlock(Regs& r);
    void handleInfo(Regs& r);
    void localEnableA20(Regs& r);
    void localDisableA20(Regs& r);
    // Largest free run, total free, in KiB; address of the first fit for `kib`.
    void freeSpace(uint32_t& largestKiB, uint32_t& totalKiB) const;
    bool firstFit(uint32_t kib, uint32_t& address) const;
    static void fail(Regs& r, uint8_t error);

    Pc& pc_;
    uint32_t poolEnd_;
    std::map<uint16_t, Block> blocks_;
    uint16_t nextHandle_ = 0;
    uint16_t localA20_ = 0;
    bool globalA20_ = false;
    FaultPlan faults_;
    std::vector<bool> answerUsed_;
};

}  // namespace vpc

#endif
