#include "vpc/faults.h"

namespace vpc {

FaultPlan::FaultPlan(uint64_t seed) : rng_(seed) {}

void FaultPlan::add(const FaultSpec& fault) {
    Entry e;
    e.fault = fault;
    if (e.fault.kind == "power_loss" && e.fault.value > 0) {
        e.fault.after = e.fault.value - 1;
        e.fault.count = 1;
    }
    e.left = e.fault.count < 0 ? -1 : e.fault.count;
    entries_.push_back(e);
}

void FaultPlan::addAll(const std::vector<FaultSpec>& faults) {
    for (const FaultSpec& f : faults) add(f);
}

void FaultPlan::clear() { entries_.clear(); }

static bool Matches(const FaultSpec& f, bool hasRange, uint32_t address, uint32_t length) {
    // ext_mem_flip's address is an offset into memory, not a flash address:
    // every command counts.
    if (!f.address || f.kind == "ext_mem_flip") return true;
    if (!hasRange) return false;
    uint64_t a = *f.address;
    uint64_t end = uint64_t(address) + (length ? length : 1);
    return a >= address && a < end;
}

const FaultSpec* FaultPlan::fire(std::string_view kind, bool hasRange, uint32_t address,
                                 uint32_t length) {
    const FaultSpec* fired = nullptr;
    for (Entry& e : entries_) {
        if (e.fault.kind != kind || !Matches(e.fault, hasRange, address, length)) continue;
        e.seen++;
        if (fired || e.seen <= e.fault.after || e.left == 0) continue;
        if (e.left > 0) e.left--;
        fired = &e.fault;
    }
    return fired;
}

const FaultSpec* FaultPlan::active(std::string_view kind) const {
    for (const Entry& e : entries_)
        if (e.fault.kind == kind && e.left != 0) return &e.fault;
    return nullptr;
}

}  // namespace vpc
