#include "vpc/flash_chip.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "vpc/clock.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace vpc {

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

FlashChip::Result FlashChip::erase(uint32_t address, uint32_t length) {
    if (length == 0 || !contains(address, length)) return Result::OutOfRange;
    uint32_t offset = address - base_;
    if (offset % granularity_ != 0 || length % granularity_ != 0) return Result::Misaligned;
    if (writeProtect_) return Result::Protected;

    for (uint32_t i = offset; i < offset + length; i++) {
        if (bytes_[i] != 0xFF) {
            bytes_[i] = 0xFF;
            changed_[i] = 1;
            unverified_[i] = 1;
        }
    }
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
                                     const uint8_t* keepMask) {
    if (!contains(address, length)) return Result::OutOfRange;
    if (writeProtect_) return Result::Protected;
    if (length == 0) return Result::Ok;
    uint32_t offset = address - base_;
    for (uint32_t i = 0; i < length; i++) {
        uint8_t old = bytes_[offset + i];
        uint8_t d = keepMask ? uint8_t(data[i] | keepMask[i]) : data[i];
        uint8_t v = old & d;
        if (v != old) {
            bytes_[offset + i] = v;
            changed_[offset + i] = 1;
            unverified_[offset + i] = 1;
        }
    }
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
