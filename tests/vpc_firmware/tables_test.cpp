// The tables the firmware publishes, read back the way a utility finds them:
// scan the BIOS segment, follow the offsets, read the records in place.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "service_fixture.h"
#include "vpc/rom_builder.h"

namespace {

using fwtest::Service;

// First offset of `tag` in the BIOS segment at positions 0..FFFAh, -1 when absent.
long Find(vpc::Memory& m, const char* tag, long from = 0) {
    // The last probe reads 0xFFFA to 0xFFFD. Going upwards makes the result the lowest match, and
    // a start above 0 lets a caller look for a second one.
    for (long i = from; i <= 0xFFFA; i++) {
        char b[4];
        m.read(0xF0000 + uint32_t(i), b, 4);
        if (std::memcmp(b, tag, 4) == 0) return i;
    }
    return -1;
}

// Follows the chain header, flash info, device record, block tables. The board gets values of its
// own for the segment, port and partial blocks, so a table with fixed contents would fail.
TEST(FirmwareTables, HeaderInfoRecordsAndBlockTablesDescribeTheBoard) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.partialBlocks = {0xF0000};
    b.partialTrim = 0x2000;
    b.partialCheck = 0xE000;
    b.infoSegment = 0x8800;
    b.port = 0x1B2;
    Service s(b);
    vpc::Memory& m = s.mem();

    long h = Find(m, "$ASF");
    ASSERT_EQ(h, 0xE000);
    uint32_t hdr = 0xF0000 + uint32_t(h);
    // The byte at +4 is the distance from the header to its ParamBlock.
    EXPECT_EQ(m.read8(hdr + 4) + hdr, s.fw().paramBlockAddress());
    EXPECT_EQ(m.read16(hdr + 12), 0x1B2);
    // The header stores a real-mode segment, so it is shifted by 4: 0x8800 becomes 0x88000. The
    // word offsets in the records below all count from this address.
    uint32_t info = uint32_t(m.read16(hdr + 10)) << 4;
    EXPECT_EQ(info, 0x88000u);

    uint32_t flashInfo = info + m.read16(hdr + 8);
    EXPECT_EQ(m.read32(flashInfo + 4), 0x2000u);
    EXPECT_EQ(m.read32(flashInfo + 8), 0xE000u);
    uint32_t device = info + m.read16(flashInfo);
    EXPECT_EQ(m.read16(device + 6), 512);

    uint32_t table = info + m.read16(device + 10);
    ASSERT_EQ(m.read16(table), b.blocks.size());
    EXPECT_EQ(m.read16(table + 2), b.bootBlockCount);
    // After two words, the block count and the boot block count, come entries of 8 bytes with
    // address and size. Entry 1 therefore has its address at +12 and its size at +16.
    for (size_t i = 0; i < b.blocks.size(); i++) {
        EXPECT_EQ(m.read32(table + 4 + 8 * uint32_t(i)), b.blocks[i].address) << i;
        EXPECT_EQ(m.read32(table + 8 + 8 * uint32_t(i)), b.blocks[i].size) << i;
    }
    uint32_t partial = info + m.read16(device + 12);
    EXPECT_EQ(m.read16(partial), 1);
    // The partial table has a single count word, so its first address starts at +2, not on a dword
    // boundary.
    EXPECT_EQ(m.read32(partial + 2), 0xF0000u);

    // The ParamBlock is writable memory.
    m.write32(s.pb, 0x12345678);
    EXPECT_EQ(m.read32(s.pb), 0x12345678u);
}

// The ROM id follows its tag as exactly 8 characters without a terminator, and the protect flag is
// the one byte after "$FPV". An empty id or a cleared fpvMarker leaves out the whole marker, tag
// included.
TEST(FirmwareTables, MarkersCarryRomIdAndWriteProtectFlag) {
    struct Case {
        std::string romId;
        bool fpv, protect;
    } cases[] = {{"KOVDEMO1", true, false}, {"ABCDEFGH", true, true}, {"", false, false}};
    for (const Case& c : cases) {
        vpc::BoardProfile b = vpc::DemoBoard();
        b.romId = c.romId;
        b.fpvMarker = c.fpv;
        b.writeProtect = c.protect;
        Service s(b);
        long tg = Find(s.mem(), "_TG_");
        if (c.romId.empty()) {
            EXPECT_EQ(tg, -1);
        } else {
            ASSERT_GE(tg, 0);
            char id[8];
            s.mem().read(0xF0000 + uint32_t(tg) + 4, id, 8);
            EXPECT_EQ(std::string(id, 8), c.romId);
        }
        long fpv = Find(s.mem(), "$FPV");
        EXPECT_EQ(fpv >= 0, c.fpv) << c.romId;
        if (fpv >= 0) EXPECT_EQ(s.mem().read8(0xF0000 + uint32_t(fpv) + 4), c.protect ? 1 : 0);
    }
}

TEST(FirmwareTables, SegmentShadowsTheTopOfTheFlashOutsideTheTables) {
    Service s;
    const auto& flash = s.chip().contents();
    std::vector<uint8_t> seg(0x10000);
    s.mem().read(0xF0000, seg.data(), 0x10000);
    // The firmware's own data runs from the header to 0x20 bytes past the marker address; inside
    // that range the segment may differ from the flash.
    uint32_t tablesStart = 0xE000, tablesEnd = s.fw().markerAddress() - 0xF0000 + 0x20;
    size_t differing = 0;
    for (uint32_t i = 0; i < 0x10000; i++) {
        if (i >= tablesStart && i < tablesEnd) continue;
        // The segment mirrors the last 64 KiB of the part, so offset i is compared with the byte
        // that far into that tail. Differences are counted so that a shifted image gives one
        // failure, not thousands.
        if (seg[i] != flash[flash.size() - 0x10000 + i]) differing++;
    }
    EXPECT_EQ(differing, 0u);
}

TEST(FirmwareTables, TagsInsideTheShadowedImageAreNotFound) {
    // A flash image that itself holds service signatures and tags in its top
    // 64 KiB: only the firmware's own tables may be found.
    vpc::BoardProfile b = vpc::DemoBoard();
    std::vector<uint8_t> img = vpc::BuildRomPreset("demo-old", b);
    uint32_t top = uint32_t(img.size()) - 0x10000;
    std::memcpy(&img[top + 0x100], "$ASAxxxx", 8);
    std::memcpy(&img[top + 0x200], "_TG_WRONGID!", 12);
    std::memcpy(&img[top + 0x300], "$FPV\x01", 5);
    std::memcpy(&img[top + 0x400], "_TG_TG_x", 8);  // two tags in one another
    std::memcpy(&img[top + 0x500], "$$AAFx", 6);    // a '$' before a tag
    std::memcpy(&img[top + 0xFFFC], "$FSC", 4);     // the segment's last bytes
    std::string path = std::string(KOVDOS_BINARY_DIR) + "/fw_tags_test.rom";
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(img.data(), 1, img.size(), f);
    std::fclose(f);
    b.flashFile = path;
    Service s(b);
    EXPECT_EQ(Find(s.mem(), "$ASA"), -1);
    long tg = Find(s.mem(), "_TG_");
    ASSERT_GE(tg, 0);
    char id[8];
    s.mem().read(0xF0000 + uint32_t(tg) + 4, id, 8);
    EXPECT_EQ(std::string(id, 8), "KOVDEMO1");
    long fpv = Find(s.mem(), "$FPV");
    ASSERT_GE(fpv, 0);
    EXPECT_EQ(s.mem().read8(0xF0000 + uint32_t(fpv) + 4), 0);
    EXPECT_EQ(Find(s.mem(), "$FPV", fpv + 1), -1);
    // Each tag loses its first byte and nothing else.
    for (uint32_t at : {0x100u, 0x200u, 0x300u, 0x400u, 0x403u, 0x501u, 0xFFFCu})
        EXPECT_EQ(s.mem().read8(0xF0000 + at), 0) << std::hex << at;
    for (uint32_t at : {0x101u, 0x401u, 0x402u, 0x404u, 0x406u, 0x500u, 0x502u, 0x505u, 0xFFFDu, 0xFFFFu})
        EXPECT_EQ(s.mem().read8(0xF0000 + at), img[top + at]) << std::hex << at;
    std::remove(path.c_str());
}

// With several signatures, only the header a correct utility settles on (the
// last present in the scan order, at its lowest offset) is answered.
TEST(FirmwareTables, OnlyTheHeaderAUtilityMustPickIsServed) {
    // The rows show the choice: $ASF wins over $ASA, $FSC and $AAP, and $AAF over $AAP, whatever
    // their offsets. Between two equal signatures the lower offset wins, 0xD000 over 0xE000. When
    // two headers claim 0xE000 the second is placed 0x30 higher, and here that one is served.
    struct Case {
        std::vector<vpc::SignatureSpec> sigs;
        uint32_t served;  // offset in the BIOS segment
    } cases[] = {
        {{{"$ASA", 0xE000}}, 0xE000},
        {{{"$ASF", 0xC000}, {"$ASA", 0xE000}}, 0xC000},
        {{{"$FSC", 0xD000}, {"$ASF", 0xE000}, {"$AAP", 0xC000}}, 0xE000},
        {{{"$ASF", 0xE000}, {"$ASF", 0xD000}}, 0xD000},
        {{{"$AAP", 0xE000}, {"$AAF", 0xE000}}, 0xE030},  // same offset: the second moves up a block
    };
    for (const Case& c : cases) {
        vpc::BoardProfile b = vpc::DemoBoard();
        b.signatures = c.sigs;
        Service s(b);
        EXPECT_EQ(s.fw().headerAddress(), 0xF0000 + c.served);
        // Headers that are not served must still be found by a scan, or a utility that picks the
        // wrong one would go unnoticed.
        for (const vpc::SignatureSpec& sig : c.sigs) {
            long at = Find(s.mem(), sig.signature.c_str());
            ASSERT_GE(at, 0) << sig.signature;
        }
        s.cmd(vpc::kCmdOpen);
        EXPECT_TRUE(s.fw().isOpen());
        for (const vpc::SignatureSpec& sig : c.sigs) {
            uint32_t hdr = 0xF0000 + uint32_t(Find(s.mem(), sig.signature.c_str()));
            // Goes from each header to its own ParamBlock. The open writes status 0 only into the
            // served one; the others keep 0xFF.
            uint8_t status = s.mem().read8(hdr + s.mem().read8(hdr + 4) + vpc::kParamStatus);
            EXPECT_EQ(status, hdr == s.fw().headerAddress() ? 0 : 0xFF) << sig.signature;
        }
    }
}

// A header whose ParamBlock would pass the 0FFFFh mapped bytes of the
// segment is no service, whether the board placed it or a test planted it.
TEST(FirmwareTables, HeadersReachingPastTheMappingAreNotServed) {
    // One byte decides: with its ParamBlock 0x10 after the header, 0xFFDE puts the block at 0xFFEE
    // to 0xFFFE, which just fits.
    const struct {
        uint16_t offset;
        bool served;
    } placed[] = {{0xFFDE, true}, {0xFFDF, false}};
    for (const auto& c : placed) {
        SCOPED_TRACE(c.offset);
        vpc::BoardProfile b = vpc::DemoBoard();
        b.signatures = {{"$ASF", c.offset}};
        Service s(b);
        EXPECT_EQ(s.fw().headerAddress(), c.served ? 0xF0000u + c.offset : 0u);
    }

    // The ParamBlock takes 17 bytes and the last mapped offset is 0xFFFE. Placed at 0xFF00 + 0xEE
    // it ends exactly there; with 0xEF it is one byte too long. A header at 0xFFF2 has its port
    // word end at 0xFFFF, already outside.
    const struct {
        const char* name;
        uint16_t at;
        uint8_t paramOffset;
        uint32_t served, paramBlock;
    } planted[] = {
        {"inside", 0xC000, 0x40, 0xFC000, 0xFC040},
        {"ParamBlock ends at the last mapped byte", 0xFF00, 0xEE, 0xFFF00, 0xFFFEE},
        {"ParamBlock one byte further", 0xFF00, 0xEF, 0, 0},
        {"header past the end", 0xFFF2, 0x00, 0, 0},
    };
    for (const auto& c : planted) {
        SCOPED_TRACE(c.name);
        vpc::BoardProfile b = vpc::DemoBoard();
        // A valid lower-ranking header stays in place. When the planted $ASF does not fit, the
        // expected address is 0: the firmware does not fall back to this one.
        b.signatures = {{"$ASA", 0xE000}};
        Service s(b);
        s.mem().write(0xF0000 + c.at, "$ASF", 4);
        s.mem().write8(0xF0000 + c.at + 4, c.paramOffset);
        // The firmware chose its header while the machine was built, so it must choose again after
        // memory has changed.
        s.fw().settleOnHeader();
        EXPECT_EQ(s.fw().headerAddress(), c.served);
        // Asks the firmware for the address, as the pb kept in the fixture still belongs to the
        // first choice.
        if (c.served) EXPECT_EQ(s.fw().paramBlockAddress(), c.paramBlock);
    }
}

// A 2 MiB part in 4 KiB blocks needs 512 entries, a table of 4 + 512 * 8 = 4100 bytes. The last
// entry, number 511, must hold 511 * 0x1000 = 0x1FF000, which shows the table is not cut short.
TEST(FirmwareTables, LargePartsHaveTheirBlockTableAndSize) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.flashSizeKiB = 2048;
    b.blocks.clear();
    for (uint32_t a = 0; a < 0x200000; a += 0x1000) b.blocks.push_back({a, 0x1000});
    b.bootBlockCount = 4;
    Service s(b);
    EXPECT_EQ(s.base(), 0u);
    vpc::Memory& m = s.mem();
    uint32_t info = s.fw().infoTableAddress();
    uint32_t device = info + m.read16(info + m.read16(s.fw().headerAddress() + 8));
    EXPECT_EQ(m.read16(device + 6), 2048);
    uint32_t table = info + m.read16(device + 10);
    EXPECT_EQ(m.read16(table), 512);
    EXPECT_EQ(m.read32(table + 4 + 8 * 511), 0x1FF000u);
}

}  // namespace

namespace {

// Builds the Pc directly, since the Service helpers expect a ParamBlock to talk to.
TEST(FirmwareTables, WithoutSignaturesThereIsNoServiceAndCommandsTouchNothing) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.signatures.clear();
    vpc::Pc pc(b, "/tmp");
    for (const char* sig : {"$ASA", "$AAP", "$AAF", "$FSC", "$ASF"}) EXPECT_EQ(Find(pc.memory(), sig), -1) << sig;
    std::vector<uint8_t> low(0x1000), after(0x1000);
    // Without a header the service address is 0, so a stray status or result would land in low
    // memory; the first 4 KiB are compared before and after.
    pc.memory().read(0, low.data(), 0x1000);
    vpc::Regs r;
    pc.portOut(b.port, vpc::kCmdOpen, r);
    pc.portOut(b.port, vpc::kCmdRead, r);
    pc.memory().read(0, after.data(), 0x1000);
    EXPECT_EQ(after, low);
    EXPECT_FALSE(pc.firmware().isOpen());
    // Both commands are still logged, though neither is carried out.
    EXPECT_EQ(pc.log().ofKind("flash_cmd").size(), 2u);
}

}  // namespace
