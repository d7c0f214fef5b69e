// The check of the version records (CompareRomInfo): the records of flash and
// file as image/rom_info_records finds them, the /pV dump and the update policy.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/command_line.h"
#include "base/exit_codes.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "driver/rom_info_check.h"
#include "flash/service_discovery.h"
#include "image/rom_info_records.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

constexpr uint32_t kFlashSize = 512 * 1024;  // the demo board: 8 blocks of 64 KiB
// Offset 70000h, where the last 64 KiB of a full-size file begin. File records go here because the
// comparison searches just the end of the file.
constexpr uint32_t kTail = kFlashSize - 0x10000;
constexpr uint32_t kBootBlock = kFlashSize - 0x10000;  // the boot block: the top 64 KiB

// One entry of the block-information record. BlockInfo stores it in 10 bytes: version word, start
// dword, size dword, low byte first.
struct Entry {
    uint16_t version;
    uint32_t start, size;
};

// Builds a record of 110 bytes: a 10-byte head and room for ten entries. The count byte is written
// as given and need not match the entries passed, which lets a test claim 200 entries or leave one
// beyond the count.
std::vector<uint8_t> BlockInfo(uint8_t count, uint8_t required, const std::vector<Entry>& entries) {
    std::vector<uint8_t> r(110, 0);
    std::memcpy(r.data(), "$BKINFO$", 8);
    r[8] = count;
    r[9] = required;
    for (size_t i = 0; i < entries.size() && i < 10; ++i) {
        // Entry i starts at 10 + 10 * i, so entry 2 begins at byte 30 with its version, has its
        // start at 32 and its size at 36.
        uint8_t* e = &r[10 + 10 * i];
        e[0] = uint8_t(entries[i].version);
        e[1] = uint8_t(entries[i].version >> 8);
        for (int k = 0; k < 4; ++k) {
            e[2 + k] = uint8_t(entries[i].start >> (8 * k));
            e[6 + k] = uint8_t(entries[i].size >> (8 * k));
        }
    }
    return r;
}

// Builds the boot record: marker, a byte at offset 8 that stays 0, four version bytes, then the
// name with a closing zero. The name "BOARD" makes it 13 + 5 + 1 = 19 bytes.
std::vector<uint8_t> BootInfo(uint8_t boot, uint8_t comv, uint8_t major, uint8_t minor, const std::string& name) {
    std::vector<uint8_t> r(13, 0);
    std::memcpy(r.data(), "$BOOTSI$", 8);
    r[9] = boot;
    r[10] = comv;
    r[11] = major;
    r[12] = minor;
    // Byte by byte: g++ 12 takes a range insert of a name that may be empty
    // for a read past an empty region (-Wstringop-overread).
    for (char c : name) r.push_back(uint8_t(c));
    r.push_back(0);
    return r;
}

// Noise without '$', so that no stray first marker byte stands in front of a record.
std::vector<uint8_t> Noise(uint32_t size, uint32_t seed) {
    // The same seed gives the same bytes, so a failure can be repeated. The top byte of the state
    // is used because the low bits of such a generator repeat after short periods.
    std::vector<uint8_t> b(size);
    for (auto& c : b) {
        seed = seed * 1664525u + 1013904223u;
        c = uint8_t(seed >> 24);
        if (c == '$') c = 0x25;
    }
    return b;
}

// Writes over the noise in place and does not lengthen the image. A record meant to run past the
// end therefore has to be cut first, as FileRecordCutByTheEndYieldsNothing does.
void Place(std::vector<uint8_t>& image, uint32_t at, const std::vector<uint8_t>& record) {
    std::memcpy(&image[at], record.data(), record.size());
}

// A test places records in the two byte vectors, calls Compare and then reads the globals that
// CompareRomInfo filled. Flash and file start as different noise, so what is found comes from the
// placed records.
class RomInfo : public VirtualPcTest {
protected:
    void SetUp() override {
        VirtualPcTest::SetUp();
        savedEngineering_ = engineeringBuild;
        // The policy is tested as for a normal build; a test that wants the engineering behaviour
        // sets the global itself before Compare.
        engineeringBuild = 0;
        flash = Noise(kFlashSize, 1);
        file = Noise(kFlashSize, 2);
    }
    void TearDown() override {
        engineeringBuild = savedEngineering_;
        VirtualPcTest::TearDown();
    }

    // Boots the demo board with `flash`, puts `file` on drive C: as the /i
    // file (opened, as loading the image leaves it) and runs the comparison.
    ProgramEnd Compare(const std::vector<vpc::FaultSpec>& faults = {}, bool removeFile = false) {
        // Comes after the test has placed its records, because a record in the boot block changes
        // the sum that the last dword has to balance.
        if (sealBootBlock) SealBootBlock();
        std::string flashPath = (disk() / "flash.bin").string();
        // The temporary stream is destroyed at the end of this statement, so the data is flushed
        // and the file closed before Boot uses it.
        std::ofstream(flashPath, std::ios::binary).write(reinterpret_cast<const char*>(flash.data()), flash.size());
        vpc::BoardProfile b = vpc::DemoBoard();
        b.flashFile = flashPath;
        b.faults = faults;
        Boot(b);
        std::filesystem::remove(flashPath);
        WriteDiskFile("NEW.ROM", file);
        std::strcpy(romFileName, "NEW.ROM");
        optQuiet = 1;
        optVerbose = verbose;
        // Keeps the value the test chose and puts it back after discovery, so the comparison sees
        // it whatever the discovery run leaves in the global.
        uint16_t eng = engineeringBuild;
        ProgramEnd discovered = Run([] { FlashServiceDiscover(); });
        EXPECT_EQ(discovered.kind, "returned");
        EXPECT_EQ(RomFileOpen(), 1);
        // Removed after the first open has succeeded. The comparison opens the file a second time
        // by name, and that is the open which then fails.
        if (removeFile) std::filesystem::remove(disk() / "NEW.ROM");
        engineeringBuild = eng;
        // Run reports whether CompareRomInfo came back ("returned") or ended the program ("exit"),
        // so error paths can be tested like normal ones.
        return Run([] { CompareRomInfo(); });
    }

    // The flash's boot block (the demo board's top 64 KiB, no header) made to
    // sum to zero, as a sound boot block does: its last dword takes up the rest.
    void SealBootBlock() {
        uint32_t sum = 0;
        // The bound at + 4 < kFlashSize leaves out the last dword, which receives the balance.
        // Sums wrap at 32 bits: if the rest adds up to 10h, the last dword becomes FFFFFFF0h.
        for (uint32_t at = kBootBlock; at + 4 < kFlashSize; at += 4) {
            uint32_t v;
            std::memcpy(&v, &flash[at], 4);
            sum += v;
        }
        const uint32_t last = 0u - sum;
        std::memcpy(&flash[kFlashSize - 4], &last, 4);
    }

    std::vector<uint8_t> flash, file;
    // Set to false to leave the noise in the boot block as it is, which stands for a boot block
    // that fails its sum.
    bool sealBootBlock = true;
    uint16_t verbose = 0;
    uint16_t savedEngineering_ = 0;
};

// Shortens the tests' view of the flash side; the file side is read straight from the fileBlock
// tables.
uint16_t RomEntryVersion(int i) { return RomBlockVersion(uint16_t(i)); }

TEST_F(RomInfo, RecordsOfBothSidesFillTheTables) {
    Place(flash, 0x20100, BlockInfo(3, 0, {{0x0100, 0x80000, 0x10000}, {0x0200, 0x90000, 0x10000}, {0x0300, 0, 0}}));
    // Claims two entries but carries three. The third has version 0006h, which would ask for reset
    // and power-off if the count were ignored.
    Place(file, kTail + 0x100,
          BlockInfo(2, 0, {{0x0001, 0x80000, 0x8000}, {0x0000, 0xA0000, 0x20000}, {0x0006, 0xF0000, 0x10000}}));
    ProgramEnd end = Compare();
    EXPECT_EQ(end.kind, "returned");
    EXPECT_EQ(fileInfoCount, 2);
    // Three flash entries and two file entries give 2, the smaller count, as the number of entries
    // in use.
    EXPECT_EQ(blockInfoCount, 2);
    EXPECT_EQ(fileBlockVersion[0], 0x0001);
    EXPECT_EQ(fileBlockStart[1], 0xA0000u);
    EXPECT_EQ(fileBlockSize[1], 0x20000u);
    EXPECT_EQ(RomEntryVersion(1), 0x0200);
    // The entry at index 2 (0006h) is not in use: no reset, no power-off.
    EXPECT_EQ(resetAfterUpdate, 0);
    EXPECT_EQ(powerOffAfterUpdate, 0);
    // Both file handles must be closed and cleared when the comparison returns.
    EXPECT_EQ(romFile, nullptr);
    EXPECT_EQ(romInfoFile, nullptr);
}

TEST_F(RomInfo, EntryInUseAsksForResetAndPowerOff) {
    Place(flash, 0x20100, BlockInfo(3, 0, {}));
    // The same 0006h at index 2, but now both sides count three entries and it is in use. Bit 1
    // asks for the reset and bit 2 for the power-off.
    Place(file, kTail + 0x100, BlockInfo(3, 0, {{0, 0, 0}, {0, 0, 0}, {0x0006, 0xF0000, 0x10000}}));
    Compare();
    EXPECT_EQ(resetAfterUpdate, 1);
    EXPECT_EQ(powerOffAfterUpdate, 1);
}

TEST_F(RomInfo, NoFlashRecordMeansNoEntriesInUse) {
    Place(file, kTail + 0x100, BlockInfo(3, 0, {{0x0006, 0, 0}}));
    Compare();
    EXPECT_EQ(fileInfoCount, 3);
    // The file claims three entries, but with no flash record there is nothing to pair them with,
    // so the 0006h in entry 0 has no effect.
    EXPECT_EQ(blockInfoCount, 0);
    EXPECT_EQ(resetAfterUpdate, 0);
}

TEST_F(RomInfo, CountsAboveTenAreLimitedToTheTables) {
    Place(flash, 0x20100, BlockInfo(200, 0, {}));
    std::vector<Entry> ten(10, Entry{0x0100, 1, 2});
    Place(file, kTail + 0x100, BlockInfo(255, 0, ten));
    Compare();
    // The file's count is kept as read, 255, while the number of entries in use stops at the ten
    // the tables can hold. Code that loops over the tables has to use the second one.
    EXPECT_EQ(fileInfoCount, 255);
    EXPECT_EQ(blockInfoCount, 10);
    EXPECT_EQ(fileBlockVersion[9], 0x0100);
}

TEST_F(RomInfo, LaterRecordsWinOnBothSides) {
    Place(flash, 0x10100, BlockInfo(1, 0, {{0x0111, 0, 0}}));
    // Records in two different blocks and two within one block, so the last one must win both
    // across blocks and inside a block. The file has its own pair.
    Place(flash, 0x30100, BlockInfo(1, 0, {{0x0333, 0, 0}}));
    Place(flash, 0x30300, BlockInfo(1, 0, {{0x0444, 0, 0}}));
    Place(file, kTail + 0x100, BlockInfo(1, 0, {{0x0001, 0, 0}}));
    Place(file, kTail + 0x900, BlockInfo(1, 0, {{0x0002, 0, 0}}));
    Compare();
    EXPECT_EQ(RomEntryVersion(0), 0x0444);
    EXPECT_EQ(fileBlockVersion[0], 0x0002);
}

// A marker across two flash blocks is in neither; a record whose fields run
// past the end of its block is passed over.
TEST_F(RomInfo, FlashRecordsMustLieInOneBlock) {
    // Four marker bytes lie in one block and four in the next. The record after it has its whole
    // marker in one block, but just 50 of its 110 bytes fit before 30000h.
    Place(flash, 0x10000 - 4, BlockInfo(1, 0, {{0x0777, 0, 0}}));
    Place(flash, 0x30000 - 50, BlockInfo(1, 0, {{0x0888, 0, 0}}));
    Place(file, kTail + 0x100, BlockInfo(1, 0, {}));
    Compare();
    EXPECT_EQ(RomEntryVersion(0), 0);
    EXPECT_EQ(blockInfoCount, 0);
}

TEST_F(RomInfo, FileIsSearchedInItsLast65535Bytes) {
    // The file is 65536 bytes long, so its last 65535 bytes begin at offset 1. A record at offset
    // 0 loses its '$' and is not found, while the same record at offset 1 is.
    file = Noise(0x10000, 3);
    Place(file, 0, BlockInfo(1, 0, {{0x0001, 0, 0}}));
    Place(flash, 0x20100, BlockInfo(1, 0, {}));
    Compare();
    EXPECT_EQ(fileInfoCount, 0);

    file = Noise(0x10000, 3);
    Place(file, 1, BlockInfo(1, 0, {{0x0001, 0, 0}}));
    Compare();
    EXPECT_EQ(fileInfoCount, 1);
    EXPECT_EQ(fileBlockVersion[0], 0x0001);
}

TEST_F(RomInfo, FileRecordCutByTheEndYieldsNothing) {
    Place(flash, 0x20100, BlockInfo(1, 0, {}));
    auto rec = BlockInfo(1, 0, {{0x0006, 0, 0}});
    // The marker and the first entry are there, but 50 of the 110 bytes are missing. The record
    // must be dropped as a whole, so its 0006h asks for no reset.
    Place(file, kFlashSize - 60, std::vector<uint8_t>(rec.begin(), rec.begin() + 60));
    Compare();
    EXPECT_EQ(fileInfoCount, 0);
    EXPECT_EQ(resetAfterUpdate, 0);
}

// After a mismatch the search goes on behind the mismatching byte.
struct MarkerCase {
    const char* name;
    const char* prefix;
    bool found;
};

class MarkerRestart : public RomInfo, public ::testing::WithParamInterface<MarkerCase> {};

// A byte that breaks a match is used up and is not tried as a new start. After "$BK" the record's
// own '$' breaks the match and is lost; after "$BX" the X does, and the record is found. With "$$"
// the second '$' is used up and the record's '$' starts afresh.
TEST_P(MarkerRestart, BothSides) {
    std::string prefix = GetParam().prefix;
    std::vector<uint8_t> rec(prefix.begin(), prefix.end());
    auto bk = BlockInfo(1, 0, {{0x0042, 0, 0}});
    rec.insert(rec.end(), bk.begin(), bk.end());
    Place(flash, 0x20100, rec);
    Place(file, kTail + 0x100, rec);
    Compare();
    EXPECT_EQ(RomEntryVersion(0), GetParam().found ? 0x0042 : 0);
    EXPECT_EQ(fileInfoCount, GetParam().found ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, MarkerRestart,
                         ::testing::Values(MarkerCase{"NoPrefix", "", true}, MarkerCase{"DollarHidesIt", "$", false},
                                           MarkerCase{"DollarBKHidesIt", "$BK", false},
                                           MarkerCase{"DollarBXLeavesIt", "$BX", true},
                                           MarkerCase{"TwoDollarsLeaveIt", "$$", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same rule wherever the record lies: odd offsets, on and around the
// 1 KiB steps in which flash blocks and the file's tail are searched, and near
// the block's end; behind false starts that leave it found or hide it.
struct OffsetCase {
    const char* name;
    const char* prefix;
    bool found;
};

class MarkerAtOddOffsets : public RomInfo,
                           public ::testing::WithParamInterface<std::tuple<OffsetCase, uint32_t>> {};

TEST_P(MarkerAtOddOffsets, BothSides) {
    // "$BOOTSI$" hides the record through its last character: that '$' starts a match, which the
    // record's own '$' then breaks. "$BO" fails at the O, so the record behind it is still found.
    const OffsetCase& c = std::get<0>(GetParam());
    const uint32_t at = std::get<1>(GetParam());
    std::string prefix = c.prefix;
    std::vector<uint8_t> rec(prefix.begin(), prefix.end());
    auto bk = BlockInfo(1, 0, {{0x0042, 0, 0}});
    rec.insert(rec.end(), bk.begin(), bk.end());
    Place(flash, 0x20000 + at, rec);
    Place(file, kTail + at, rec);
    Compare();
    EXPECT_EQ(RomEntryVersion(0), c.found ? 0x0042 : 0);
    EXPECT_EQ(fileInfoCount, c.found ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MarkerAtOddOffsets,
    ::testing::Combine(::testing::Values(OffsetCase{"AfterDollarBX", "$BX", true},
                                         OffsetCase{"AfterDollarBO", "$BO", true},
                                         OffsetCase{"HiddenByDollarBK", "$BK", false},
                                         OffsetCase{"HiddenByDollarBOOTSIDollar", "$BOOTSI$", false}),
                       ::testing::Values(1u, 0x3F9u, 0x3FDu, 0x3FFu, 0x401u, 0x7FFu, 0xF001u, 0xFF8Bu)),
    [](const auto& info) {
        char at[16];
        std::snprintf(at, sizeof at, "%X", static_cast<unsigned>(std::get<1>(info.param)));
        return std::string(std::get<0>(info.param).name) + "_At" + at + "h";
    });

struct PolicyCase {
    const char* name;
    // The file must not have a lower value here than the flash, or the BIOS counts as too old; a
    // higher one also asks for the boot block.
    int romComv, fileComv;  // -1: no BootInfoRecord on that side
    uint8_t romBoot, fileBoot;
    uint8_t romRequired, fileRequired;
    uint16_t engineering;
    // Expected values of updateAllowed and optBootBlock after the comparison.
    uint16_t allowed, bootBlock;
    bool utilityTooOld, biosTooOld;
    // The default lets the rows for a sound boot block leave this field out.
    bool flashBootDamaged = false;
};

class Policy : public RomInfo, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(Policy, Table) {
    const PolicyCase& c = GetParam();
    Place(flash, 0x20100, BlockInfo(1, c.romRequired, {}));
    Place(file, kTail + 0x100, BlockInfo(1, c.fileRequired, {}));
    // The record is placed inside the boot block, at 70200h, before Compare seals it, so its bytes
    // are part of the balanced sum.
    if (c.romComv >= 0) Place(flash, 0x70200, BootInfo(c.romBoot, uint8_t(c.romComv), 1, 0, "BOARD"));
    if (c.fileComv >= 0) Place(file, kTail + 0x200, BootInfo(c.fileBoot, uint8_t(c.fileComv), 1, 0, "BOARD"));
    engineeringBuild = c.engineering;
    sealBootBlock = !c.flashBootDamaged;
    ProgramEnd end = Compare();
    EXPECT_EQ(end.kind, "returned");
    EXPECT_EQ(updateAllowed, c.allowed);
    EXPECT_EQ(optBootBlock, c.bootBlock);
    // Put together in the order of printing: utility, BIOS, boot block, then the line for an
    // allowed update. The comparison is for equality, so a message too many fails as well.
    std::string expected;
    if (c.utilityTooOld)
        expected += "\n The utility is too old ,maybe it isn't compatible with this MB .\n"
                    "\n Please get the newest utility on " + std::string(supportWebAddress) + "\n";
    if (c.biosTooOld)
        expected += "\n The BIOS is too old ,maybe it isn't compatible with this MB .\n"
                    "\n Please get the newest BIOS on " + std::string(supportWebAddress) + "\n";
    if (c.flashBootDamaged && c.allowed)
        expected += "\n The boot block in the flash is damaged: it will be programmed again.\n";
    if (c.flashBootDamaged && !c.allowed)
        expected += "\nERROR: The boot block in the flash is damaged and this update may not program it.\n\n\n";
    if (c.allowed) expected += "\n Advance Check.........\n";
    EXPECT_EQ(Console(), expected);
}

// An update is refused when the file's COMV is lower or when either side requires a utility
// version above 0; an engineering build allows it without a message. The boot block is asked for
// when the COMV rises, when the boot versions differ or when the flash's own boot block is
// damaged.
INSTANTIATE_TEST_SUITE_P(
    Table, Policy,
    ::testing::Values(
        PolicyCase{"NewerComv", 3, 4, 1, 1, 0, 0, 0, 1, 1, false, false},
        PolicyCase{"SameEverything", 2, 2, 1, 1, 0, 0, 0, 1, 0, false, false},
        PolicyCase{"OtherBootBlockVersion", 2, 2, 1, 2, 0, 0, 0, 1, 1, false, false},
        PolicyCase{"OlderComv", 5, 4, 1, 1, 0, 0, 0, 0, 0, false, true},
        PolicyCase{"OlderComvEngineering", 5, 4, 1, 1, 0, 0, 1, 1, 0, false, false},
        PolicyCase{"FileWithoutBootInfo", 1, -1, 1, 0, 0, 0, 0, 0, 0, false, true},
        PolicyCase{"FileNeedsNewerUtility", 2, 2, 1, 1, 0, 1, 0, 0, 0, true, false},
        PolicyCase{"FlashNeedsNewerUtility", 2, 2, 1, 1, 3, 0, 0, 0, 0, true, false},
        PolicyCase{"BothTooOld", 5, 4, 1, 1, 0, 1, 0, 0, 0, true, true},
        // A boot block in the flash that fails its sum is programmed again,
        // whatever the versions say; a refused update says why it is not.
        PolicyCase{"DamagedFlashBootBlock", 2, 2, 1, 1, 0, 0, 0, 1, 1, false, false, true},
        PolicyCase{"DamagedFlashBootBlockRefused", 5, 4, 1, 1, 0, 0, 0, 0, 0, false, true, true},
        PolicyCase{"BothTooOldEngineering", 5, 4, 1, 2, 0, 1, 1, 1, 1, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RomInfo, VerboseDumpText) {
    Place(flash, 0x20100, BlockInfo(2, 0, {{0x0102, 0x80000, 0x10000}, {0x0001, 0xF0000, 0x10000}}));
    // The 26 letters are longer than the dump shows. The flash side stops after 19 letters, at S,
    // and the file side after 20, at T, so the two limits differ.
    Place(flash, 0x70200, BootInfo(1, 2, 3, 4, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    Place(file, kTail + 0x100, BlockInfo(2, 0, {{0x0A0B, 0x90000, 0x8000}, {0x0001, 0xF0000, 0x10000}}));
    Place(file, kTail + 0x200, BootInfo(2, 2, 5, 6, "ABCDEFGHIJKLMNOPQRSTUVWXYZ"));
    verbose = 1;
    engineeringBuild = 1;
    Compare();
    const std::string expected =
        "\n ************** BIOS ROM INFO **************"
        "\n Product Name : A B C D E F G H I J K L M N O P Q R S"
        "\n The Bios Rom Bootblock version is   1"
        "\n The bios Rom COMV  version     is   2"
        "\n Major version                  is   3"
        "\n Minor version                  is   4"
        "\n************** FILE ROM INFO **************"
        "\n Product Name : A B C D E F G H I J K L M N O P Q R S T"
        "\n The File Rom Bootblock version is   2"
        "\n The File Rom COMV  version     is   2"
        "\n Major version                  is   5"
        "\n Minor version                  is   6"
        "\n *******Please any key to flash BIOS********"
        " \n COUNT : 0002"
        " \n DISKINFOBL_COUNT : 0002"
        " \n DISKINFOBL_COUNTSTR : 0000"
        "\n ROMBKINFOVERSION : 0002"
        "\n ROMBKINFOVERSIONSTR : 0000"
        "\n block  1 "
        "\n FILE version : 0a0b"
        "\n FILE BL_STADD: 00090000"
        "\n FILE BL_Size : 00008000"
        "\n ROM version : 0102"
        "\n ROM BL_STADD: 00080000"
        "\n ROM BL_Size : 00010000"
        "\n block  2 "
        "\n FILE version : 0001"
        "\n FILE BL_STADD: 000f0000"
        "\n FILE BL_Size : 00010000"
        "\n ROM version : 0001"
        "\n ROM BL_STADD: 000f0000"
        "\n ROM BL_Size : 00010000"
        "\n Advance Check.........\n";
    EXPECT_EQ(Console(), expected);
    // The COMV is 2 on both sides, so the request for the boot block comes from the boot versions
    // 1 and 2.
    EXPECT_EQ(optBootBlock, 1);
}

TEST_F(RomInfo, NamesCutByTheirRecordsEnd) {
    // A file name that runs into the end of the file keeps what is there.
    auto rec = BootInfo(1, 1, 1, 1, "XYZ");
    // Takes off the closing zero, which leaves 16 bytes. Placed at 7FFF0h, the record has its Z as
    // the last byte of the file, and the name must end there without a terminator.
    rec.pop_back();
    Place(file, kFlashSize - rec.size(), rec);
    Place(flash, 0x70200, BootInfo(1, 1, 1, 1, "FLASH"));
    verbose = 1;
    Compare();
    // The text right after the Z is part of the search, so a stray character read from behind the
    // end of the file would make it fail.
    EXPECT_NE(Console().find("\n Product Name : X Y Z\n The File Rom"), std::string::npos) << Console();
}

TEST_F(RomInfo, SecondOpenOfTheFileFails) {
    ProgramEnd end = Compare({}, /*removeFile=*/true);
    EXPECT_EQ(end.kind, "exit");
    EXPECT_EQ(end.exitCode, exitCodes[ERROR_OPEN_IN_FILE]);
    EXPECT_NE(Console().find("ERROR: Cannot open NEW.ROM"), std::string::npos) << Console();
    // A run that ends on this error must not leave the update allowed.
    EXPECT_EQ(updateAllowed, 0);
}

TEST_F(RomInfo, FlashReadFailureEndsTheRun) {
    vpc::FaultSpec f;
    f.kind = "read_fail";
    // A0000h is the third block of the flash, so two blocks are read well before the fault. The
    // message must name this block and not the first.
    f.address = 0xA0000;
    ProgramEnd end = Compare({f});
    EXPECT_EQ(end.kind, "exit");
    EXPECT_EQ(end.exitCode, exitCodes[ERROR_READ_FLASH]);
    EXPECT_NE(Console().find("\nERROR: Unable to read block: 0x000A0000\n"), std::string::npos) << Console();
}

TEST_F(RomInfo, BlockBufferThatCannotBeAllocatedEndsTheRun) {
    // A clean run counts the DOS allocations; its last eight are the block
    // buffers of the comparison (one per flash block), so the fault hits the first.
    Compare();
    size_t before = 0;
    // Counts the DOS memory requests (INT 21h, AH = 48h) of everything since Boot, including those
    // of the discovery run.
    for (const auto& e : Events("int"))
        if (e.value("vector") == 0x21 && ((e.value("eax") >> 8) & 0xFF) == 0x48) ++before;
    ASSERT_GT(before, 0u);
    // One buffer for each of the eight 64 KiB blocks. If the comparison allocated a different
    // number, the fault below would hit another request.
    size_t inCompare = 8;
    vpc::FaultSpec f;
    f.kind = "dos_alloc_fail";
    // That many requests succeed and the next one fails. With 11 requests in the clean run, 3 pass
    // and the fourth, the first block buffer, is refused.
    f.after = uint32_t(before - inCompare);
    ProgramEnd end = Compare({f});
    EXPECT_EQ(end.kind, "exit");
    EXPECT_EQ(end.exitCode, exitCodes[ERROR_MEM_ALLOC]);
    EXPECT_NE(Console().find("\nERROR: Out of memory\n"), std::string::npos) << Console();
}

}  // namespace
