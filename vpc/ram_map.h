// Which physical addresses of the virtual PC are memory a program may write.
//
// - Below 1 MiB: conventional memory up to the top the BIOS reports (INT 12h,
//   the BIOS data area word at 413h) is RAM; above it (the extended BIOS data
//   area, video memory, option ROMs, the BIOS segments) is not.
// - From 1 MiB up: the ranges the board's E820 map marks usable are RAM. An
//   address of installed memory that no range covers is a hole; an address
//   above installed memory that no range covers has nothing on the bus (reads
//   give FFh, writes vanish), which is where a memory probe finds the end.
// - Anywhere above conventional memory: a range the map marks as anything but
//   usable is not RAM (it wins where it overlaps a usable one), also above
//   installed memory (the flash part below 4 GiB). Conventional memory stays
//   RAM whatever the map says of it: DOS and the program live there.
// - Areas a device declares writable (the firmware's parameter blocks in the
//   BIOS segment) are RAM whatever the map says.
#ifndef KOVDOS_VPC_RAM_MAP_H
#define KOVDOS_VPC_RAM_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/board.h"

namespace vpc {

class RamMap {
public:
    enum class Kind { Ram, NoMemory, AboveConventional, Hole, Reserved };

    // A run of addresses [start, end) of one kind; `type` is the E820 type of
    // a Reserved run.
    struct Run {
        uint64_t start = 0;
        uint64_t end = 0;
        Kind kind = Kind::Ram;
        uint32_t type = 0;
    };

    struct Area {
        uint32_t start = 0;
        uint32_t size = 0;
    };

    RamMap() = default;
    // `e820`: the board's physical layout (its map, whatever INT 15h E820h
    // reports); `installed`: bytes of memory from 0; `conventionalTop`: the
    // first byte above conventional memory; `writable`: declared areas.
    RamMap(const std::vector<E820Entry>& e820, uint32_t installed, uint32_t conventionalTop,
           const std::vector<Area>& writable);

    // A write may go there: RAM, or nothing on the bus.
    static bool writable(Kind k) { return k == Kind::Ram || k == Kind::NoMemory; }

    // The run that holds `physical`.
    const Run& runAt(uint32_t physical) const;
    // The first address of [physical, physical + size) that a write may not
    // reach, or -1 when all of it may be written.
    int64_t firstForbidden(uint32_t physical, uint32_t size) const;
    // What lies at `physical`, in words: "a hole in the memory map", ...
    std::string describe(uint32_t physical) const;

    const std::vector<Run>& runs() const { return runs_; }

private:
    // Makes [start, end) `kind`; with `over` set, only where it is `over` now.
    void paint(uint64_t start, uint64_t end, Kind kind, uint32_t type, const Kind* over = nullptr);

    std::vector<Run> runs_{Run{0, 0x100000000ull, Kind::Ram, 0}};
};

}  // namespace vpc

#endif
