// The way out of the program and the small services of the sequence.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/exit_codes.h"
#include "base/update_state.h"
#include "driver/program_exit.h"
#include "driver/sequence_services.h"
#include "flash/service_commands.h"
#include "flash/service_discovery.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/clock.h"
#include "vpc/cmos.h"

namespace {

// Calls the exit and service functions directly instead of the whole sequence, and reads the
// machine's event log to see which interrupts and port writes they caused.
class Program : public VirtualPcTest {
protected:
    std::vector<uint64_t> FirmwareFlagWrites() const {
        std::vector<uint64_t> values;
        for (const vpc::Event& e : Events("firmware_flags")) values.push_back(e.value("value"));
        return values;
    }
    // Counts INT 1Ah calls with AH = 02h, which read the real-time clock. The wait tests use it to
    // bound the polling.
    size_t ClockReads() const {
        size_t n = 0;
        for (const vpc::Event& e : Events("int"))
            if (e.value("vector") == 0x1A && ((e.value("eax") >> 8) & 0xFF) == 0x02) ++n;
        return n;
    }
};

TEST_F(Program, ExitEndsWithTheByteOfTheSlot) {
    // exitCodes is indexed by outcome, so ExitProgram receives the slot and the caller of the
    // program sees the byte stored there.
    exitCodes[NO_FLASH_ERROR] = 0x80;
    ProgramEnd end = Run([] { ExitProgram(NO_FLASH_ERROR); });
    EXPECT_EQ(end.kind, "exit");
    EXPECT_EQ(end.exitCode, 0x80);
}

// A remap that gives an error the byte of success changes what the caller
// sees, not which outcome the program took: a later clean-up failure must not
// replace the error as if the run had succeeded so far.
TEST_F(Program, CleanupKeepsTheFirstErrorWhateverItsByte) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults.push_back(vpc::FaultSpec{"close_fail", std::nullopt, -1, 0, 0});
    Boot(board);
    ASSERT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR);
    // Gives the error the same byte as success. Code that compared bytes would now take the error
    // for a success and let the close failure replace it.
    exitCodes[ERROR_MEM_ALLOC] = exitCodes[NO_FLASH_ERROR];
    EXPECT_EQ(CleanupAll(ERROR_MEM_ALLOC), ERROR_MEM_ALLOC);
    EXPECT_NE(Console().find("\nERROR: Unable to close BIOS flash interface\n\n\n"), std::string::npos);
    // With no earlier error, the close failure becomes the result. In the call before, it was
    // printed but the first error was kept.
    EXPECT_EQ(CleanupAll(NO_FLASH_ERROR), ERROR_FLASH_INTERFACE_CLOSE);
}

TEST_F(Program, CleanupAfterTheResetEndingDoesNotCloseAgain) {
    ASSERT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR);
    ASSERT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
    // This flag is how CleanupAll learns that the interface is already closed. The equal count of
    // port writes shows that no second close command went out.
    flashInterfaceClosed = 1;
    size_t portWritesBefore = Events("port_out").size();
    EXPECT_EQ(CleanupAll(NO_FLASH_ERROR), NO_FLASH_ERROR);
    EXPECT_EQ(Events("port_out").size(), portWritesBefore);
}

// Without an earlier error exit, resetAfterUpdate alone must not leave the
// interface open: the update path had not closed it yet.
TEST_F(Program, CleanupClosesTheInterfaceWhenTheUpdatePathDidNot) {
    ASSERT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR);
    resetAfterUpdate = 1;
    EXPECT_EQ(CleanupAll(NO_FLASH_ERROR), NO_FLASH_ERROR);
    // The I/O buffer address goes back to 0 on closing, which serves here as the sign that
    // CleanupAll did close the interface.
    EXPECT_EQ(ioBufferPhysical, 0u);  // closed
}

TEST_F(Program, HelpRunSkipsCleanupButClearsTheFirmwareFlags) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.firmwareFlags = 0xFF3F;
    Boot(board);
    runState = 1;
    ProgramEnd end = Run([] { ExitProgram(NO_FLASH_ERROR); });
    EXPECT_EQ(end.exitCode, 0);
    // One write only, the clear at exit. FF3Fh & C9h is 0009h: bits 1, 2, 4 and 5 go, and so does
    // the high byte.
    EXPECT_EQ(FirmwareFlagWrites(), std::vector<uint64_t>{0x0009});
}

TEST_F(Program, FirmwareFlagsSetAndClearOnlyTheirBits) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.firmwareFlags = 0xA5C0;
    Boot(board);
    FirmwareFlagsSet();
    FirmwareFlagsClear();
    // Setting ORs in 36h, so A5C0h becomes A5F6h. Clearing keeps the bits of C9h, so A5F6h becomes
    // 00C0h.
    EXPECT_EQ(FirmwareFlagWrites(), (std::vector<uint64_t>{0xA5F6, 0x00C0}));
    // The second call passes every other register as the first returned it.
    std::vector<vpc::Event> calls;
    for (const vpc::Event& e : Events("int"))
        if (e.value("vector") == 0x15) calls.push_back(e);
    // Each function makes two INT 15h calls, 2501h to read the flags and 2502h to write them, so
    // the loop takes the calls in pairs.
    ASSERT_EQ(calls.size(), 4u);
    for (size_t i = 0; i < 4; i += 2) {
        EXPECT_EQ(calls[i].value("eax") & 0xFFFF, 0x2501u);
        EXPECT_EQ(calls[i + 1].value("eax") & 0xFFFF, 0x2502u);
        EXPECT_EQ(calls[i + 1].value("ebx"), calls[i].value("out_ebx"));
        EXPECT_EQ(calls[i + 1].value("edx"), calls[i].value("out_edx"));
    }
}

TEST_F(Program, FirmwareWithoutTheFlagServiceIsNoObstacle) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.firmwareFlagService = false;
    Boot(board);
    FirmwareFlagsSet();
    ProgramEnd end = Run([] { ExitProgram(ERROR_READ_FLASH); });
    // The missing service must neither stop the exit nor replace its byte: 42h is the one of
    // ERROR_READ_FLASH.
    EXPECT_EQ(end.exitCode, 0x42);
}

TEST_F(Program, RealModeTestReadsTheProtectionBit) {
    EXPECT_EQ(IsRealMode(), 1);
    vpc::BoardProfile board = vpc::DemoBoard();
    board.protectedMode = true;
    Boot(board);
    EXPECT_EQ(IsRealMode(), 0);
}

struct WaitCase {
    const char* name;
    bool clockRuns;
    bool clockCarry;
    uint16_t seconds;
    uint64_t minUs, maxUs;  // virtual time the wait takes
};

// Five seconds from second 57 end at second 2, so a plain comparison of seconds would fail. A
// request for 100 is cut to 59, the largest distance a seconds counter can show. A failed clock
// read (carry set) ends the wait at once.
const WaitCase kWaitCases[] = {
    // The clock starts 3 s before a minute: the wait crosses the wrap.
    {"FiveSeconds", true, false, 5, 4990000, 5010000},
    {"CappedAt59", true, false, 100, 58990000, 59010000},
    {"Zero", true, false, 0, 0, 3000},
    {"CarrySet", true, true, 5, 0, 0},
    {"ClockStopped", false, false, 5, 0, UINT64_MAX},
};

class Wait : public Program, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(Wait, EndsOnTime) {
    const WaitCase& c = GetParam();
    vpc::BoardProfile board = vpc::DemoBoard();
    board.clockRuns = c.clockRuns;
    board.clockCarry = c.clockCarry;
    Boot(board);
    // Measured on the machine's virtual clock, so the 59 second case does not hold up the test
    // run.
    uint64_t before = pc().clock().now();
    WaitSeconds(c.seconds);
    uint64_t took = pc().clock().now() - before;
    EXPECT_GE(took, c.minUs);
    EXPECT_LE(took, c.maxUs);
    // With a stopped clock the elapsed time says nothing; this bound on the reads shows that the
    // polling gives up.
    EXPECT_LT(ClockReads(), 200000u);
}

INSTANTIATE_TEST_SUITE_P(Table, Wait, ::testing::ValuesIn(kWaitCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Program, ClearCmosMarksTheChecksumBad) {
    vpc::Cmos& cmos = pc().cmos();
    cmos.setReg(0x2E, 0x12);
    cmos.setReg(0x2F, 0x34);
    cmos.setReg(0x3E, 0x56);
    cmos.setReg(0x3F, 0x78);
    cmos.setReg(0x0E, 0x81);
    cmos.setReg(0x10, 0x9A);
    ClearCmos();
    EXPECT_EQ(cmos.reg(0x2E), 0);
    EXPECT_EQ(cmos.reg(0x2F), 0);
    EXPECT_EQ(cmos.reg(0x3E), 0);
    EXPECT_EQ(cmos.reg(0x3F), 0);
    // Bit 6 is added and the other bits stay: 81h | 40h is C1h. Register 10h is the control value
    // that must come through unchanged.
    EXPECT_EQ(cmos.reg(0x0E), 0xC1);
    EXPECT_EQ(cmos.reg(0x10), 0x9A);
    // NOT of the old checksum byte is written first.
    std::vector<uint64_t> dataWrites;
    for (const vpc::Event& e : Events("port_out"))
        if (e.value("port") == 0x71) dataWrites.push_back(e.value("value"));
    ASSERT_FALSE(dataWrites.empty());
    // EDh is the complement of 12h, the old value of register 2Eh. The order matters, so the test
    // looks at the first write to data port 71h.
    EXPECT_EQ(dataWrites.front(), 0xEDu);
}

}  // namespace
