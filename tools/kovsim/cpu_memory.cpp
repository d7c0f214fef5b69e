// The memory as Unicorn sees it: the virtual PC's memory mapped with the A20
// gate as it is, the open bus above installed memory, flat accesses that wrap
// with A20 off, and the RAM map's checks of the program's writes.
#include "tools/kovsim/cpu_engine_internal.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace kovsim::cpu {

// A write of the program's instructions above the line or into (or near)
// memory that is not RAM: the segment limit above the line, then the RAM map
// (reserved ranges, holes, the BIOS segment outside the firmware's declared
// areas). The write itself cannot be held back from a hook; the run ends
// before the next instruction.
void Engine::memoryWrite(uint32_t address, uint32_t size) {
    if (stopped()) return;
    if (uint64_t(address) + size > kLine && segmentCaches_ >= 0) {
        if (guarded_ && !guardedAccess(UC_MEM_WRITE, address, size)) return;
        if (!guarded_) checkWriteLimit(address, size);
        if (stopped()) return;
    }
    if (address >= ramFrom_ && uint64_t(address) + size <= ramTo_) return;
    const int64_t bad = pc_.forbiddenWrite(address, size);
    if (bad < 0) {
        // Remember the run of RAM around it, inside this megabyte (the A20
        // gate decides where the next one lands).
        const vpc::Memory& m = pc_.memory();
        const uint32_t physical = m.physical(address);
        const vpc::RamMap::Run& run = pc_.ramMap().runAt(physical);
        const uint32_t mbFrom = address & ~0xFFFFFu;
        const uint64_t mbTo = uint64_t(mbFrom) + kMiB;
        const uint64_t from = uint64_t(address) - (physical - run.start);
        const uint64_t to = uint64_t(address) + (run.end - physical);
        if (run.kind == vpc::RamMap::Kind::Ram) {
            ramFrom_ = static_cast<uint32_t>(std::max<uint64_t>(from, mbFrom));
            ramTo_ = static_cast<uint32_t>(std::min<uint64_t>(std::min<uint64_t>(to, mbTo), 0xFFFFFFFFu));
        }
        return;
    }
    const uint32_t ip = hookIp();
    pc_.refuseWrite(address, size, static_cast<uint32_t>(bad), "the instruction at " + instructionText(ip));
    uc_emu_stop(uc_);
}

// Conventional memory maps one to one. Above it, each megabyte maps to its
// own bytes while A20 is on. With A20 off an odd megabyte goes through the
// virtual PC's memory model (address bit 20 forced to 0, as Memory::physical
// computes), so that each access there is seen: a flat access that wraps is
// noted as the native engine notes it. Above installed memory, the open bus.
// While guarded, no RAM above the line.
void Engine::mapMemory(bool initial) {
    uint8_t* base = pc_.memory().data();
    const bool a20 = pc_.memory().a20();
    if (initial) {
        mappedSize_ = pc_.memory().size() & ~0xFFFu;
        check(uc_mem_map_ptr(uc_, 0, kMiB, UC_PROT_ALL, base), "mapping conventional memory");
        check(uc_mmio_map(uc_, mappedSize_, size_t(0x100000000ull - mappedSize_), onOpenBusRead, this,
                          onOpenBusWrite, this),
              "mapping the memory above the installed memory");
        for (uint32_t start = kMiB; start < mappedSize_; start += 2 * kMiB) oddMegabytes_.push_back({this, start});
    }
    for (const auto& [start, length] : mappedAbove_)
        check(uc_mem_unmap(uc_, start, static_cast<size_t>(length)), "unmapping for the A20 gate or a limit");
    mappedAbove_.clear();
    ramFrom_ = 1;
    ramTo_ = 0;
    hookNotRam();
    const uint64_t end = std::min<uint64_t>(mappedSize_, guarded_ ? kLine : mappedSize_);
    for (uint32_t mb = 1; uint64_t(mb) * kMiB < end; ++mb) {
        const uint32_t start = mb * kMiB;
        const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(kMiB, end - start));
        if ((mb & 1u) && !a20)
            check(uc_mmio_map(uc_, start, length, onWrappedRead, &oddMegabytes_[mb / 2], onWrappedWrite,
                              &oddMegabytes_[mb / 2]),
                  "mapping an odd megabyte with A20 off");
        else
            check(uc_mem_map_ptr(uc_, start, length, UC_PROT_ALL, base + start), "mapping extended memory");
        mappedAbove_.emplace_back(start, length);
    }
}

uint64_t Engine::busRead(uint32_t linear, unsigned size) {
    noteA20Off(linear, size, "flat read");
    uint64_t value = 0;
    for (unsigned i = 0; i < size; ++i) value |= uint64_t(pc_.memory().read8(linear + i)) << (8 * i);
    return value;
}

void Engine::busWrite(uint32_t linear, unsigned size, uint64_t value) {
    noteA20Off(linear, size, "flat write");
    for (unsigned i = 0; i < size; ++i) pc_.memory().write8(linear + i, uint8_t(value >> (8 * i)));
}

// Only flat accesses count: a real-mode address (segment FFFFh and an offset
// up to FFFFh reach 10FFEFh) wraps with A20 off as on an 8086, and that is how
// a program tells whether the gate is open. The native engine sees the same
// split: its flat accesses are checked, its real-mode accessors are not. Here
// the segment an access used is not known; one that a segment register's
// real-mode reach (its value x 16 plus a 16-bit offset) covers counts as a
// real-mode access. (A program keeps FFFFh in a segment register only for its
// real-mode accesses to the HMA.)
void Engine::noteA20Off(uint32_t linear, unsigned size, const char* what) {
    if (pc_.memory().a20() || !(linear & 0x00100000u) || realModeReaches(linear)) return;
    pc_.noteFlatAccessWithA20Off(linear, size, what);
}

bool Engine::realModeReaches(uint32_t linear) const {
    for (int id : {UC_X86_REG_ES, UC_X86_REG_CS, UC_X86_REG_SS, UC_X86_REG_DS, UC_X86_REG_FS, UC_X86_REG_GS}) {
        const uint32_t base = uint32_t(seg(id)) * 16u;
        if (linear >= base && linear - base <= 0xFFFFu) return true;
    }
    return false;
}

// Write hooks on the linear addresses whose writes reach memory that is not
// RAM: the RAM map's runs as they are with A20 on; with it off, a run in an
// even megabyte also from the odd one above it, and one in an odd megabyte
// not at all. Each starts 15 bytes early, so that a write that runs into it
// is seen too; memoryWrite decides. Writes to RAM run without a callback.
void Engine::hookNotRam() {
    for (uc_hook h : notRamHooks_) uc_hook_del(uc_, h);
    notRamHooks_.clear();
    if (!pc_.board().ramChecks) return;
    const bool a20 = pc_.memory().a20();
    std::vector<std::pair<uint64_t, uint64_t>> ranges;  // [from, to)
    auto add = [&ranges](uint64_t from, uint64_t to) {
        if (!ranges.empty() && ranges.back().second >= from) ranges.back().second = std::max(ranges.back().second, to);
        else ranges.emplace_back(from, to);
    };
    for (const vpc::RamMap::Run& r : pc_.ramMap().runs()) {
        if (vpc::RamMap::writable(r.kind)) continue;
        if (a20) {
            add(r.start, r.end);
            continue;
        }
        for (uint64_t mb = r.start >> 20; mb <= (r.end - 1) >> 20; mb += 1) {
            if (mb & 1) continue;
            const uint64_t from = std::max<uint64_t>(r.start, mb << 20);
            const uint64_t to = std::min<uint64_t>(r.end, (mb + 1) << 20);
            add(from, to);
            add(from + kMiB, to + kMiB);
        }
    }
    for (const auto& [from, to] : ranges) {
        uc_hook hook;
        check(uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(onWrite), this,
                          from >= 15 ? from - 15 : 0, std::min<uint64_t>(to, 0x100000000ull) - 1),
              "adding a write hook");
        notRamHooks_.push_back(hook);
    }
}

bool Engine::unmapped(uc_mem_type type, uint64_t address, int size) {
    if (guarded_ && address + uint64_t(size) > kLine)
        return guardedAccess(type, static_cast<uint32_t>(address), static_cast<uint32_t>(size));
    const char* what = type == UC_MEM_FETCH_UNMAPPED ? "instruction fetch" :
                       type == UC_MEM_WRITE_UNMAPPED ? "write" : "read";
    memoryFault_ = std::string(what) + " of " + std::to_string(size) + " bytes at " +
                   hex(static_cast<uint32_t>(address), 8) + "h, where no memory is (at " + where() + ")";
    return false;
}

}  // namespace kovsim::cpu
