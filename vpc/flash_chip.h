// The board's NOR flash part. Erasing sets bytes to FFh; programming can only
// clear bits (new = old AND data), so data written over bytes that were not
// erased comes out as the AND of both. The chip counts erases, programs and
// reads per block of the board's block table, has a write-protect line, and
// keeps the busy time of every operation on the virtual clock with the
// typical figures of the board profile.
//
// A power cut inside an erase or a program (a torn command, TornCut) carries
// out only part of it. It can also leave weak cells: bits that were being
// programmed or erased when the power went and now read 0 or 1 at random on
// every read, until an erase clears them or a program drives them to 0.
// contents() holds such a bit as it was before the command; read() draws it.
//
// Addresses are flash addresses: the part occupies [base(), base() + size()),
// base() = 100000h - size for parts of at most 1 MiB, else 0.
#ifndef KOVDOS_VPC_FLASH_CHIP_H
#define KOVDOS_VPC_FLASH_CHIP_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/board.h"
#include "vpc/weak_cells.h"

namespace vpc {

class Pc;

// How a cut inside a command leaves it (power_loss with `torn`, vpc/faults.h).
enum class TornMode {
    None,    // the command is carried out whole
    Prefix,  // a prefix of its bytes reach their new value, the rest stay as they were
    Random,  // a seeded random subset of its bytes reach their new value
    Weak,    // every byte reaches its new value except one bit the command was
             // changing, left weak
};

// "prefix", "random", "weak"; false for any other name.
bool TornModeFromName(const std::string& name, TornMode* mode);
const char* TornModeName(TornMode mode);

struct TornCut {
    TornMode mode = TornMode::None;
    uint64_t seed = 0;  // what the cut draws (which bytes, which bit)
};


class FlashChip {
public:
    enum class Result { Ok, OutOfRange, Misaligned, Protected };

    struct BlockCounters {
        uint32_t address = 0;
        uint32_t size = 0;
        uint32_t erases = 0;
        uint32_t programs = 0;
        uint32_t reads = 0;
    };

    // The byte arrays of a chip, handed from one that goes to a new one,
    // which sets every byte of them anew: a Pc's reset allocates none.
    struct Storage {
        std::vector<uint8_t> bytes, changed, unverified;
    };

    // Initial contents: board.flashFile when given (its length must equal the
    // part's size, else std::runtime_error) with the weak cells of its sidecar
    // file (vpc/weak_cells.h) when there is one, otherwise the ROM builder's
    // preset board.flashBuild, otherwise all FFh.
    FlashChip(const BoardProfile& board, Pc& pc, Storage storage = {});
    // Without a virtual PC (busy time is only summed, not put on a clock).
    explicit FlashChip(const BoardProfile& board);

    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }
    uint32_t base() const { return base_; }
    uint32_t eraseGranularity() const { return granularity_; }
    bool contains(uint32_t address, uint32_t length) const;

    const std::vector<uint8_t>& contents() const { return bytes_; }
    // Replaces the whole contents (as a programmer would before the board
    // starts); resets change tracking and the weak cells, keeps the counters.
    // Length must equal size().
    void load(const std::vector<uint8_t>& image);

    // The weak cells, in address order; setWeakCells replaces them (addresses
    // inside the part, else std::invalid_argument).
    std::vector<WeakCell> weakCells() const;
    void setWeakCells(const std::vector<WeakCell>& cells);

    bool writeProtect() const { return writeProtect_; }
    void setWriteProtect(bool on) { writeProtect_ = on; }

    // Erase: range inside the part, start and length multiples of the erase
    // granularity, length > 0. Clears the weak cells of the range. `torn`: the
    // power goes during the erase (TornMode).
    Result erase(uint32_t address, uint32_t length, const TornCut& torn = TornCut{});
    // Program: new = old AND data. keepMask (optional, length bytes): bits set
    // there are cells that do not program and stay as they were. A weak bit
    // programmed to 0 is 0 from then on.
    Result program(uint32_t address, const uint8_t* data, uint32_t length,
                   const uint8_t* keepMask = nullptr, const TornCut& torn = TornCut{});
    // Read: marks the bytes as read back. Each weak bit reads 0 or 1, drawn
    // afresh on every read from the board's seed.
    Result read(uint32_t address, uint8_t* dst, uint32_t length);

    // The arrays, for a new chip to take over; this one is left without them.
    Storage releaseStorage() { return {std::move(bytes_), std::move(changed_), std::move(unverified_)}; }

    const std::vector<BlockCounters>& counters() const { return counters_; }
    // Index into counters() of the block holding `address`, -1 when none.
    int blockIndexOf(uint32_t address) const;

    // Busy time of all erase and program operations so far (microseconds).
    uint64_t busyUs() const { return busyUs_; }

    // Change tracking: a byte counts as changed once an erase or program
    // altered it, and as unverified from then until the next read of it.
    uint32_t changedCount() const;
    // Flash addresses of the bytes changed and not read back since (in order).
    std::vector<uint32_t> unverifiedBytes() const;
    bool everyChangeReadBack() const;

private:
    void init(const BoardProfile& board);
    void touch(uint32_t offset, uint32_t length, uint32_t BlockCounters::*counter);
    void busy(uint64_t us);
    // Takes the range at `offset` to `target` (length bytes) as `torn` says.
    void change(uint32_t offset, const uint8_t* target, uint32_t length, const TornCut& torn);

    Pc* pc_ = nullptr;
    std::vector<uint8_t> bytes_;
    std::vector<uint8_t> changed_;     // 1: altered at least once
    std::vector<uint8_t> unverified_;  // 1: altered since the last read
    std::vector<uint8_t> weak_;        // per byte, the mask of its weak bits (empty: none so far)
    uint32_t weakBytes_ = 0;           // bytes with a weak bit
    uint64_t weakSeed_ = 0;
    uint64_t weakReads_ = 0;           // weak bytes read so far (each draws afresh)
    std::vector<BlockCounters> counters_;
    uint32_t base_ = 0;
    uint32_t granularity_ = 4096;
    bool writeProtect_ = false;
    uint32_t sectorEraseUs_ = 25000, blockEraseUs_ = 150000, pageProgramUs_ = 250;
    uint64_t busyUs_ = 0;
};

}  // namespace vpc

#endif
