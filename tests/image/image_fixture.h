// Hand-made ROM images with a main-BIOS module chain, and a virtual PC that
// holds one in an extended memory block the way the program sequence leaves it.
#ifndef KOVDOS_TESTS_IMAGE_IMAGE_FIXTURE_H
#define KOVDOS_TESTS_IMAGE_IMAGE_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/update_state.h"
#include "image/main_checksum.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/libc/kstdlib.h"
#include "platform/virtual/virtual_machine.h"
#include "vpc/pc.h"

namespace imagetest {

inline void Put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
    b[at] = uint8_t(v);
    b[at + 1] = uint8_t(v >> 8);
}
inline void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
inline uint32_t Get32(const std::vector<uint8_t>& b, uint32_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | (at + i < b.size() ? b[at + i] : 0);
    return v;
}
// Sum of ceil(length / 4) little-endian dwords from `start`.
inline uint32_t Sum(const std::vector<uint8_t>& b, uint32_t start, uint32_t length) {
    uint32_t s = 0;
    for (uint32_t i = 0; i < (length + 3) / 4; ++i) s += Get32(b, start + 4 * i);
    return s;
}

enum : uint8_t { CONTINUED = 0x20, EXCLUDED = 0x40 };

struct Module {
    uint32_t at;    // image offset of the 20-byte header
    uint32_t body;  // the module's own body bytes
    uint8_t flags = 0;
};

// An image of `size` bytes of noise with a "ZULBIOSC" header and a chain of
// modules whose sums are made good (a group's last size field holds the
// group's total; each sum is balanced through header bytes 4..7, which the
// check does not read otherwise).
class RomImage {
public:
    explicit RomImage(uint32_t size) : bytes(size) {
        uint32_t x = 0x12345678;
        for (auto& c : bytes) {
            x = x * 1103515245u + 12345u;
            c = uint8_t(x >> 16);
        }
    }

    // Link words S:O that name the module whose header starts at `header`.
    std::pair<uint16_t, uint16_t> LinkTo(uint32_t header) const {
        uint32_t linear = header + 8 + 0x100000u - uint32_t(bytes.size());
        return {uint16_t(linear >> 4), uint16_t(linear & 0xF)};
    }
    void SetLink(uint32_t at, uint32_t header) {
        auto [s, o] = LinkTo(header);
        Put16(bytes, at, o);
        Put16(bytes, at + 2, s);
    }
    void SetEnd(uint32_t header) {
        Put16(bytes, header + 8, 0xFFFF);
        Put16(bytes, header + 10, 0xFFFF);
    }

    void Signature(uint32_t at, uint32_t firstHeader) {
        std::memcpy(&bytes[at], "ZULBIOSC", 8);
        SetLink(at + 18, firstHeader);
    }

    // `lastLinksTo` >= 0: the last module links back to that module instead
    // of ending the chain (the sums are made good all the same).
    void Chain(const std::vector<Module>& modules, int lastLinksTo = -1) {
        for (size_t i = 0; i < modules.size(); ++i) {
            const Module& m = modules[i];
            Put32(bytes, m.at, m.body);
            bytes[m.at + 15] = m.flags;
            if (i + 1 < modules.size())
                SetLink(m.at + 8, modules[i + 1].at);
            else if (lastLinksTo >= 0)
                SetLink(m.at + 8, modules[size_t(lastLinksTo)].at);
            else
                SetEnd(m.at);
        }
        // Group totals first, then the balances (bodies are final by then).
        for (size_t i = 0; i < modules.size(); ++i) {
            if (!(modules[i].flags & CONTINUED)) continue;
            uint32_t total = 0;
            while (modules[i].flags & CONTINUED) total += modules[i++].body;
            Put32(bytes, modules[i].at, total + modules[i].body);
        }
        for (size_t i = 0; i < modules.size();) {
            const Module& m = modules[i];
            if (!(m.flags & CONTINUED)) {
                if (!(m.flags & EXCLUDED)) {
                    Put32(bytes, m.at + 4, 0);
                    Put32(bytes, m.at + 4, 0u - Sum(bytes, m.at, 20 + m.body));
                }
                ++i;
                continue;
            }
            size_t last = i;
            while (modules[last].flags & CONTINUED) ++last;
            Put32(bytes, modules[last].at + 4, 0);
            uint32_t s = Sum(bytes, modules[last].at, 20);
            for (size_t k = i; k <= last; ++k) s += Sum(bytes, modules[k].at + 20, modules[k].body);
            Put32(bytes, modules[last].at + 4, 0u - s);
            i = last + 1;
        }
    }

    std::vector<uint8_t> bytes;
};

// The image in an XMS block (imageHandle), a 64 KiB window in conventional
// memory, romFileSize set: as the program sequence leaves them.
class ImageOnPc : public ::testing::Test {
protected:
    static constexpr uint32_t kNearArea = 0x70000;
    static constexpr uint32_t kWindow = 0x40000;

    void SetUp() override {
        kmallocReset();
        freeList = reservedList = usedList = xmsList = nullptr;
        extMemReady = emsFound = xmsPresent = xmsEntryValid = 0;
        nextHandle = 1;
        disk_ = std::filesystem::temp_directory_path() /
                ("kovdos-imagetest-" + std::to_string(::getpid()));
        std::filesystem::create_directories(disk_);
        vpc::BoardProfile b;
        b.xms = true;
        b.extendedKiB = 4096;
        pc_ = std::make_unique<vpc::Pc>(b, disk_.string());
        VirtualMachineAttach(pc_.get(), kNearArea);
        checksumBuffer = 0;
        window = MakeFar(kWindow >> 4, 0);
    }
    void TearDown() override {
        if (imageHandle) ExtMemFree(imageHandle);
        imageHandle = 0;
        checksumBuffer = 0;
        window = 0;
        romFileSize = 0;
        pc_.reset();
        std::filesystem::remove_all(disk_);
    }

    void Load(const std::vector<uint8_t>& image) {
        if (imageHandle) ExtMemFree(imageHandle);
        romFileSize = uint32_t(image.size());
        uint32_t address = 0;
        ASSERT_EQ(ExtMemAlloc(&address, romFileSize, &imageHandle), 1);
        ASSERT_NE(address, 0u);
        ASSERT_LE(uint64_t(address) + romFileSize, pc_->memory().size());
        std::memcpy(pc_->memory().data() + address, image.data(), romFileSize);
    }

    std::unique_ptr<vpc::Pc> pc_;
    std::filesystem::path disk_;
};

}  // namespace imagetest

#endif
