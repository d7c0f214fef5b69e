// Moves between extended memory blocks and conventional memory, on the flat
// path and through the XMS driver.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "memory_fixture.h"
#include "platform/far_pointer.h"

namespace {

constexpr uint32_t kConv = 0x30000;  // a conventional buffer of the test
const FarPtr kConvPtr = MakeFar(0x3000, 0);

class Moves : public memtest::VirtualPcTest, public ::testing::WithParamInterface<bool> {
protected:
    void SetUp() override {
        memtest::VirtualPcTest::SetUp();
        vpc::BoardProfile b;
        b.xms = GetParam();
        Boot(b);
        ExtMemInit();
        ASSERT_EQ(xmsPresent, GetParam() ? 1 : 0);
        if (!xmsPresent) FlatModeEnter();
    }
    void TearDown() override {
        if (flatDepth) FlatModeLeave();
        memtest::VirtualPcTest::TearDown();
    }
    std::vector<uint8_t> Conv(uint32_t offset, uint32_t n) {
        std::vector<uint8_t> v(n);
        pc().memory().read(kConv + offset, v.data(), n);
        return v;
    }
};

TEST_P(Moves, RoundTripThroughAHandle) {
    uint32_t address;
    uint16_t h;
    ASSERT_EQ(ExtMemAlloc(&address, 8192, &h), 1);
    ASSERT_NE(h, 0);
    std::vector<uint8_t> data(16);
    for (int i = 0; i < 16; ++i) data[i] = uint8_t(0xA0 + i);
    pc().memory().write(kConv, data.data(), 16);
    EXPECT_EQ(ExtMemMove(h, 100, 0, kConvPtr, 16), 1);
    // Physical bytes: the XMS driver opens A20 for itself.
    std::vector<uint8_t> landed(pc().memory().data() + address + 100, pc().memory().data() + address + 116);
    EXPECT_EQ(landed, data);
    EXPECT_EQ(ExtMemMove(0, FarAdd(kConvPtr, 0x100), h, 100, 16), 1);
    EXPECT_EQ(Conv(0x100, 16), data);
    EXPECT_EQ(ExtMemFree(h), 1);
    EXPECT_EQ(ExtMemMove(h, 0, 0, kConvPtr, 16), 0);
    EXPECT_EQ(ExtMemFree(h), 0);
}

// A move that would leave the block fails and copies nothing.
TEST_P(Moves, MovesOutsideTheBlockCopyNothing) {
    uint32_t address;
    uint16_t a, b;
    ASSERT_EQ(ExtMemAlloc(&address, 4096, &a), 1);
    ASSERT_EQ(ExtMemAlloc(&address, 4096, &b), 1);
    uint32_t bAddress = address;
    pc().memory().fill(kConv, 0x77, 64);
    std::memset(pc().memory().data() + bAddress, 0x11, 64);
    EXPECT_EQ(ExtMemMove(a, 4096 - 8, 0, kConvPtr, 16), 0);
    EXPECT_EQ(ExtMemMove(a, 0xFFFFFFF8u, 0, kConvPtr, 16), 0);
    EXPECT_EQ(ExtMemMove(0, kConvPtr, a, 4090, 8), 0);
    EXPECT_EQ(pc().memory().data()[bAddress], 0x11) << "the next block was written";
    EXPECT_EQ(Conv(0, 4), std::vector<uint8_t>(4, 0x77));
    EXPECT_EQ(ExtMemMove(a, 4096 - 16, 0, kConvPtr, 16), 1);  // the last bytes are in
}

TEST_P(Moves, ReleaseAllGivesEverythingBack) {
    uint32_t address;
    uint16_t h;
    ASSERT_EQ(ExtMemAlloc(&address, 4096, &h), 1);
    ASSERT_EQ(ExtMemAlloc(&address, 4096, &h), 1);
    if (flatDepth) FlatModeLeave();
    ExtMemReleaseAll();
    EXPECT_EQ(xmsList, nullptr);
    EXPECT_EQ(usedList, nullptr);
    if (GetParam()) EXPECT_TRUE(pc().xms().blocks().empty());
}

INSTANTIATE_TEST_SUITE_P(Paths, Moves, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Xms" : "Flat"; });

class XmsBlocks : public memtest::VirtualPcTest {
protected:
    void SetUp() override {
        memtest::VirtualPcTest::SetUp();
        vpc::BoardProfile b;
        b.xms = true;
        b.extendedKiB = 8192;
        Boot(b);
        ExtMemInit();
    }
};

TEST_F(XmsBlocks, AllocationIsBoundByTheFreeTotalFromDiscovery) {
    uint32_t address;
    uint16_t h;
    EXPECT_EQ(ExtMemAlloc(&address, (uint32_t(XmsFreeInfo.totalKb) + 1) * 1024, &h), 0);
    EXPECT_TRUE(pc().xms().blocks().empty());
    ASSERT_EQ(ExtMemAlloc(&address, 1024 * 1024, &h), 1);
    ASSERT_EQ(pc().xms().blocks().count(h), 1u);
    EXPECT_EQ(address, pc().xms().blocks().at(h).address);
    EXPECT_EQ(pc().xms().blocks().at(h).locks, 1);
    EXPECT_EQ(xmsList->startKb, address / 1024);
    EXPECT_EQ(ExtMemFree(h), 1);
    EXPECT_TRUE(pc().xms().blocks().empty());
}

// A driver block that cannot be recorded is given back to the driver.
TEST_F(XmsBlocks, FullHeapReleasesTheDriverBlock) {
    std::vector<void*> hog;
    while (void* p = kmalloc(sizeof(ExtNode))) hog.push_back(p);
    uint32_t address;
    uint16_t h;
    EXPECT_EQ(ExtMemAlloc(&address, 4096, &h), 0);
    EXPECT_EQ(h, 0);
    EXPECT_TRUE(pc().xms().blocks().empty());
    for (void* p : hog) kfree(p);
}

// A block whose lock failed (the driver holds it unlocked) is still released.
TEST_F(XmsBlocks, FreeOfAnUnlockedBlock) {
    uint32_t address;
    uint16_t h;
    ASSERT_EQ(ExtMemAlloc(&address, 4096, &h), 1);
    vpc::Regs r;
    r.eax = 0x0D00;
    r.edx = h;
    pc().xms().call(r);
    ASSERT_EQ(r.ax(), 1);
        EXPECT_EQ(ExtMemMove(h, 0, 0, kConvPtr, 16), 1);
    EXPECT_EQ(ExtMemFree(h), 1);
    EXPECT_TRUE(pc().xms().blocks().empty());
    EXPECT_EQ(xmsList, nullptr);
}

// The lock is only for the address: when it fails the block is still handed
// out (address 0), moves through its handle work, and it can be released.
TEST_F(XmsBlocks, FailingLockStillGivesAUsableBlock) {
    vpc::BoardProfile b;
    b.xms = true;
    b.extendedKiB = 8192;
    vpc::FaultSpec f;
    f.kind = "xms_lock_fail";
    f.count = 1;
    b.faults = {f};
    memtest::ResetMemoryState();
    Boot(b);
    uint32_t address = 0xFFFF;
    uint16_t h = 0;
    ASSERT_EQ(ExtMemAlloc(&address, 4096, &h), 1);
    EXPECT_EQ(address, 0u);
    ASSERT_NE(h, 0);
    ASSERT_EQ(pc().xms().blocks().count(h), 1u);
    EXPECT_EQ(pc().xms().blocks().at(h).locks, 0);
    uint32_t physical = pc().xms().blocks().at(h).address;
    pc().memory().fill(kConv, 0x5A, 16);
    EXPECT_EQ(ExtMemMove(h, 8, 0, kConvPtr, 16), 1);
    EXPECT_EQ(pc().memory().data()[physical + 8], 0x5A);
    EXPECT_EQ(pc().memory().data()[physical + 23], 0x5A);
    EXPECT_EQ(ExtMemFree(h), 1);
    EXPECT_TRUE(pc().xms().blocks().empty());
}

// A driver that reports a block with handle 0: no block is handed out, since
// moves through handle 0 reach conventional memory or nothing.
TEST_F(XmsBlocks, HandleZeroFromTheDriverIsNoBlock) {
    vpc::BoardProfile b;
    b.xms = true;
    b.extendedKiB = 8192;
    b.xmsAnswers = {{0x09, 1, 0, 0}};
    memtest::ResetMemoryState();
    Boot(b);
    uint32_t address = 0xFFFF;
    uint16_t h = 0xFFFF;
    EXPECT_EQ(ExtMemAlloc(&address, 4096, &h), 0);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(address, 0u);
    EXPECT_EQ(xmsList, nullptr);
    EXPECT_EQ(ExtMemAlloc(&address, 4096, &h), 1);  // the honest answer that follows
    EXPECT_NE(h, 0);
}

TEST_F(XmsBlocks, NoEntryPointNoBlocks) {
    xmsEntryValid = 0;
    uint32_t address;
    uint16_t h;
    EXPECT_EQ(ExtMemAlloc(&address, 4096, &h), 0);
}

}  // namespace
