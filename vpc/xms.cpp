#include "vpc/xms.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "vpc/a20_gates.h"
#include "vpc/pc.h"

namespace vpc {

Xms::Xms(Pc& pc)
    : pc_(pc), poolEnd_(pc.memory().size()), globalA20_(pc.board().dosHigh), faults_(pc.board().seed),
      answerUsed_(pc.board().xmsAnswers.size()) {
    if (poolEnd_ < kPoolStart) poolEnd_ = kPoolStart;
    faults_.addAll(pc.board().faults);
}

void Xms::fail(Regs& r, uint8_t error) {
    r.setAx(0);
    r.setBl(error);
}

void Xms::int2f(Regs& r) {
    if (r.ax() == 0x4300) {
        r.setAl(0x80);
    } else if (r.ax() == 0x4310) {
        r.es = static_cast<uint16_t>(kXmsEntry >> 16);
        r.setBx(static_cast<uint16_t>(kXmsEntry));
    }
}

void Xms::call(Regs& r) {
    const std::vector<XmsAnswer>& answers = pc_.board().xmsAnswers;
    for (size_t i = 0; i < answers.size(); ++i) {
        if (answerUsed_[i] || answers[i].function != r.ah()) continue;
        answerUsed_[i] = true;
        r.setAx(answers[i].ax);
        r.setBx(answers[i].bx);
        r.setDx(answers[i].dx);
        return;
    }
    switch (r.ah()) {
    case 0x00:
        r.setAx(0x0300);
        r.setBx(0x0001);
        r.setDx(0x0001);  // an HMA exists
        return;
    case 0x05: localEnableA20(r); return;
    case 0x06: localDisableA20(r); return;
    case 0x07:
        r.setAx(pc_.memory().a20() ? 1 : 0);
        r.setBl(0);
        return;
    case 0x08: queryFree(r); return;
    case 0x09: allocate(r); return;
    case 0x0A: free(r); return;
    case 0x0B: move(r); return;
    case 0x0C: lock(r); return;
    case 0x0D: unlock(r); return;
    case 0x0E: handleInfo(r); return;
    default: fail(r, kNotImplemented); return;
    }
}

void Xms::localEnableA20(Regs& r) {
    if (localA20_ == 0xFFFF) {
        fail(r, kA20Error);
        return;
    }
    ++localA20_;
    pc_.a20Gates().writeBoth(true);
    r.setAx(1);
    r.setBl(0);
}

void Xms::localDisableA20(Regs& r) {
    if (localA20_ == 0) {
        pc_.log().add(Event{"xms_a20", {{"count", 0}}, "local disable without a local enable to cancel"});
        fail(r, kA20Error);
        return;
    }
    --localA20_;
    if (localA20_ == 0 && !globalA20_) pc_.a20Gates().writeBoth(false);
    if (pc_.memory().a20()) {
        fail(r, kA20StillEnabled);
        return;
    }
    r.setAx(1);
    r.setBl(0);
}

void Xms::freeSpace(uint32_t& largestKiB, uint32_t& totalKiB) const {
    std::vector<std::pair<uint32_t, uint32_t>> used;  // sorted by address (map order is by handle)
    for (const auto& kv : blocks_) used.emplace_back(kv.second.address, kv.second.sizeKiB * 1024u);
    std::sort(used.begin(), used.end());
    largestKiB = totalKiB = 0;
    uint32_t pos = kPoolStart;
    auto gap = [&](uint32_t end) {
        if (end > pos) {
            uint32_t kib = (end - pos) / 1024;
            totalKiB += kib;
            if (kib > largestKiB) largestKiB = kib;
        }
    };
    for (const auto& u : used) {
        gap(u.first);
        if (u.first + u.second > pos) pos = u.first + u.second;
    }
    gap(poolEnd_);
}

bool Xms::firstFit(uint32_t kib, uint32_t& address) const {
    std::vector<std::pair<uint32_t, uint32_t>> used;
    for (const auto& kv : blocks_) used.emplace_back(kv.second.address, kv.second.sizeKiB * 1024u);
    std::sort(used.begin(), used.end());
    uint64_t need = uint64_t(kib) * 1024u;
    uint32_t pos = kPoolStart;
    for (const auto& u : used) {
        if (u.first >= pos && u.first - pos >= need) {
            address = pos;
            return true;
        }
        if (u.first + u.second > pos) pos = u.first + u.second;
    }
    if (poolEnd_ >= pos && poolEnd_ - pos >= need) {
        address = pos;
        return true;
    }
    return false;
}

void Xms::queryFree(Regs& r) {
    uint32_t largest, total;
    freeSpace(largest, total);
    if (largest > 0xFFFF) largest = 0xFFFF;
    if (total > 0xFFFF) total = 0xFFFF;
    r.setAx(static_cast<uint16_t>(largest));
    r.setDx(static_cast<uint16_t>(total));
    r.setBl(total == 0 ? kOutOfMemory : 0);
}

void Xms::allocate(Regs& r) {
    uint32_t kib = r.dx();
    if (blocks_.size() >= kMaxHandles) {
        fail(r, kOutOfHandles);
        return;
    }
    uint32_t address = 0;
    if (!firstFit(kib, address)) {
        fail(r, kOutOfMemory);
        return;
    }
    // Handles are driver-chosen words, not small counters: programs must use
    // what they are given.
    uint16_t handle;
    do {
        nextHandle_ = static_cast<uint16_t>(nextHandle_ + 1);
        handle = static_cast<uint16_t>(0x1E00 + nextHandle_ * 0x0A);
    } while (handle == 0 || blocks_.count(handle));
    blocks_[handle] = Block{address, kib, 0};
    r.setAx(1);
    r.setDx(handle);
}

void Xms::free(Regs& r) {
    auto it = blocks_.find(r.dx());
    if (it == blocks_.end()) {
        fail(r, kInvalidHandle);
        return;
    }
    if (it->second.locks) {
        fail(r, kBlockLocked);
        return;
    }
    blocks_.erase(it);
    r.setAx(1);
}

void Xms::lock(Regs& r) {
    auto it = blocks_.find(r.dx());
    if (it == blocks_.end()) {
        fail(r, kInvalidHandle);
        return;
    }
    if (it->second.locks == 0xFF || faults_.fire("xms_lock_fail", false, 0, 0)) {
        fail(r, kLockOverflow);
        return;
    }
    ++it->second.locks;
    r.setAx(1);
    r.setDx(static_cast<uint16_t>(it->second.address >> 16));
    r.setBx(static_cast<uint16_t>(it->second.address));
}

void Xms::unlock(Regs& r) {
    auto it = blocks_.find(r.dx());
    if (it == blocks_.end()) {
        fail(r, kInvalidHandle);
        return;
    }
    if (it->second.locks == 0) {
        fail(r, kNotLocked);
        return;
    }
    --it->second.locks;
    r.setAx(1);
}

void Xms::handleInfo(Regs& r) {
    auto it = blocks_.find(r.dx());
    if (it == blocks_.end()) {
        fail(r, kInvalidHandle);
        return;
    }
    r.setAx(1);
    r.ebx = (r.ebx & 0xFFFF0000u) | uint32_t(it->second.locks) << 8 |
            static_cast<uint8_t>(kMaxHandles - blocks_.size());
    r.setDx(static_cast<uint16_t>(it->second.sizeKiB));
}

void Xms::move(Regs& r) {
    if (faults_.fire("xms_move_fail", false, 0, 0)) {
        fail(r, kParityError);
        return;
    }
    Memory& mem = pc_.memory();
    uint32_t rec = uint32_t(r.ds) * 16 + r.si();
    uint32_t length = mem.read32(rec);
    uint16_t srcHandle = mem.read16(rec + 4);
    uint32_t srcOffset = mem.read32(rec + 6);
    uint16_t dstHandle = mem.read16(rec + 10);
    uint32_t dstOffset = mem.read32(rec + 12);

    // Resolves one side to a physical address; false with the error code set.
    auto resolve = [&](uint16_t handle, uint32_t offset, uint8_t badHandle, uint8_t badOffset,
                       uint32_t& phys) -> bool {
        if (handle == 0) {
            // Conventional memory: offset is seg:off (segment in the high word).
            uint32_t linear = (offset >> 16) * 16 + (offset & 0xFFFF);
            if (uint64_t(linear) + length > 0x10FFF0u) {
                fail(r, length > 0x10FFF0u ? uint8_t(kInvalidLength) : badOffset);
                return false;
            }
            phys = linear;
            return true;
        }
        auto it = blocks_.find(handle);
        if (it == blocks_.end()) {
            fail(r, badHandle);
            return false;
        }
        uint64_t size = uint64_t(it->second.sizeKiB) * 1024u;
        if (length > size) {
            fail(r, kInvalidLength);
            return false;
        }
        if (offset > size || uint64_t(offset) + length > size) {
            fail(r, badOffset);
            return false;
        }
        phys = it->second.address + offset;
        return true;
    };

    uint32_t src = 0, dst = 0;
    if (!resolve(srcHandle, srcOffset, kInvalidSourceHandle, kInvalidSourceOffset, src)) return;
    if (!resolve(dstHandle, dstOffset, kInvalidDestHandle, kInvalidDestOffset, dst)) return;
    if (length & 1) {
        fail(r, kInvalidLength);
        return;
    }
    // The driver opens A20 for the move itself: physical addresses, no wrap.
    uint32_t size = mem.size();
    if (uint64_t(src) + length > size || uint64_t(dst) + length > size) {
        fail(r, src + length > size ? kInvalidSourceOffset : kInvalidDestOffset);
        return;
    }
    mem.movePhysical(dst, src, length);
    r.setAx(1);
    r.setBl(0);
}

}  // namespace vpc
