// A virtual PC for benchmarks of the program's hot paths: the seam attached
// to a fresh Pc built from a board (the demo board unless told), the
// program's state reset, and the steps a run of the program takes before the
// hot path (discovering the flash service, staging an image in extended
// memory). Errors abort the benchmark: a figure measured on a broken set-up
// would mean nothing.
#ifndef KOVDOS_BENCH_BENCH_PC_H
#define KOVDOS_BENCH_BENCH_PC_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/far_pointer.h"
#include "vpc/board.h"
#include "vpc/pc.h"

namespace bench {

class BenchPc {
public:
    explicit BenchPc(const vpc::BoardProfile& board = vpc::DemoBoard());
    ~BenchPc();
    BenchPc(const BenchPc&) = delete;
    BenchPc& operator=(const BenchPc&) = delete;

    vpc::Pc& pc() { return *pc_; }
    const std::filesystem::path& disk() const { return dir_; }

    // FlashServiceDiscover must succeed.
    void Discover();
    // Extended-memory discovery, then `image` in a block of its own
    // (imageHandle, romFileSize) and a window of `windowBytes` (window,
    // windowSize), as reading the ROM file leaves them.
    void StageImage(const std::vector<uint8_t>& image, uint32_t windowBytes);
    // A conventional block of `bytes` (MemAlloc) filled with `fill`.
    FarPtr Conventional(uint32_t bytes, uint8_t fill);

private:
    std::filesystem::path dir_;
    std::unique_ptr<vpc::Pc> pc_;
};

// Stops the process with a message on standard error.
[[noreturn]] void Fail(const std::string& what);

}  // namespace bench

#endif
