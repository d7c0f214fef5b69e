#include "vpc/flash_chip.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "vpc/clock.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace vpc {

namespace {

uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

int BitCount(uint8_t v) {
    int n = 0;
    for (; v; v &= uint8_t(v - 1)) n++;
    return n;
}

// The n-th (from 0) set bit of v, as a mask.
uint8_t NthBit(uint8_t v, int n) {
    for (int b = 0; b < 8; b++)
        if (v >> b & 1 && n-- == 0) return uint8_t(1u << b);
    return 0;
}

const char* const kTornNames[] = {"", "prefix", "random", "weak"};

}  // namespace

bool TornModeFromName(const std::string& name, TornMode* mode) {
    for (int i = 1; i < 4; i++)
        if (name == kTornNames[i]) {
            *mode = static_cast<TornMode>(i);
            return true;
        }
    return false;
}

const char* TornModeName(TornMode mode) { return kTornNames[static_cast<int>(mode)]; }

FlashChip::FlashChip(const BoardProfile& board, Pc& pc, Storage storage)
    : pc_(&pc),
      bytes_(std::move(storage.bytes)),
      changed_(std::move(storage.changed)),
      unverified_(std::move(storage.unverified)) {
    init(board);
}

FlashChip::FlashChip(const BoardProfile& board) { init(board); }

void FlashChip::init(const BoardProfile& board) {
    uint32_t size = board.flashSizeKiB * 1024u;
    base_ = size <= 0x100000u ? 0x100000u - size : 0;
    granularity_ = board.eraseGranularity ? board.eraseGranularity : 4096;
    writeProtect_ = board.writeProtect;
    sectorEraseUs_ = board.sectorEraseUs;
    blockEraseUs_ = board.blockEraseUs;
    pageProgramUs_ = board.pageProgramUs;

    if (!board.flashFile.empty()) {
        std::ifstream in(board.flashFile, std::ios::binary);
        if (!in) throw std::runtime_error(board.flashFile + ": cannot open the flash contents file");
        bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (bytes_.size() != size)
            throw std::runtime_error(board.flashFile + ": flash contents file is " +
                                     std::to_string(bytes_.size()) + " bytes, the part has " +
                                     std::to_string(size));
    } else if (!board.flashBuild.empty()) {
        bytes_ = BuildRomPreset(board.flashBuild, board);
    } else {
        bytes_.assign(size, 0xFF);
    }
    changed_.assign(size, 0);
    unverified_.assign(size, 0);
    weakSeed_ = SplitMix(board.seed ^ 0x7765616B63656C6Cull);
    if (!board.flashFile.empty()) setWeakCells(ReadWeakCells(board.flashFile, base_, size));

    std::vector<BlockSpec> blocks = board.blocks.empty() ? DefaultBlocks(size) : board.blocks;
    for (const BlockSpec& b : blocks) counters_.push_back(BlockCounters{b.address, b.size});
}

bool FlashChip::contains(uint32_t address, uint32_t length) const {
    uint64_t start = address, end = uint64_t(address) + length;
    return start >= base_ && end <= uint64_t(base_) + size();
}

void FlashChip::load(const std::vector<uint8_t>& image) {
    if (image.size() != bytes_.size()) throw std::invalid_argument("flash image of the wrong size");
    bytes_ = image;
    std::memset(changed_.data(), 0, changed_.size());
    std::memset(unverified_.data(), 0, unverified_.size());
    setWeakCells({});
}

std::vector<WeakCell> FlashChip::weakCells() const {
    std::vector<WeakCell> out;
    for (uint32_t i = 0; weakBytes_ && i < weak_.size(); i++)
        if (weak_[i]) out.push_back({base_ + i, weak_[i]});
    return out;
}

void FlashChip::setWeakCells(const std::vector<WeakCell>& cells) {
    for (const WeakCell& c : cells)
        if (!contains(c.address, 1)) throw std::invalid_argument("weak cell outside the part");
    // Kept only while there are weak cells: most boards never have one.
    weak_.assign(cells.empty() ? 0 : bytes_.size(), 0);
    weakBytes_ = 0;
    for (const WeakCell& c : cells) {
        uint8_t& w = weak_[c.address - base_];
        if (!w && c.mask) weakBytes_++;
        w |= c.mask;
    }
}

int FlashChip::blockIndexOf(uint32_t address) const {
    for (size_t i = 0; i < counters_.size(); i++) {
        const BlockCounters& c = counters_[i];
        if (address >= c.address && uint64_t(address) < uint64_t(c.address) + c.size)
            return static_cast<int>(i);
    }
    return -1;
}

// Counts one operation on every block that the range touches.
void FlashChip::touch(uint32_t offset, uint32_t length, uint32_t BlockCounters::*counter) {
    uint64_t start = uint64_t(base_) + offset, end = start + length;
    for (BlockCounters& c : counters_) {
        uint64_t cs = c.address, ce = cs + c.size;
        if (cs < end && start < ce) c.*counter += 1;
    }
}

void FlashChip::busy(uint64_t us) {
    busyUs_ += us;
    if (pc_) pc_->clock().advance(us);
}

// Each byte of the range that the cut lets through takes its new value: FFh
// for an erase (data null), old AND data for a program. Its weak bits go with
// an erase and with a program of 0 into them.
void FlashChip::change(uint32_t offset, const uint8_t* data, uint32_t length, const TornCut& torn) {
    if (torn.mode == TornMode::None) {
        for (uint32_t i = offset; i < offset + length; i++) {
            const uint8_t v = data ? uint8_t(bytes_[i] & data[i - offset]) : uint8_t(0xFF);
            if (v != bytes_[i]) {
                bytes_[i] = v;
                changed_[i] = 1;
                unverified_[i] = 1;
            }
        }
        for (uint32_t i = offset; weakBytes_ && i < offset + length; i++) {
            if (!weak_[i]) continue;
            weak_[i] = data ? uint8_t(weak_[i] & data[i - offset]) : 0;
            if (!weak_[i]) weakBytes_--;
        }
        return;
    }
    if (weak_.empty()) weak_.assign(bytes_.size(), 0);
    auto target = [&](uint32_t i) { return data ? uint8_t(bytes_[offset + i] & data[i]) : uint8_t(0xFF); };
    std::mt19937_64 rng(torn.seed);
    uint32_t prefix = length;
    if (torn.mode == TornMode::Prefix) prefix = length < 2 ? 0 : 1 + uint32_t(rng() % (length - 1));
    // Weak: one of the bits the command changes, counted over the range.
    uint64_t weakBit = ~0ull;
    if (torn.mode == TornMode::Weak) {
        uint64_t changing = 0;
        for (uint32_t i = 0; i < length; i++) changing += BitCount(bytes_[offset + i] ^ target(i));
        if (changing) weakBit = rng() % changing;
    }
    uint64_t coins = 0, seen = 0;
    for (uint32_t i = 0; i < length; i++) {
        if (torn.mode == TornMode::Random) {
            if (i % 64 == 0) coins = rng();
            if (!(coins >> (i % 64) & 1)) continue;
        } else if (i >= prefix) {
            break;
        }
        const uint32_t at = offset + i;
        const uint8_t old = bytes_[at];
        uint8_t v = target(i);
        uint8_t weak = data ? uint8_t(weak_[at] & data[i]) : 0;
        if (weakBit != ~0ull) {
            const uint8_t diff = old ^ v;
            const int n = BitCount(diff);
            if (weakBit >= seen && weakBit < seen + uint64_t(n)) {
                const uint8_t bit = NthBit(diff, int(weakBit - seen));
                v = uint8_t((v & ~bit) | (old & bit));
                weak |= bit;
            }
            seen += uint64_t(n);
        }
        if (weak_[at] != weak) {
            if (!weak_[at]) weakBytes_++;
            else if (!weak) weakBytes_--;
            weak_[at] = weak;
        }
        if (v != old) {
            bytes_[at] = v;
            changed_[at] = 1;
            unverified_[at] = 1;
        }
    }
}

FlashChip::Result FlashChip::erase(uint32_t address, uint32_t length, const TornCut& torn) {
    if (length == 0 || !contains(address, length)) return Result::OutOfRange;
    uint32_t offset = address - base_;
    if (offset % granularity_ != 0 || length % granularity_ != 0) return Result::Misaligned;
    if (writeProtect_) return Result::Protected;

    change(offset, nullptr, length, torn);
    touch(offset, length, &BlockCounters::erases);

    // A 64 KiB-aligned run of 64 KiB takes one block erase, the rest 4 KiB sector erases.
    uint64_t us = 0;
    for (uint64_t p = offset, end = uint64_t(offset) + length; p < end;) {
        if (p % 0x10000 == 0 && p + 0x10000 <= end) {
            us += blockEraseUs_;
            p += 0x10000;
        } else {
            us += sectorEraseUs_;
            p = (p / 0x1000 + 1) * 0x1000;
        }
    }
    busy(us);
    return Result::Ok;
}

FlashChip::Result FlashChip::program(uint32_t address, const uint8_t* data, uint32_t length,
                                     const uint8_t* keepMask, const TornCut& torn) {
    if (!contains(address, length)) return Result::OutOfRange;
    if (writeProtect_) return Result::Protected;
    if (length == 0) return Result::Ok;
    uint32_t offset = address - base_;
    std::vector<uint8_t> kept;
    if (keepMask) {
        kept.resize(length);
        for (uint32_t i = 0; i < length; i++) kept[i] = uint8_t(data[i] | keepMask[i]);
        data = kept.data();
    }
    change(offset, data, length, torn);
    touch(offset, length, &BlockCounters::programs);
    uint64_t pages = (uint64_t(offset) + length - 1) / 256 - offset / 256 + 1;
    busy(pages * pageProgramUs_);
    return Result::Ok;
}

FlashChip::Result FlashChip::read(uint32_t address, uint8_t* dst, uint32_t length) {
    if (!contains(address, length)) return Result::OutOfRange;
    uint32_t offset = address - base_;
    if (length == 0) return Result::Ok;
    std::memcpy(dst, bytes_.data() + offset, length);
    std::memset(unverified_.data() + offset, 0, length);
    for (uint32_t i = 0; weakBytes_ && i < length; i++) {
        const uint8_t m = weak_[offset + i];
        if (m) dst[i] = uint8_t((dst[i] & ~m) | (SplitMix(weakSeed_ + weakReads_++) & m));
    }
    touch(offset, length, &BlockCounters::reads);
    return Result::Ok;
}

uint32_t FlashChip::changedCount() const {
    uint32_t n = 0;
    for (uint8_t c : changed_) n += c;
    return n;
}

std::vector<uint32_t> FlashChip::unverifiedBytes() const {
    std::vector<uint32_t> out;
    for (uint32_t i = 0; i < unverified_.size(); i++)
        if (unverified_[i]) out.push_back(base_ + i);
    return out;
}

bool FlashChip::everyChangeReadBack() const {
    for (uint8_t u : unverified_)
        if (u) return false;
    return true;
}

}  // namespace vpc
