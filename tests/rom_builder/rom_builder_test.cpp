// The ROM image builder, judged by small checkers written here from the
// image formats, independent of the builder's own code: the module chain
// walk with its sums, the boot-block sum, the ROM identifier search and the
// record marker search with its skipping rule.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>

#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads a little-endian dword and takes bytes past the end of the image as zero, so a sum whose
// last word hangs over the end stays defined. With two bytes left, 34 12 reads as 0x1234.
uint32_t U32(const Bytes& b, uint64_t at) {
    uint32_t v = 0;
    for (int k = 0; k < 4; k++)
        if (at + k < b.size()) v |= uint32_t(b[at + k]) << (8 * k);
    return v;
}
// Has no such guard: the caller must know that both bytes lie in the image.
uint16_t U16(const Bytes& b, uint64_t at) { return uint16_t(b[at] | b[at + 1] << 8); }

// Adds n bytes as dwords modulo 2^32, with n rounded up to whole words. A length that is no
// multiple of four therefore takes in up to three bytes that follow: n = 0x10019 sums 0x1001C
// bytes. Those bytes count towards the result, whatever they hold.
uint32_t SumWords(const Bytes& b, uint64_t at, uint64_t n) {
    uint32_t s = 0;
    for (uint64_t i = 0; i < (n + 3) / 4; i++) s += U32(b, at + 4 * i);
    return s;
}

// The main-BIOS check: header in a whole 64 KiB window, chain of modules,
// ordinary modules summed with their header, groups by body plus last header.
bool MainBiosGood(const Bytes& img) {
    uint64_t size = img.size();
    std::optional<uint64_t> hdr;
    // Each window is searched by itself, so a marker across two windows is not found. The last
    // start tried, 0xFFF7, puts the marker's end at 0xFFFE; one that ends on the window's very
    // last byte is missed. A tail shorter than 64 KiB is not searched.
    for (uint64_t w = 0; w < size / 0x10000 && !hdr; w++)
        for (uint64_t p = 0; p <= 0xFFF7; p++)
            if (std::memcmp(&img[w * 0x10000 + p], "ZULBIOSC", 8) == 0) {
                hdr = w * 0x10000 + p;
                break;
            }
    if (!hdr) return false;
    auto at = [&](uint16_t seg, uint16_t off) -> std::optional<uint64_t> {
        // Far pointers count from an image whose end lies at 1 MiB, and they point 8 bytes into a
        // module's header. In a 512 KiB image F000:0008 gives 0x80000 - 0x100000 + 0xF0000 + 8 - 8
        // = 0x70000. The arithmetic is signed because a low segment can land before the image.
        int64_t h = int64_t(size) - 0x100000 + int64_t(seg) * 16 + off - 8;
        // The whole 20-byte header must fit, since the field reads that follow do not check bounds
        // themselves.
        if (h < 0 || uint64_t(h) + 20 > size) return std::nullopt;
        return uint64_t(h);
    };
    std::optional<uint64_t> h = at(U16(img, *hdr + 20), U16(img, *hdr + 18));
    // The step limit turns a chain that links back to an earlier module into a failure rather than
    // an endless walk.
    for (int steps = 0; steps < 10000; steps++) {
        if (!h) return false;
        uint32_t sz = U32(img, *h);
        uint16_t off = U16(img, *h + 8), seg = U16(img, *h + 10);
        uint8_t flags = img[*h + 15];
        // Bit 0x20 means that the group goes on in the next module; its last member has the bit
        // clear. The bit is tested before 0x40, so a module with both is taken as a group.
        if (flags & 0x20) {
            uint64_t m = *h;
            uint32_t total = SumWords(img, m + 20, sz), done = sz;
            while (img[m + 15] & 0x20) {
                auto next = at(U16(img, m + 10), U16(img, m + 8));
                if (!next) return false;
                m = *next;
                uint32_t len = U32(img, m);
                // The last member's length field covers the bodies of the whole group, so the
                // earlier ones come off. For bodies of 0x40, 0x41 and 0x43 bytes it holds 0xC4,
                // and 0xC4 - 0x81 leaves 0x43 to sum here.
                if (!(img[m + 15] & 0x20)) len -= done;
                total += SumWords(img, m + 20, len);
                done += len;
            }
            // Only now is m the last member. The headers before it stay out of the sum, so a
            // change in one of them does not show here unless it alters a length or a link.
            total += SumWords(img, m, 20);
            if (total != 0) return false;
            // The walk goes on from the last member's link; the one read from the first member
            // leads back into the group.
            off = U16(img, m + 8);
            seg = U16(img, m + 10);
        } else if (!(flags & 0x40)) {
            // A module with 0x40 set skips both the size check and the sum; only its link is used.
            if (*h + 20 + sz > size || SumWords(img, *h, 20 + uint64_t(sz)) != 0) return false;
        }
        // Either half being FFFFh ends the chain. The test comes after the sums so that the last
        // module is checked too.
        if (seg == 0xFFFF || off == 0xFFFF) return true;
        h = at(seg, off);
    }
    return false;
}

struct Region {
    uint32_t offset = 0, size = 0;
};

// Turns the last bootBlockCount blocks into an image range. This needs blocks in ascending order
// without gaps, and a count from 1 to the number of blocks. For 256 KiB in 32 KiB blocks with two
// boot blocks, base is 0xC0000, the first boot block 0xF0000, and the region 0x10000 bytes at
// offset 0x30000.
Region BootRegion(const vpc::RomSettings& s) {
    std::vector<vpc::BlockSpec> blocks = s.blocks.empty() ? vpc::DefaultBlocks(s.flashSize) : s.blocks;
    uint32_t base = s.flashSize <= 0x100000 ? 0x100000 - s.flashSize : 0;
    Region r;
    r.offset = blocks[blocks.size() - s.bootBlockCount].address - base;
    for (size_t i = blocks.size() - s.bootBlockCount; i < blocks.size(); i++) r.size += blocks[i].size;
    return r;
}

bool BootSumZero(const Bytes& img, Region r) {
    uint32_t from = 0;
    // With a header the sum starts at the length it gives, which leaves the header itself out;
    // without one it starts at the region's first byte.
    if (std::memcmp(&img[r.offset], "ZULEBBLK", 8) == 0) from = U32(img, r.offset + 12);
    // A length beyond the region would wrap the unsigned subtraction in the loop limit.
    if (from > r.size) return false;
    uint32_t s = 0;
    // Words count from the start offset, not from a dword boundary, and a remainder is dropped:
    // from 0x23 in a region of 0x10000 bytes, the last byte is not summed.
    for (uint32_t i = 0; i < (r.size - from) / 4; i++) s += U32(img, r.offset + from + 4 * i);
    return s == 0;
}

// Only the first five characters decide, so KOVDEMO1 matches on KOVDE, and id must have at least
// five. The last start tried is nine bytes before the region's end.
bool RomIdInRegion(const Bytes& img, Region r, const std::string& id) {
    for (uint32_t j = 0; j + 8 < r.size; j++)
        if (std::memcmp(&img[r.offset + j], id.data(), 5) == 0) return true;
    return false;
}

// Marker search: after a mismatch at marker byte j the next start is the
// byte after the mismatching one; a match goes on after the marker.
std::vector<uint64_t> FindMarker(const Bytes& img, uint64_t from, uint64_t end, const char* marker) {
    std::vector<uint64_t> hits;
    uint64_t i = from;
    while (i + 8 <= end) {
        int j = 0;
        while (j < 8 && img[i + j] == uint8_t(marker[j])) j++;
        if (j == 8) {
            hits.push_back(i);
            i += 8;
        } else {
            // This can step over a real marker: in "$$BKINFO$" the mismatch at the second byte
            // moves the start to the third, and the marker that began at the second is lost. A
            // plain substring search would find it and so judge the image differently.
            i += j + 1;
        }
    }
    return hits;
}

// Records as the program finds them: in the file's last 65,535 bytes, and in
// the flash block by block.
struct Found {
    std::vector<uint64_t> file, flash;
};
// Both lists hold image offsets, so they compare directly. The file search leaves out the first
// byte of the last 64 KiB and needs an image of at least 65,535 bytes; the flash search misses a
// marker that crosses a block boundary.
Found Records(const Bytes& img, const vpc::RomSettings& s, const char* marker) {
    Found f;
    f.file = FindMarker(img, img.size() - 65535, img.size(), marker);
    std::vector<vpc::BlockSpec> blocks = s.blocks.empty() ? vpc::DefaultBlocks(s.flashSize) : s.blocks;
    uint32_t base = s.flashSize <= 0x100000 ? 0x100000 - s.flashSize : 0;
    for (const vpc::BlockSpec& b : blocks)
        for (uint64_t h : FindMarker(img, b.address - base, b.address - base + b.size, marker)) f.flash.push_back(h);
    return f;
}

// The demo board with its flash cut into equal blocks that end at 1 MiB, or start at 0 for a
// larger flash. blockSize must divide the flash size, or the last block runs past the end.
vpc::BoardProfile Board(uint32_t kib, uint32_t blockSize, uint16_t boot) {
    vpc::BoardProfile b = vpc::DemoBoard();
    b.flashSizeKiB = kib;
    b.blocks.clear();
    uint32_t size = kib * 1024, base = size <= 0x100000 ? 0x100000 - size : 0;
    for (uint32_t o = 0; o < size; o += blockSize) b.blocks.push_back({base + o, blockSize});
    b.bootBlockCount = boot;
    return b;
}

TEST(RomBuilder, PresetsPassTheUtilitysChecksOnSeveralBoards) {
    struct Case {
        const char* name;
        vpc::BoardProfile board;
    } cases[] = {
        {"demo", vpc::DemoBoard()},
        {"1 MiB, 64 KiB blocks", Board(1024, 0x10000, 1)},
        {"2 MiB, 4 KiB blocks, 4 boot blocks", Board(2048, 0x1000, 4)},
        {"256 KiB, 32 KiB blocks, 2 boot blocks", Board(256, 0x8000, 2)},
        {"128 KiB", Board(128, 0x10000, 1)},
    };
    for (const Case& c : cases) {
        for (const char* preset : {"demo-old", "demo-new"}) {
            SCOPED_TRACE(std::string(c.name) + " " + preset);
            vpc::RomSettings s = vpc::RomPreset(preset, c.board);
            Bytes img = vpc::BuildRom(s);
            ASSERT_EQ(img.size(), c.board.flashSizeKiB * 1024u);
            Region r = BootRegion(s);
            EXPECT_TRUE(BootSumZero(img, r));
            EXPECT_TRUE(RomIdInRegion(img, r, c.board.romId));
            EXPECT_TRUE(MainBiosGood(img));
            for (const char* marker : {"$BKINFO$", "$BOOTSI$"}) {
                Found f = Records(img, s, marker);
                EXPECT_EQ(f.file.size(), 1u) << marker;
                // Equality also rules out a second copy below the file's last 64 KiB, which the
                // file search alone would not see.
                EXPECT_EQ(f.flash, f.file) << marker;
            }
        }
    }
}

TEST(RomBuilder, NewPresetIsAnAcceptedUpdateOfTheOld) {
    vpc::BoardProfile b = vpc::DemoBoard();
    vpc::RomSettings so = vpc::RomPreset("demo-old", b), sn = vpc::RomPreset("demo-new", b);
    Bytes o = vpc::BuildRom(so), n = vpc::BuildRom(sn);
    uint64_t bo = Records(o, so, "$BOOTSI$").file.at(0), bn = Records(n, sn, "$BOOTSI$").file.at(0);
    EXPECT_LT(o[bo + 9], n[bn + 9]);   // boot-block version raised
    EXPECT_EQ(o[bo + 10], n[bn + 10]); // COMV equal
    uint64_t ko = Records(o, so, "$BKINFO$").file.at(0), kn = Records(n, sn, "$BKINFO$").file.at(0);
    EXPECT_EQ(n[kn + 9], 0);           // no utility version required
    EXPECT_EQ(o[ko + 9], 0);
    ASSERT_GE(n[kn + 8], 1);
    EXPECT_LT(o[ko + 11], n[kn + 11]); // entry 0 version high byte raised
    // A block equal in both images would give an update nothing to program there, so each one has
    // to differ.
    for (const vpc::BlockSpec& blk : b.blocks) {
        uint32_t off = blk.address - 0x80000;
        EXPECT_NE(Bytes(o.begin() + off, o.begin() + off + blk.size), Bytes(n.begin() + off, n.begin() + off + blk.size))
            << std::hex << blk.address;
    }
    EXPECT_EQ(vpc::BuildRom(so), o);  // deterministic
}

TEST(RomBuilder, DeliberatelyWrongSumsAreCaught) {
    using K = vpc::ModuleKind;
    struct Case {
        const char* name;
        std::vector<vpc::RomModule> modules;
        bool good;
    } cases[] = {
        {"all right",
         {{K::Ordinary, {0x100}}, {K::Excluded, {0x33}}, {K::Group, {0x40, 0x41, 0x43}}, {K::Ordinary, {0x10005}}},
         true},
        {"ordinary wrong", {{K::Ordinary, {0x100}}, {K::Ordinary, {0x101}, true}}, false},
        {"excluded wrong is ignored", {{K::Excluded, {0x101}, true}, {K::Ordinary, {0x100}}}, true},
        {"group wrong", {{K::Ordinary, {0x100}}, {K::Group, {0x80, 0x81}, true}}, false},
        {"two groups in a row", {{K::Group, {0x10, 0x11}}, {K::Group, {0x12, 0x13, 0x14}}}, true},
        {"group after excluded", {{K::Excluded, {0x7}}, {K::Group, {0x9, 0x3}}}, true},
        {"wrong module spanning windows", {{K::Ordinary, {0x1FFFF}, true}}, false},
    };
    for (const Case& c : cases) {
        // The two sizes give the chain's far pointers a different base: 0x80000 is taken off for
        // 512 KiB and nothing for 1 MiB.
        for (uint32_t kib : {512u, 1024u}) {
            vpc::RomSettings s;
            s.flashSize = kib * 1024;
            s.modules = c.modules;
            s.romId = "KOVDEMO1";
            s.mainOffset = 0x10000 + 0x1234;  // second window, unaligned
            EXPECT_EQ(MainBiosGood(vpc::BuildRom(s)), c.good) << c.name << " " << kib;
        }
    }
}

TEST(RomBuilder, BootBlockHeaderVariantsSumToZero) {
    struct Case {
        bool header;
        uint32_t length;
        bool wrong;
    } cases[] = {{true, 0x20, false}, {true, 0x23, false}, {false, 0, false}, {true, 0x20, true}, {false, 0, true}};
    for (const Case& c : cases) {
        vpc::RomSettings s;
        s.bootHeader = c.header;
        s.bootHeaderLength = c.length;
        s.bootSumWrong = c.wrong;
        s.romId = "KOVDEMO1";
        Bytes img = vpc::BuildRom(s);
        Region r = BootRegion(s);
        // Checked apart from the sum, because a builder that left the header out could still sum
        // to zero from the region's first byte.
        EXPECT_EQ(std::memcmp(&img[r.offset], "ZULEBBLK", 8) == 0, c.header);
        EXPECT_EQ(BootSumZero(img, r), !c.wrong) << c.header << " " << c.length;
        EXPECT_TRUE(RomIdInRegion(img, r, "KOVDEMO1"));
    }
}

TEST(RomBuilder, RecordsCarryTheChosenFields) {
    vpc::RomSettings s;
    s.requiredUtilityVersion = 3;
    s.blockInfoCount = 12;  // a count byte above 10, on purpose
    for (int i = 0; i < 10; i++) s.entries.push_back({uint16_t(0x0100 * i + i), 0x80000u + 0x10000u * i, 0x10000});
    s.bootBlockVersion = 7;
    s.comvVersion = 4;
    s.majorVersion = 2;
    s.minorVersion = 9;
    s.productName = "A PRODUCT NAME OF 25 CHARS";
    Bytes img = vpc::BuildRom(s);
    uint64_t k = Records(img, s, "$BKINFO$").file.at(0);
    // The count byte goes in as set, although only ten entries exist.
    EXPECT_EQ(img[k + 8], 12);
    EXPECT_EQ(img[k + 9], 3);
    // Entries are 10 bytes each from offset 10, so entry 9 starts 90 bytes on: its version is
    // 0x0900 + 9, and its address follows two bytes later.
    EXPECT_EQ(U16(img, k + 10 + 90), 0x0909);
    EXPECT_EQ(U32(img, k + 10 + 92), 0x80000u + 0x90000u);
    uint64_t b = Records(img, s, "$BOOTSI$").file.at(0);
    EXPECT_EQ(Bytes(img.begin() + b + 9, img.begin() + b + 13), (Bytes{7, 4, 2, 9}));
    // The name field holds 20 characters; the rest of the longer name is cut off.
    EXPECT_EQ(std::string(img.begin() + b + 13, img.begin() + b + 33), "A PRODUCT NAME OF 25");
}

TEST(RomBuilder, RefusesImpossibleLayouts) {
    vpc::RomSettings overlap;
    // Ten entries of 10 bytes after a 10-byte head make a record of 110 bytes, so this one reaches
    // 0x7FF6D, past the start of the other at 0x7FF40.
    overlap.blockInfoOffset = 0x7FF00;
    overlap.bootInfoOffset = 0x7FF40;
    EXPECT_THROW(vpc::BuildRom(overlap), std::invalid_argument);
    vpc::RomSettings tooMany;
    tooMany.entries.resize(11);
    EXPECT_THROW(vpc::BuildRom(tooMany), std::invalid_argument);
    vpc::RomSettings tooBig;
    tooBig.modules = {{vpc::ModuleKind::Ordinary, {0x80000}}};
    EXPECT_THROW(vpc::BuildRom(tooBig), std::invalid_argument);
    vpc::RomSettings loneGroup;
    // A group needs a member that goes on and one that ends it, so a single body cannot form one.
    loneGroup.modules = {{vpc::ModuleKind::Group, {0x10}}};
    EXPECT_THROW(vpc::BuildRom(loneGroup), std::invalid_argument);
    EXPECT_THROW(vpc::RomPreset("demo-newest", vpc::DemoBoard()), std::invalid_argument);
}

}  // namespace
