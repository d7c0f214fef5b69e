// A virtual PC for the memory and flat-mode tests, and a reset of the module
// state that discovery, blocks and flat mode keep between calls.
#ifndef KOVDOS_TESTS_PLATFORM_MEMORY_FIXTURE_H
#define KOVDOS_TESTS_PLATFORM_MEMORY_FIXTURE_H

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/a20_gate.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdlib.h"
#include "platform/virtual/virtual_machine.h"
#include "vpc/kbc.h"
#include "vpc/pc.h"
#include "vpc/xms.h"

namespace memtest {

// The program's own data segment stands here in the virtual PC.
constexpr uint32_t kNearArea = 0x70000;

inline void ResetMemoryState() {
    kmallocReset();
    freeList = reservedList = usedList = xmsList = nullptr;
    extMemReady = emsFound = xmsPresent = xmsEntryValid = probeEnteredFlat = 0;
    xmsEntry = 0;
    XmsFreeInfo = XmsFreeInfoRecord{0, 0, 0};
    nextHandle = 1;
    flatDepth = 0;
    a20XmsEntry = 0;
    a20Held = A20_LEFT_ALONE;
}

struct Region {
    uint32_t startKb, sizeKb;
    bool operator==(const Region& o) const { return startKb == o.startKb && sizeKb == o.sizeKb; }
};

inline std::ostream& operator<<(std::ostream& os, const Region& r) {
    return os << "(" << r.startKb << ", " << r.sizeKb << ")";
}

inline std::vector<Region> Regions(const ExtNode* list) {
    std::vector<Region> out;
    for (; list != nullptr; list = list->next) {
        EXPECT_EQ(list->endKb, list->startKb + list->sizeKb);
        out.push_back({list->startKb, list->sizeKb});
    }
    return out;
}

// A board with no XMS driver, memory described by the test.
inline vpc::BoardProfile FlatBoard() {
    vpc::BoardProfile b;
    b.xms = false;
    return b;
}

class VirtualPcTest : public ::testing::Test {
protected:
    void SetUp() override { ResetMemoryState(); }
    void TearDown() override {
        ResetMemoryState();
        if (!disk_.empty()) std::filesystem::remove_all(disk_);
    }

    void Boot(const vpc::BoardProfile& board) {
        if (disk_.empty()) {
            disk_ = std::filesystem::temp_directory_path() /
                    ("kovdos-memtest-" + std::to_string(::getpid()) + "-" +
                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
            std::filesystem::create_directories(disk_);
        }
        pc_ = std::make_unique<vpc::Pc>(board, disk_.string());
        VirtualMachineAttach(pc_.get(), kNearArea);
        pc_->log().clear();
    }

    vpc::Pc& pc() { return *pc_; }

    std::vector<vpc::Event> Events(const std::string& kind) { return pc_->log().ofKind(kind); }

    // INT 15h calls made since boot, by AX (E820h by EAX's low word).
    std::vector<uint64_t> Int15Functions() {
        std::vector<uint64_t> out;
        for (const auto& e : Events("int"))
            if (e.value("vector") == 0x15) out.push_back(e.value("eax") & 0xFFFF);
        return out;
    }

    std::unique_ptr<vpc::Pc> pc_;
    std::filesystem::path disk_;
};

}  // namespace memtest

#endif
