// The block operations over the service: commands, chunking, checksums,
// failures and progress calls.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "tests/flash/flash_fixture.h"

namespace {

// Comparing commandsBefore with a chunk's index shows whether progress was reported before or
// after that chunk's command.
struct ProgressCall {
    uint32_t position, total;
    size_t commandsBefore;  // firmware commands sent when the call was made
};
// The progress callback is a plain function with no context argument, so what it records and the
// machine it looks at have to be globals. Start resets both for each test.
std::vector<ProgressCall> progressCalls;
vpc::Pc* progressPc = nullptr;

// Counts the commands in the whole log, so a test that checks commandsBefore has to clear the log
// just before the operation.
void RecordProgress(uint32_t position, uint32_t total) {
    size_t commands = 0;
    for (const auto& e : progressPc->log().events()) commands += e.kind == "flash_cmd";
    progressCalls.push_back({position, total, commands});
}

constexpr uint32_t kBlock = 0x90000;  // a 64 KiB block of the demo board

// These tests call the block operations directly, below the passes, so there are no retries: one
// refused chunk ends the call with 0.
class BlockOpsTest : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        Start({});
    }
    // The demo board with these faults, its service discovered.
    void Start(const std::vector<vpc::FaultSpec>& faults) {
        // Faults are part of the board profile and so must be set before the boot. A test that
        // needs one calls Start again, which replaces the plain board from SetUp.
        vpc::BoardProfile board = vpc::DemoBoard();
        board.faults = faults;
        BootAndDiscover(board);
        progressCalls.clear();
        progressPc = &pc();
    }
    // The default count of -1 keeps the fault active for the whole test, while a positive count is
    // used up.
    static vpc::FaultSpec Fault(const std::string& kind, uint32_t address, int32_t count = -1) {
        return {kind, address, count, 0, 0};
    }
};

TEST_F(BlockOpsTest, ChecksumIsTheComplementOfTheDwordSum) {
    std::vector<uint8_t> zeros(1024, 0), ones(1024, 0xFF), mixed = Pattern(1024, 7);
    EXPECT_EQ(BufferChecksum(Buffer(zeros), 1024), 0xFFFFFFFFu);
    // 256 dwords of FFFFFFFFh sum to -256, which is FFFFFF00h in 32 bits, and its complement is
    // FFh.
    EXPECT_EQ(BufferChecksum(Buffer(ones), 1024), 0x000000FFu);
    EXPECT_EQ(BufferChecksum(Buffer(mixed), 1024), vpc::ChunkChecksum(mixed.data()));
}

TEST_F(BlockOpsTest, EraseIsOneCommandForTheWholeBlock) {
    EXPECT_EQ(FlashEraseBlock(kBlock, 0x10000, RecordProgress), 1);
    auto cmds = Commands();
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0].cmd, vpc::kCmdErase);
    EXPECT_EQ(cmds[0].address, kBlock);
    EXPECT_EQ(cmds[0].length, 0x10000u);
    ASSERT_EQ(progressCalls.size(), 1u);
    EXPECT_EQ(progressCalls[0].position, kBlock);
    // The total is the size of the whole part, 512 KiB, not the length of the block being erased.
    EXPECT_EQ(progressCalls[0].total, 0x80000u);
    EXPECT_EQ(Flash(kBlock, 0x10000), std::vector<uint8_t>(0x10000, 0xFF));
}

TEST_F(BlockOpsTest, EraseRefusedByTheServiceFails) {
    EXPECT_EQ(FlashEraseBlock(kBlock + 0x100, 0x1000, nullptr), 0);  // not on an erase unit
}

TEST_F(BlockOpsTest, WriteThenReadRoundTripsAWholeBlockInChunks) {
    // Passing no callback here leaves progressCalls empty, so index i below belongs to chunk i of
    // the write.
    ASSERT_EQ(FlashEraseBlock(kBlock, 0x10000, nullptr), 1);
    std::vector<uint8_t> data = Pattern(0x10000, 3);
    FarPtr source = Buffer(data);
    pc().log().clear();
    ASSERT_EQ(FlashWriteBlock(kBlock, 0x10000, source, RecordProgress), 1);
    EXPECT_EQ(Flash(kBlock, 0x10000), data);
    auto writes = Commands();
    ASSERT_EQ(writes.size(), 64u);
    for (uint32_t i = 0; i < 64; i++) {
        EXPECT_EQ(writes[i].cmd, vpc::kCmdWrite);
        EXPECT_EQ(writes[i].address, kBlock + 1024 * i);
        EXPECT_EQ(writes[i].length, 1024u);
        EXPECT_EQ(progressCalls[i].position, kBlock + 1024 * i);
        // Progress comes before the chunk's command.
        EXPECT_EQ(progressCalls[i].commandsBefore, i);
    }

    // A zeroed buffer, so the match below can only come from the data read back.
    FarPtr back = Buffer(std::vector<uint8_t>(0x10000, 0));
    pc().log().clear();
    progressCalls.clear();
    ASSERT_EQ(FlashReadBlock(kBlock, 0x10000, back, RecordProgress), 1);
    EXPECT_EQ(Bytes(back, 0x10000), data);
    EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 64u);
    ASSERT_EQ(progressCalls.size(), 64u);
    EXPECT_EQ(progressCalls[5].commandsBefore, 5u);
}

// The refused chunk is sent once and nothing follows it: three commands, at offsets 0, 1024 and
// 2048.
TEST_F(BlockOpsTest, WriteStopsAtTheFirstRefusedChunk) {
    Start({Fault("write_fail", kBlock + 2 * 1024)});
    ASSERT_EQ(FlashEraseBlock(kBlock, 0x10000, nullptr), 1);
    std::vector<uint8_t> data = Pattern(0x10000, 4);
    pc().log().clear();
    EXPECT_EQ(FlashWriteBlock(kBlock, 0x10000, Buffer(data), RecordProgress), 0);
    EXPECT_EQ(Addresses(vpc::kCmdWrite),
              (std::vector<uint32_t>{kBlock, kBlock + 1024, kBlock + 2048}));
    EXPECT_EQ(progressCalls.size(), 3u);
    // The chunks before the refused one are in the flash, the rest is erased.
    EXPECT_EQ(Flash(kBlock, 2048), std::vector<uint8_t>(data.begin(), data.begin() + 2048));
    EXPECT_EQ(Flash(kBlock + 2048, 1024), std::vector<uint8_t>(1024, 0xFF));
}

// The checksum is checked before a chunk reaches the caller's buffer. Chunks 0 and 1 arrive, while
// chunk 2 and everything after it keep the 5Ah filler.
TEST_F(BlockOpsTest, ReadWithAWrongChecksumFailsKeepingEarlierChunks) {
    Start({Fault("read_bad_checksum", kBlock + 2 * 1024, 1)});
    std::vector<uint8_t> before(0x4000, 0x5A);
    FarPtr dest = Buffer(before);
    EXPECT_EQ(FlashReadBlock(kBlock, 0x4000, dest, nullptr), 0);
    EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 3u);
    std::vector<uint8_t> expected = Flash(kBlock, 2048);
    // Growing the vector appends the filler, which gives 2048 bytes from the flash followed by
    // 14336 untouched ones.
    expected.resize(0x4000, 0x5A);
    EXPECT_EQ(Bytes(dest, 0x4000), expected);
}

TEST_F(BlockOpsTest, ReadRefusedByTheServiceFails) {
    Start({Fault("read_fail", kBlock + 1024, 1)});
    EXPECT_EQ(FlashReadBlock(kBlock, 0x4000, Buffer(std::vector<uint8_t>(0x4000)), nullptr), 0);
    EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 2u);
}

// Verify judges by the data alone, unlike a read: the same wrong checksum that fails a read is
// accepted here as long as the bytes match.
TEST_F(BlockOpsTest, VerifyComparesBytesAndIgnoresTheChecksumField) {
    Start({Fault("read_bad_checksum", kBlock, -1)});
    std::vector<uint8_t> same = Flash(kBlock, 0x4000);
    EXPECT_EQ(FlashVerifyBlock(kBlock, 0x4000, Buffer(same), RecordProgress), 1);
    ASSERT_EQ(progressCalls.size(), 16u);
    // Progress follows the chunk's read here.
    EXPECT_EQ(progressCalls[0].commandsBefore, 1u);
    EXPECT_EQ(progressCalls[15].position, kBlock + 15 * 1024);

    std::vector<uint8_t> differs = same;
    // Offset 2065 lies in the third chunk, so the verify stops after three reads.
    differs[2 * 1024 + 17] ^= 0x40;
    pc().log().clear();
    EXPECT_EQ(FlashVerifyBlock(kBlock, 0x4000, Buffer(differs), nullptr), 0);
    EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 3u);
}

TEST_F(BlockOpsTest, VerifyFailsWhenTheReadIsRefused) {
    Start({Fault("read_fail", kBlock + 1024, 1)});
    EXPECT_EQ(FlashVerifyBlock(kBlock, 0x4000, Buffer(Flash(kBlock, 0x4000)), RecordProgress), 0);
    // Progress follows a successful read, so only the first chunk reports and the refused second
    // one does not.
    EXPECT_EQ(progressCalls.size(), 1u);
}

// The chunk count is length / 1024 rounded down and the remainder is silently left out: 3000 gives
// 2 chunks and 952 bytes not transferred. The call still returns 1, even when no chunk fits, so
// callers must pass whole kilobytes.
TEST_F(BlockOpsTest, LengthsTransferWholeKilobytesOnly) {
    const struct {
        uint32_t length;
        size_t chunks;
    } cases[] = {{0, 0}, {1000, 0}, {1024, 1}, {1536, 1}, {3000, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        ASSERT_EQ(FlashEraseBlock(kBlock, 0x10000, nullptr), 1);
        std::vector<uint8_t> data = Pattern(4096, c.length);
        FarPtr buffer = Buffer(data);
        pc().log().clear();
        EXPECT_EQ(FlashWriteBlock(kBlock, c.length, buffer, nullptr), 1);
        EXPECT_EQ(FlashReadBlock(kBlock, c.length, buffer, nullptr), 1);
        EXPECT_EQ(FlashVerifyBlock(kBlock, c.length, buffer, nullptr), 1);
        EXPECT_EQ(Addresses(vpc::kCmdWrite).size(), c.chunks);
        // One set of reads comes from the read and one from the verify.
        EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 2 * c.chunks);
        // Nothing past the whole chunks reached the flash.
        EXPECT_EQ(Flash(kBlock + c.chunks * 1024, 1024), std::vector<uint8_t>(1024, 0xFF));
    }
}

// Each operation must see an answer to its own command before it trusts the status, checksum and
// data in the shared buffer.
TEST_F(BlockOpsTest, CommandsThatNobodyAnswersFail) {
    // The port goes deaf after discovery. The last command, the trial read of
    // the top KiB, left status 0, its checksum and its data in place: a read
    // or verify of that same KiB would pass on them.
    constexpr uint32_t kTop = 0xFFC00;
    const std::vector<uint8_t> top = Flash(kTop, 1024);
    const std::vector<uint8_t> before = pc().flash().contents();
    // From here commands go to a port where the service does not listen.
    servicePort = 0x1B2;
    const struct {
        const char* name;
        std::function<uint16_t(FarPtr)> op;
    } cases[] = {
        {"erase", [](FarPtr) { return FlashEraseBlock(kBlock, 0x10000, nullptr); }},
        {"write", [](FarPtr b) { return FlashWriteBlock(kTop, 1024, b, nullptr); }},
        {"read", [](FarPtr b) { return FlashReadBlock(kTop, 1024, b, nullptr); }},
        {"verify", [](FarPtr b) { return FlashVerifyBlock(kTop, 1024, b, nullptr); }},
        {"close", [](FarPtr) { return uint16_t(FlashInterfaceClose() == NO_FLASH_ERROR); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The buffer holds the very bytes of the top KiB, so a verify relying on the leftover data
        // would find them equal and return 1.
        EXPECT_EQ(c.op(Buffer(top)), 0);
    }
    EXPECT_TRUE(Commands().empty());
    EXPECT_EQ(pc().flash().contents(), before);
    EXPECT_NE(ioBufferPhysical, 0u);  // the close did not go through
}

// The close is sent first, so it is event 0 and the reset is event 1. The reset does not return to
// the caller, and the run ends with kind "reset".
TEST_F(BlockOpsTest, ResetCarriesTheKeyInSi) {
    ASSERT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
    ProgramEnd end = Run([] { SystemReset(); });
    EXPECT_EQ(end.kind, "reset");
    auto events = Events("flash_cmd");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].value("cmd"), vpc::kCmdReset);
    EXPECT_EQ(events[1].value("si"), resetKey);
    EXPECT_EQ(events[1].value("accepted"), 1u);
}

}  // namespace
