// The virtual DOS's memory arena (AH=48h, 49h, 4Ah): blocks of conventional
// memory, each after a paragraph of bookkeeping kept outside guest memory.
#include "vpc/dos.h"

#include <algorithm>
#include <iterator>

namespace vpc {

uint16_t Dos::room(uint16_t at) const {
    auto next = blocks_.upper_bound(at);
    uint32_t limit = next == blocks_.end() ? arenaEnd_ : uint32_t(next->first) - 1;
    return limit > at ? static_cast<uint16_t>(limit - at) : 0;
}

uint16_t Dos::allocate(uint16_t paragraphs, uint16_t owner) {
    uint32_t cursor = arenaStart_;  // the next paragraph not taken
    auto tryGap = [&](uint32_t end) -> uint16_t {
        if (end >= cursor + 1 + uint32_t(paragraphs)) return static_cast<uint16_t>(cursor + 1);
        return 0;
    };
    for (const auto& kv : blocks_) {
        if (uint16_t seg = tryGap(uint32_t(kv.first) - 1)) {
            blocks_[seg] = Block{seg, paragraphs, owner};
            return seg;
        }
        cursor = uint32_t(kv.first) + kv.second.paragraphs;
    }
    if (uint16_t seg = tryGap(arenaEnd_)) {
        blocks_[seg] = Block{seg, paragraphs, owner};
        return seg;
    }
    return 0;
}

bool Dos::release(uint16_t segment) { return blocks_.erase(segment) != 0; }

uint16_t Dos::largest() const {
    uint32_t best = 0;
    uint32_t cursor = arenaStart_;
    auto gap = [&](uint32_t end) {
        if (end > cursor + 1 && end - cursor - 1 > best) best = end - cursor - 1;
    };
    for (const auto& kv : blocks_) {
        gap(uint32_t(kv.first) - 1);
        cursor = uint32_t(kv.first) + kv.second.paragraphs;
    }
    gap(arenaEnd_);
    return static_cast<uint16_t>(best > 0xFFFF ? 0xFFFF : best);
}

bool Dos::insideBlock(uint32_t linear, uint32_t length) const {
    // The block that starts at or below the first byte's paragraph.
    auto next = blocks_.upper_bound(static_cast<uint16_t>(std::min<uint32_t>(linear >> 4, 0xFFFF)));
    if (next == blocks_.begin()) return false;
    const Block& b = std::prev(next)->second;
    const uint64_t start = uint64_t(b.segment) << 4, end = start + (uint64_t(b.paragraphs) << 4);
    return linear >= start && uint64_t(linear) + length <= end;
}

std::vector<Dos::Block> Dos::blocks() const {
    std::vector<Block> out;
    for (const auto& kv : blocks_) out.push_back(kv.second);
    return out;
}

bool Dos::resize(uint16_t segment, uint16_t paragraphs, uint16_t* largestForBlock) {
    Block& b = blocks_.at(segment);
    uint32_t most = uint32_t(b.paragraphs) + room(static_cast<uint16_t>(segment + b.paragraphs));
    if (paragraphs > most) {
        *largestForBlock = static_cast<uint16_t>(most > 0xFFFF ? 0xFFFF : most);
        return false;
    }
    b.paragraphs = paragraphs;
    return true;
}

}  // namespace vpc
