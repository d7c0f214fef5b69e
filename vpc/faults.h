// Fault injection for the firmware's flash service: a plan of FaultSpec
// entries (vpc/board.h), consulted by the firmware for every command.
//
// Kinds the firmware acts on, and the command each one hits:
//   erase_fail         ERASE   status `value` (0: kStatusDeviceError), nothing erased
//   write_fail         WRITE   status `value` (0: kStatusDeviceError), nothing written
//   read_fail          READ    status `value` (0: kStatusDeviceError), ioBuffer untouched
//   read_bad_checksum  READ    data right, checksum off by `value` (0: by 1)
//   read_bit_flip      READ    `value` bits (0: one) of the data flipped at seeded
//                              positions; the checksum matches the flipped data
//   write_ignored      WRITE   status 0, nothing written
//   write_partial      WRITE   status 0, only the first `value` bytes (0: 512) written
//   stuck_bits         WRITE   the bits of mask `value` (0: 01h) of the byte at `address`
//                              (no address: a seeded byte of the chunk) do not program
//   write_protect      ERASE, WRITE: the chip's write-protect line is asserted while the
//                              fault is active; `value` 0: the firmware reports
//                              kStatusWriteProtected; non-zero: it does not notice and
//                              reports success (the chip keeps its contents)
//   no_erase_check     WRITE   the firmware programs without checking that the bytes
//                              were erased (the chip ANDs the data in)
//   open_status        OPEN    status `value` (0: 1); 1 leaves the service closed
//   close_fail         CLOSE   status `value` (0: kStatusDeviceError); the service stays open
//   power_loss         any     the machine loses power after carrying out the command
//                              (`value` K > 0: after the K-th command counted from the
//                              first, as if `after` were K - 1). With `torn` the power
//                              goes inside an erase or a write, which is carried out in
//                              part (vpc/flash_chip.h, TornMode): "prefix" a prefix of
//                              its bytes, "random" a seeded subset, "weak" all of it but
//                              one bit it was changing, left weak (it reads 0 or 1 at
//                              random until erased). Inside any other command, as
//                              without `torn`: only the flash outlives the cut.
//   ext_mem_flip       any     before carrying out the command, bits `value` (0: 01h) of
//                              the byte at offset `address` (0 when none) of the program's
//                              extended-memory block flip: the XMS driver's first block, or
//                              on the flat path the block at 1 MiB (the first the program
//                              takes); every command counts, `after` passes first
// Kinds of the other devices: dos_alloc_fail and dos_free_fail (INT 21h AH=48h
// and 49h refused, vpc/dos.h), disk_full (INT 21h AH=40h writes what fits in
// `value` bytes, vpc/dos.h), ctrl_break (a Ctrl-C seen by the INT 21h call that
// checks for one, vpc/dos.h), disk_error (a critical error, device error code
// `value`, on a read or write of a file, vpc/dos.h), xms_lock_fail and xms_move_fail (XMS functions 0Ch
// and 0Bh refused, vpc/xms.h). A board profile that names any other kind is
// refused (vpc/board.cpp).
//
// Matching: a fault with an `address` hits only commands whose range
// [flashAddress, flashAddress + length) holds it (OPEN and CLOSE have no range
// and are hit only by faults without an address). The first `after` matching
// commands pass; then the fault fires on `count` matching commands (-1: on all).
#ifndef KOVDOS_VPC_FAULTS_H
#define KOVDOS_VPC_FAULTS_H

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vpc/board.h"

namespace vpc {

class FaultPlan {
public:
    explicit FaultPlan(uint64_t seed = 1);

    void add(const FaultSpec& fault);
    void addAll(const std::vector<FaultSpec>& faults);
    void clear();
    size_t size() const { return entries_.size(); }

    // Counts this command against every entry of `kind` that matches it and
    // returns the first entry that fires (nullptr: none). hasRange false: the
    // command has no address range.
    const FaultSpec* fire(std::string_view kind, bool hasRange, uint32_t address, uint32_t length);

    // Whether an entry of `kind` can still fire (count not used up), without
    // counting anything. Used for line-like faults such as write_protect.
    const FaultSpec* active(std::string_view kind) const;

    // Seeded generator for positions of bit flips and stuck cells.
    std::mt19937_64& rng() { return rng_; }

private:
    struct Entry {
        FaultSpec fault;
        uint64_t seen = 0;   // matching commands so far
        int64_t left = -1;   // firings left (-1: unlimited)
    };
    std::vector<Entry> entries_;
    std::mt19937_64 rng_;
};

}  // namespace vpc

#endif
