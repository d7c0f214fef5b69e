// A virtual PC whose flash service has been discovered, with helpers to read
// the firmware commands the program sent and to stage an image in extended
// memory for the update passes.
#ifndef KOVDOS_TESTS_FLASH_FLASH_FIXTURE_H
#define KOVDOS_TESTS_FLASH_FLASH_FIXTURE_H

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/exit_codes.h"
#include "base/flash_layout.h"
#include "base/update_state.h"
#include "flash/service_commands.h"
#include "flash/service_discovery.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/firmware.h"
#include "vpc/flash_chip.h"

struct FlashCmd {
    uint8_t cmd;
    uint32_t address;
    uint32_t length;
    uint8_t status;
};

class FlashTest : public VirtualPcTest {
protected:
    // Boots `board` and discovers its flash service; the command log starts
    // empty afterwards.
    void BootAndDiscover(const vpc::BoardProfile& board) {
        Boot(board);
        ASSERT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
        pc().log().clear();
    }

    std::vector<FlashCmd> Commands(int only = -1) const {
        std::vector<FlashCmd> out;
        for (const auto& e : Events("flash_cmd")) {
            FlashCmd c{uint8_t(e.value("cmd")), uint32_t(e.value("address")),
                       uint32_t(e.value("length")), uint8_t(e.value("status", 0xFF))};
            if (only < 0 || c.cmd == only) out.push_back(c);
        }
        return out;
    }
    std::vector<uint32_t> Addresses(uint8_t cmd) const {
        std::vector<uint32_t> out;
        for (const auto& c : Commands(cmd)) out.push_back(c.address);
        return out;
    }

    // A conventional buffer holding `bytes`.
    FarPtr Buffer(const std::vector<uint8_t>& bytes) {
        FarPtr p = MemAlloc(uint32_t(bytes.size()));
        EXPECT_NE(p, 0u);
        pc().memory().write(FarToLinear(p), bytes.data(), uint32_t(bytes.size()));
        return p;
    }
    std::vector<uint8_t> Bytes(FarPtr p, uint32_t length) {
        std::vector<uint8_t> out(length);
        pc().memory().read(FarToLinear(p), out.data(), length);
        return out;
    }

    // Flash contents from flash address `address` on.
    std::vector<uint8_t> Flash(uint32_t address, uint32_t length) {
        const auto& all = pc().flash().contents();
        uint32_t o = address - pc().flash().base();
        return std::vector<uint8_t>(all.begin() + o, all.begin() + o + length);
    }

    static std::vector<uint8_t> Pattern(uint32_t length, uint32_t seed) {
        std::mt19937 rng(seed);
        std::vector<uint8_t> out(length);
        for (auto& b : out) b = uint8_t(rng());
        return out;
    }

    // Puts `image` into an extended-memory block and sizes the window as the
    // driver does, so that the passes can run.
    void StageImage(const std::vector<uint8_t>& image) {
        ExtMemInit();
        uint32_t address = 0;
        ASSERT_NE(ExtMemAlloc(&address, uint32_t(image.size()), &imageHandle), 0);
        imageAddress = address;
        // Physical bytes: the A20 gate is not the test's business.
        std::memcpy(pc().memory().data() + address, image.data(), image.size());
        romFileSize = uint32_t(image.size());
        windowSize = 4096;
        for (uint16_t i = 0; i < BlockCount(); i++)
            if (BlockEntrySize(i) > windowSize) windowSize = BlockEntrySize(i);
        window = MemAlloc(windowSize);
        ASSERT_NE(window, 0u);
        pc().log().clear();
    }
};

#endif
