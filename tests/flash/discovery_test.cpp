// Finding the flash service, the layout it publishes, and opening and closing it.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/flash/flash_fixture.h"
#include "vpc/rom_builder.h"

namespace {

class DiscoveryTest : public FlashTest {
protected:
    void Plant(uint32_t biosOffset, const std::string& bytes) {
        pc().memory().write(vpc::kBiosSegmentBase + biosOffset, bytes.data(), uint32_t(bytes.size()));
    }
    static vpc::BoardProfile WithFault(const std::string& kind, uint32_t value, int32_t count = -1) {
        vpc::BoardProfile board = vpc::DemoBoard();
        board.faults.push_back({kind, std::nullopt, count, 0, value});
        return board;
    }
    // Discovery while a watch notes every access of the program outside the
    // DOS arena and the BIOS area below 1 MiB: the interrupt vectors (where a
    // pointer wraps with A20 off) and the HMA (where it passes 1 MiB).
    ExitCode DiscoverWatched(std::string* stray) {
        VirtualMachineWatch([stray](const VirtualMachineAccess& a) {
            uint64_t low = uint32_t(vpc::kDosArenaFirstSegment) << 4;
            if (stray->empty() && (a.linear < low || uint64_t(a.linear) + a.length > 0x100000))
                *stray = (a.write ? "write at " : "read at ") + std::to_string(a.linear);
        });
        ExitCode r = FlashServiceDiscover();
        VirtualMachineWatch(nullptr);
        return r;
    }
};

// Physical addresses of the demo board's tables, as the firmware laid them out.
struct Tables {
    uint32_t header, info, flashInfo, device, blocks, partial;
};

Tables TablesOf(vpc::Pc& pc) {
    vpc::Memory& m = pc.memory();
    Tables t;
    t.header = pc.firmware().headerAddress();
    t.info = pc.firmware().infoTableAddress();
    t.flashInfo = t.info + m.read16(t.header + 8);
    t.device = t.info + m.read16(t.flashInfo);
    t.blocks = t.info + m.read16(t.device + 10);
    t.partial = t.info + m.read16(t.device + 12);
    return t;
}

struct TableEdit {
    const char* name;
    std::function<void(vpc::Memory&, const Tables&)> edit;
    bool opens;  // the service is opened before the tables are found wanting
};

struct SignatureCase {
    const char* name;
    std::vector<vpc::SignatureSpec> signatures;
    uint16_t expectedOffset;
    uint16_t expectedRunState;
};

TEST_F(DiscoveryTest, LastPresentSignatureInTheListSuppliesTheHeader) {
    const SignatureCase cases[] = {
        {"only $ASA", {{"$ASA", 0xC000}}, 0xC000, 0},
        {"$ASF beats an earlier $ASA", {{"$ASA", 0xC000}, {"$ASF", 0xD000}}, 0xD000, 0},
        {"list order, not position", {{"$ASF", 0xC000}, {"$AAF", 0xD000}}, 0xC000, 0},
        {"$AAP beats $ASA", {{"$AAP", 0xC000}, {"$ASA", 0xD000}}, 0xC000, 0},
        {"$FSC alone", {{"$FSC", 0xD000}}, 0xD000, 3},
        {"$FSC then $ASF keeps run state 3", {{"$FSC", 0xC000}, {"$ASF", 0xD000}}, 0xD000, 3},
        {"first match of one signature", {{"$ASF", 0xD000}, {"$ASF", 0xC000}}, 0xC000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.signatures = c.signatures;
        Boot(board);
        EXPECT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
        EXPECT_EQ(FarToLinear(serviceHeader), vpc::kBiosSegmentBase + c.expectedOffset);
        EXPECT_EQ(FarToLinear(paramBlock), pc().firmware().paramBlockAddress());
        EXPECT_EQ(servicePort, board.port);
        EXPECT_EQ(runState, c.expectedRunState);
    }
}

TEST_F(DiscoveryTest, SignatureScanEndsAtOffsetFFFA) {
    // The served header is an $ASA at E000h; a planted $ASF later in the list
    // takes over wherever the scan reaches it.
    vpc::BoardProfile board = vpc::DemoBoard();
    board.signatures = {{"$ASA", 0xE000}};
    Boot(board);
    Plant(0xFFFB, "$ASF");
    EXPECT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
    EXPECT_EQ(FarToLinear(serviceHeader), 0xFE000u);

    Boot(board);
    Plant(0xFFFA, "$ASF");
    FlashServiceDiscover();  // the planted header is no real service
    EXPECT_EQ(FarToLinear(serviceHeader), 0xFFFFAu);
}

// Tables the program cannot use safely: each is no flash information (the
// caller's message says so), without a message of discovery's own, without
// a trial read, without a byte read or written outside the mappings, and
// with the service left for the clean-up to close.
TEST_F(DiscoveryTest, TablesThatDescribeNoUsableLayoutAreRefused) {
    auto block = [](vpc::Memory& m, const Tables& t, uint32_t i, uint32_t address, uint32_t size) {
        m.write32(t.blocks + 4 + 8 * i, address);
        m.write32(t.blocks + 8 + 8 * i, size);
    };
    const TableEdit cases[] = {
        // The header is the board's $ASA at E000h; a planted $ASF takes over.
        {"ParamBlock past the end of the segment",
         [](vpc::Memory& m, const Tables&) { m.write(0xFFFF0, "$ASF\x10", 5); }, false},
        {"ParamBlock that would wrap onto the interrupt vectors",
         [](vpc::Memory& m, const Tables&) { m.write(0xFFFC3, "$ASF\x80", 5); }, false},
        {"header past the end of the segment", [](vpc::Memory& m, const Tables&) { m.write(0xFFFF2, "$ASF", 4); },
         false},
        {"FlashInfo past the info table", [](vpc::Memory& m, const Tables& t) { m.write16(t.header + 8, 0xFFF8); },
         true},
        {"FlashDevice past the info table", [](vpc::Memory& m, const Tables& t) { m.write16(t.flashInfo, 0xFFF5); },
         true},
        {"info table above 1 MiB",
         [](vpc::Memory& m, const Tables& t) {
             m.write16(t.header + 10, 0xF100);
             m.write16(t.header + 8, 0xF000);
         },
         true},
        {"part of 0 KiB", [](vpc::Memory& m, const Tables& t) { m.write16(t.device + 6, 0); }, true},
        {"block table past the info table", [](vpc::Memory& m, const Tables& t) { m.write16(t.device + 10, 0xFFFD); },
         true},
        {"block entries past the info table", [](vpc::Memory& m, const Tables& t) { m.write16(t.blocks, 0x2000); },
         true},
        {"partial entries past the info table",
         [](vpc::Memory& m, const Tables& t) { m.write16(t.partial, 0x2000); }, true},
        {"no blocks", [](vpc::Memory& m, const Tables& t) { m.write16(t.blocks, 0); }, true},
        {"more boot blocks than blocks", [](vpc::Memory& m, const Tables& t) { m.write16(t.blocks + 2, 9); }, true},
        {"a block that is not whole KiB",
         [&](vpc::Memory& m, const Tables& t) {
             block(m, t, 0, 0x80000, 0x10200);
             block(m, t, 1, 0x90200, 0xFE00);
         },
         true},
        {"a block of 0 bytes",
         [&](vpc::Memory& m, const Tables& t) {
             block(m, t, 0, 0x80000, 0x20000);
             block(m, t, 1, 0xA0000, 0);
         },
         true},
        {"a block below the part", [&](vpc::Memory& m, const Tables& t) { block(m, t, 0, 0x70000, 0x10000); }, true},
        {"a block above the part", [&](vpc::Memory& m, const Tables& t) { block(m, t, 7, 0x100000, 0x10000); }, true},
        {"an overlap that leaves a gap of its size",
         [&](vpc::Memory& m, const Tables& t) {
             block(m, t, 0, 0x80000, 0x18000);
             block(m, t, 1, 0x90000, 0x8000);
         },
         true},
        {"a block listed twice", [&](vpc::Memory& m, const Tables& t) { block(m, t, 1, 0x80000, 0x10000); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.signatures = {{"$ASA", 0xE000}};
        Boot(board);
        c.edit(pc().memory(), TablesOf(pc()));
        std::string stray;
        EXPECT_EQ(DiscoverWatched(&stray), ERROR_NO_BIOS_SUPPORT);
        EXPECT_EQ(stray, "");
        EXPECT_EQ(Console(), "");
        EXPECT_EQ(Commands(vpc::kCmdRead).size(), 0u);
        EXPECT_EQ(pc().firmware().isOpen(), c.opens);
        EXPECT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
        EXPECT_FALSE(pc().firmware().isOpen());
        EXPECT_EQ(ioBufferPhysical, 0u);
    }
}

TEST_F(DiscoveryTest, HeaderIsReadWholeBeforeTheOpenWritesItsParamBlock) {
    // A ParamBlock 8 bytes into its own header: the open's buffer address
    // lands on the header's info table fields.
    Boot(vpc::DemoBoard());
    uint32_t header = pc().firmware().headerAddress();
    pc().memory().write8(header + 4, 8);
    pc().firmware().settleOnHeader();
    ASSERT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
    EXPECT_EQ(FarToLinear(infoTable), pc().firmware().infoTableAddress());
    EXPECT_EQ(pc().memory().read32(header + 8), ioBufferPhysical);
}

TEST_F(DiscoveryTest, RomIdIsTakenOnlyWhenItLiesInsideTheSegment) {
    const struct {
        uint16_t tagAt;
        const char* romId;
    } cases[] = {{0xFFF3, "LASTID01"}, {0xFFF4, ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tagAt);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.romId = "";
        Boot(board);
        Plant(c.tagAt, "_TG_LASTID01");
        std::string stray;
        EXPECT_EQ(DiscoverWatched(&stray), NO_FLASH_ERROR) << Console();
        EXPECT_EQ(stray, "");
        EXPECT_STREQ(romId, c.romId);
    }
}

TEST_F(DiscoveryTest, AnOpenThatNobodyAnswersIsRefused) {
    // The header names a port the firmware does not listen on; its ParamBlock
    // still holds the status 0 the firmware left at power-on.
    Boot(vpc::DemoBoard());
    pc().memory().write16(pc().firmware().headerAddress() + 12, 0x1B2);
    EXPECT_EQ(FlashServiceDiscover(), ERROR_FLASH_INTERFACE_OPEN);
    EXPECT_EQ(ioBufferPhysical, 0u);
    EXPECT_TRUE(Commands().empty());
}

// Every byte position is a start: a marker right behind stray copies of its
// first bytes, or overlapping another marker's first bytes, is found.
TEST_F(DiscoveryTest, MarkersBehindStrayFirstBytesAreFound) {
    struct Case {
        const char* name;
        std::string planted;  // at 8000h
        uint16_t header;      // 0: the served one at E000h
        std::string romId;
    } cases[] = {
        {"signature behind its first byte", "$$ASF", 0x8001, ""},
        {"signature inside a false start", "$AS$$ASF", 0x8004, ""},
        {"two signatures back to back", "$ASA$ASF", 0x8004, ""},
        {"tag behind its first byte", "__TG_ABCDEFGH", 0, "ABCDEFGH"},
        {"tag inside a false start", "_T_TG_12345678", 0, "12345678"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.signatures = {{"$ASA", 0xE000}};
        board.romId = "";
        Boot(board);
        Plant(0x8000, c.planted);
        // A planted header has no writable parameter block: the run may stop
        // at the open command's first write; the scans have settled by then.
        Run([] { FlashServiceDiscover(); });
        EXPECT_EQ(FarToLinear(serviceHeader), vpc::kBiosSegmentBase + (c.header ? c.header : 0xE000));
        EXPECT_EQ(std::string(romId), c.romId);
    }
}

TEST_F(DiscoveryTest, NoSignatureIsReported) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.signatures.clear();
    Boot(board);
    EXPECT_EQ(FlashServiceDiscover(), ERROR_NO_BIOS_SUPPORT);
    EXPECT_EQ(Console(), "ASF Signature not found\n");
    EXPECT_TRUE(Commands().empty());
}

struct LayoutCase {
    uint32_t sizeKiB;
    uint32_t flashBase;
};

TEST_F(DiscoveryTest, LayoutFollowsThePartSize) {
    const LayoutCase cases[] = {{512, 0x80000}, {1024, 0}, {2048, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sizeKiB);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.flashSizeKiB = c.sizeKiB;
        board.blocks = vpc::DefaultBlocks(c.sizeKiB * 1024);
        board.partialBlocks = {board.blocks[1].address};
        board.partialTrim = 0x2000;
        board.partialCheck = 0x1234;
        Boot(board);
        ASSERT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
        EXPECT_EQ(flashSize, c.sizeKiB * 1024);
        EXPECT_EQ(flashBase, c.flashBase);
        EXPECT_EQ(BlockCount(), board.blocks.size());
        EXPECT_EQ(BootBlockCount(), 1);
        EXPECT_EQ(BlockEntryAddress(0), board.blocks[0].address);
        EXPECT_EQ(BlockEntrySize(BlockCount() - 1), board.blocks.back().size);
        EXPECT_EQ(PartialBlockCount(), 1);
        EXPECT_EQ(PartialBlockAddress(0), board.blocks[1].address);
        EXPECT_EQ(partialTrim, 0x2000u);
        EXPECT_EQ(partialCheck, 0x1234u);
        EXPECT_STREQ(romId, "KOVDEMO1");

        // Open, then the trial read of the last KiB; nothing else.
        std::vector<FlashCmd> cmds = Commands();
        ASSERT_EQ(cmds.size(), 2u);
        EXPECT_EQ(cmds[0].cmd, vpc::kCmdOpen);
        EXPECT_EQ(cmds[1].cmd, vpc::kCmdRead);
        EXPECT_EQ(cmds[1].address, c.flashBase + c.sizeKiB * 1024 - 1024);
        EXPECT_EQ(cmds[1].length, 1024u);
        EXPECT_EQ(cmds[1].status, vpc::kStatusOk);
        // The service holds the buffer the program got from DOS.
        EXPECT_EQ(pc().memory().read32(pc().firmware().paramBlockAddress()), ioBufferPhysical);
        EXPECT_EQ(ioBufferPhysical, FarToLinear(ioBuffer));
        EXPECT_NE(ioBufferPhysical, 0u);
    }
}

TEST_F(DiscoveryTest, MissingTagLeavesTheRomIdEmpty) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.romId = "";
    Boot(board);
    EXPECT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
    EXPECT_EQ(std::string(romId, 9), std::string(9, '\0'));
}

TEST_F(DiscoveryTest, EveryWriteProtectMarkerCounts) {
    struct Case {
        const char* name;
        bool boardProtect;
        std::vector<std::pair<uint16_t, std::string>> planted;
        bool refused;
    } cases[] = {
        {"board protects", true, {}, true},
        {"board unprotected", false, {}, false},
        {"clear marker, then a set one", false, {{0x0100, std::string("$FPV\0", 5)}, {0xC800, "$FPV\x01"}}, true},
        {"set marker at the last position", false, {{0xFFFA, "$FPV\x02"}}, true},
        {"marker one past the last position", false, {{0xFFFB, "$FPV"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile board = vpc::DemoBoard();
        board.writeProtect = c.boardProtect;
        Boot(board);
        for (const auto& p : c.planted) Plant(p.first, p.second);
        if (c.refused) {
            EXPECT_EQ(FlashServiceDiscover(), ERROR_NO_BIOS_SUPPORT);
            EXPECT_EQ(Console(), "Flash write protect.\n");
            // The service stays open for the clean-up to close.
            EXPECT_NE(ioBufferPhysical, 0u);
            EXPECT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
            EXPECT_FALSE(pc().firmware().isOpen());
        } else {
            EXPECT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
        }
    }
}

struct FailureCase {
    const char* name;
    vpc::BoardProfile board;
    ExitCode expected;
    bool serviceOpen;  // what the clean-up finds
};

TEST_F(DiscoveryTest, FailuresReturnTheirCodeAndLeaveCleanUpToTheCaller) {
    const FailureCase cases[] = {
        {"open refused", WithFault("open_status", 1), ERROR_FLASH_INTERFACE_OPEN, false},
        {"no buffer for the service", WithFault("dos_alloc_fail", 0, 1), ERROR_BIOS_BUFFER_ALLOC, false},
        {"trial read fails", WithFault("read_fail", 0), ERROR_READ_FLASH, true},
        {"trial read checksum wrong", WithFault("read_bad_checksum", 0), ERROR_READ_FLASH, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(c.board);
        EXPECT_EQ(FlashServiceDiscover(), c.expected);
        EXPECT_EQ(Console(), "");
        EXPECT_EQ(pc().firmware().isOpen(), c.serviceOpen);
        size_t before = Commands().size();
        EXPECT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
        // A close goes out only for a service the program holds a buffer of.
        EXPECT_EQ(Commands().size(), before + (c.serviceOpen ? 1 : 0));
        EXPECT_FALSE(pc().firmware().isOpen());
        EXPECT_EQ(FlashServiceUnmap(), NO_FLASH_ERROR);
    }
}

TEST_F(DiscoveryTest, TrialBufferRefusedIsOutOfMemory) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults.push_back({"dos_alloc_fail", std::nullopt, 1, 1, 0});  // the second allocation
    Boot(board);
    EXPECT_EQ(FlashServiceDiscover(), ERROR_MEM_ALLOC);
    EXPECT_EQ(Addresses(vpc::kCmdRead).size(), 0u);
}

TEST_F(DiscoveryTest, OpenStatusOtherThanOneIsAccepted) {
    Boot(WithFault("open_status", vpc::kStatusBusy));
    EXPECT_EQ(FlashServiceDiscover(), NO_FLASH_ERROR) << Console();
}

TEST_F(DiscoveryTest, CloseRefusalKeepsTheBufferUntilACloseSucceeds) {
    BootAndDiscover(WithFault("close_fail", 2, 1));
    uint32_t buffer = ioBufferPhysical;
    EXPECT_EQ(FlashInterfaceClose(), ERROR_FLASH_INTERFACE_CLOSE);
    EXPECT_EQ(ioBufferPhysical, buffer);
    EXPECT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
    EXPECT_EQ(ioBufferPhysical, 0u);
    // The buffer went back to DOS, and a further close sends nothing.
    EXPECT_EQ(MemFree(LinearToFar(buffer)), 0);
    EXPECT_EQ(FlashInterfaceClose(), NO_FLASH_ERROR);
    EXPECT_EQ(Commands(vpc::kCmdClose).size(), 2u);
}

TEST_F(DiscoveryTest, RefusedFreesAreReported) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.faults = {{"dos_free_fail", std::nullopt, 1, 0, 0}};  // the trial buffer
    Boot(board);
    EXPECT_EQ(FlashServiceDiscover(), ERROR_MEM_FREE);

    board.faults = {{"dos_free_fail", std::nullopt, 1, 1, 0}};  // the service buffer
    BootAndDiscover(board);
    EXPECT_EQ(FlashInterfaceClose(), ERROR_BIOS_BUFFER_FREE);
}

}  // namespace
