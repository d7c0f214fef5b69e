#include "vpc/faults.h"

namespace vpc {

FaultPlan::FaultPlan(uint64_t seed) : rng_(seed) {}

void FaultPlan::add(const FaultSpec& fault) {
    Entry e;
    e.spec = fault;
    if (e.spec.kind == "power_loss" && e.spec.value > 0) {
        e.spec.after = e.spec.value - 1;
        e.spec.count = 1;
    }
    e.left = e.spec.count < 0 ? -1 : e.spec.count;
    entries_.push_back(e);
}

void FaultPlan::addAll(const std::vector<FaultSpec>& faults) {
    for (const FaultSpec& f : faults) add(f);
}

void FaultPlan::clear() { entries_.clear(); }

static bool Matches(const FaultSpec& f, bool hasRange, uint32_t address, uint32_t length) {
    if (!f.address) return true;
    if (!hasRange) return false;
    uint64_t a = *f.address;
    uint64_t end = uint64_t(address) + (length ? length : 1);
    return a >= address && a < end;
}

const FaultSpec* FaultPlan::fire(const std::string& kind, bool hasRange, uint32_t address,
                                 uint32_t length) {
    const FaultSpec* fired = nullptr;
    for (Entry& e : entries_) {
        if (e.spec.kind != kind || !Matches(e.spec, hasRange, address, length)) continue;
        e.seen++;
        if (fired || e.seen <= e.spec.after || e.left == 0) continue;
        if (e.left > 0) e.left--;
        fired = &e.spec;
    }
    return fired;
}

const FaultSpec* FaultPlan::active(const std::string& kind) const {
    for (const Entry& e : entries_)
        if (e.spec.kind == kind && e.left != 0) return &e.spec;
    return nullptr;
}

}  // namespace vpc
