/*
 * Keeps a sorted list of address runs that tells which of the 4 GiB of physical addresses a write
 * may reach. The constructor starts from a single RAM run and repaints parts of it; a later paint
 * replaces an earlier one unless a filter holds it back, so the order of the steps sets which rule
 * wins. Queries find their run by binary search and rely on the runs being ordered, without gaps
 * and ending at 4 GiB, which paint preserves.
 */
#include "vpc/ram_map.h"

#include <algorithm>
#include <cstdio>

namespace vpc {

namespace {

constexpr uint64_t kTop = 0x100000000ull;
constexpr uint64_t kMiB = 0x100000u;

}  // namespace

RamMap::RamMap(const std::vector<E820Entry>& e820, uint32_t installed, uint32_t conventionalTop,
               const std::vector<Area>& writable) {
    const uint64_t top = std::max<uint64_t>(installed, kMiB);
    paint(std::min<uint64_t>(conventionalTop, kMiB), kMiB, Kind::AboveConventional, 0);
    paint(kMiB, top, Kind::Hole, 0);
    paint(top, kTop, Kind::NoMemory, 0);
    const Kind hole = Kind::Hole;
    for (const E820Entry& e : e820) {
        if (e.type != 1 || e.base >= kTop) continue;
        // The filter lets a usable range change Hole runs only, so any part of it past the
        // installed memory stays NoMemory.
        paint(std::max<uint64_t>(e.base, kMiB), std::min(kTop, e.base + e.length), Kind::Ram, 0, &hole);
    }
    // Conventional memory is RAM whatever the map says: DOS and the program
    // live there, and DOS knows nothing of E820.
    const uint64_t low = std::min<uint64_t>(conventionalTop, kMiB);
    for (const E820Entry& e : e820) {
        if (e.type == 1 || e.base >= kTop) continue;
        paint(std::max<uint64_t>(e.base, low), std::min(kTop, e.base + e.length), Kind::Reserved, e.type);
    }
    // Painted last, so that a declared area overrides even a Reserved run.
    for (const Area& a : writable) paint(a.start, std::min(kTop, uint64_t(a.start) + a.size), Kind::Ram, 0);
}

// Cuts each overlapped run into the part before, the painted part and the part after. Painting
// 9FC00h-100000h over one RAM run of 4 GiB leaves three runs; push drops empty pieces and joins
// equal neighbours.
void RamMap::paint(uint64_t start, uint64_t end, Kind kind, uint32_t type, const Kind* over) {
    if (start >= end) return;
    std::vector<Run> out;
    out.reserve(runs_.size() + 2);
    auto push = [&out](Run r) {
        if (r.start >= r.end) return;
        if (!out.empty() && out.back().kind == r.kind && out.back().type == r.type && out.back().end == r.start)
            out.back().end = r.end;
        else
            out.push_back(r);
    };
    for (const Run& r : runs_) {
        const uint64_t lo = std::max(r.start, start), hi = std::min(r.end, end);
        if (lo >= hi || (over && r.kind != *over)) {
            push(r);
            continue;
        }
        push({r.start, lo, r.kind, r.type});
        push({lo, hi, kind, type});
        push({hi, r.end, r.kind, r.type});
    }
    runs_ = std::move(out);
}

const RamMap::Run& RamMap::runAt(uint32_t physical) const {
    // Finds the first run whose end lies above the address; an address equal to a run's end
    // belongs to the next run.
    auto it = std::upper_bound(runs_.begin(), runs_.end(), uint64_t(physical),
                               [](uint64_t p, const Run& r) { return p < r.end; });
    return *it;  // the runs cover [0, 4 GiB)
}

int64_t RamMap::firstForbidden(uint32_t physical, uint32_t size) const {
    uint64_t at = physical;
    // The 64-bit sum cannot wrap, and the range is cut at 4 GiB. Size 0 gives an empty range and
    // so -1.
    const uint64_t end = std::min(kTop, uint64_t(physical) + size);
    while (at < end) {
        const Run& r = runAt(static_cast<uint32_t>(at));
        if (!writable(r.kind)) return static_cast<int64_t>(at);
        at = r.end;
    }
    return -1;
}

std::string RamMap::describe(uint32_t physical) const {
    const Run& r = runAt(physical);
    switch (r.kind) {
    case Kind::Ram: return "RAM";
    case Kind::NoMemory: return "no memory (above the installed memory)";
    case Kind::AboveConventional: return "not RAM (above conventional memory, below 1 MiB)";
    case Kind::Hole: return "not RAM (a hole in the E820 map inside the installed memory)";
    case Kind::Reserved: {
        char b[64];
        std::snprintf(b, sizeof b, "not RAM (type %u in the E820 map)", r.type);
        return b;
    }
    }
    return "";
}

}  // namespace vpc
