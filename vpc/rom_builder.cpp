/*
 * Builds a flash image by filling it with seeded pseudo-random bytes and then placing structures
 * over the fill. BuildRom places the main BIOS chain, the boot-block region and the two records in
 * that order, and each piece claims its bytes first, so an overlap or a piece that leaves the
 * image throws. The boot-block sum is computed after all of that, since the records may lie inside
 * the region it covers. RomPreset only derives settings from a board profile, which BuildRom then
 * turns into bytes.
 */
#include "vpc/rom_builder.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

namespace vpc {

namespace {

constexpr uint32_t kMainHeaderSize = 32;
constexpr uint32_t kModuleHeaderSize = 20;
constexpr uint8_t kFlagContinued = 0x20;
constexpr uint8_t kFlagExcluded = 0x40;
// 10 bytes of marker, count and utility version, then room for ten entries of 10 bytes: 10 + 10 *
// 10 = 110. The limit on entries in BuildRom follows from this.
constexpr uint32_t kBlockInfoSize = 110;
// 13 bytes of marker and versions followed by a 20-byte product name.
constexpr uint32_t kBootInfoSize = 33;

uint32_t Align16(uint32_t v) { return (v + 15) & ~15u; }

// The image under construction and the ranges already taken. The put methods check neither bounds
// nor claims, so a caller must claim a range before it writes there.
class Image {
public:
    // Each generator value gives eight bytes, lowest first, so the same seed and size repeat the
    // same fill. The inner bound handles a size that is not a multiple of 8.
    Image(uint32_t size, uint64_t seed) : bytes(size) {
        std::mt19937_64 rng(seed);
        for (uint32_t i = 0; i < size; i += 8) {
            uint64_t r = rng();
            for (uint32_t k = 0; k < 8 && i + k < size; k++) bytes[i + k] = uint8_t(r >> (8 * k));
        }
    }

    // Claims [at, at + n) for one piece; pieces may not overlap or leave the image.
    void claim(uint32_t at, uint32_t n, const char* what) {
        if (uint64_t(at) + n > bytes.size())
            throw std::invalid_argument(std::string(what) + " does not fit in the image");
        // Ranges are half-open, so pieces that merely touch are accepted. The sums are 64-bit and
        // cannot wrap for offsets near 4 GiB.
        for (auto& c : claims)
            if (at < c.first + c.second && c.first < uint64_t(at) + n)
                throw std::invalid_argument(std::string(what) + " overlaps another part of the image");
        claims.push_back({at, n});
    }

    void put(uint32_t at, const void* src, uint32_t n) { std::memcpy(&bytes[at], src, n); }
    void put8(uint32_t at, uint8_t v) { bytes[at] = v; }
    void put16(uint32_t at, uint16_t v) {
        bytes[at] = uint8_t(v);
        bytes[at + 1] = uint8_t(v >> 8);
    }
    void put32(uint32_t at, uint32_t v) {
        for (int k = 0; k < 4; k++) bytes[at + k] = uint8_t(v >> (8 * k));
    }
    // Reads little-endian; bytes past the end of the image count as zero, so a sum may run over
    // the end.
    uint32_t get32(uint32_t at) const {
        uint32_t v = 0;
        for (int k = 0; k < 4; k++)
            if (at + k < bytes.size()) v |= uint32_t(bytes[at + k]) << (8 * k);
        return v;
    }
    // Sum of ceil(n / 4) words from `at` (the last word may take bytes past the range).
    uint32_t sumWords(uint32_t at, uint32_t n) const {
        uint32_t s = 0;
        for (uint32_t i = 0; i < n; i += 4) s += get32(at + i);
        return s;
    }

    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint64_t, uint64_t>> claims;
};

// Link to the module whose header is at image offset h: seg:off of the byte 8
// into the header, in the top-of-1-MiB view.
void LinkTo(uint32_t flashSize, uint32_t h, uint16_t& seg, uint16_t& off) {
    if (flashSize > 0x100000 && h < flashSize - 0x100000)
        throw std::invalid_argument("module below the top 1 MiB of the image");
    // For a 512 KiB image and h = 30h this gives 80038h, stored as 8003h:0008h. For a part above 1
    // MiB the unsigned subtraction still comes out right, because the check above keeps h in the
    // top 1 MiB.
    uint32_t linear = h + 0x100000u - flashSize + 8;
    seg = uint16_t(linear >> 4);
    off = uint16_t(linear & 0xF);
    // Segment FFFFh is kept for the FFFFh:FFFFh link that ends the chain.
    if (seg == 0xFFFF) throw std::invalid_argument("module too close to the top of 1 MiB");
}

// One header with its body. ownSize is the real length of the body, while sizeField is what the
// header states; the two differ in the last member of a group.
struct ChainModule {
    uint32_t header = 0;
    uint32_t ownSize = 0;
    uint32_t sizeField = 0;
    uint8_t flags = 0;
};

// Works in three passes: lay out all modules, write the headers with their links, then compute the
// sums. The links need the position of the following module, and the sums need finished headers.
void BuildMainBios(Image& img, const RomSettings& s, RomLayout& layout) {
    img.claim(s.mainOffset, kMainHeaderSize, "main BIOS header");
    img.put(s.mainOffset, "ZULBIOSC", 8);
    std::memset(&img.bytes[s.mainOffset + 8], 0, kMainHeaderSize - 8);
    img.put(s.mainOffset + 8, "KOVDEMO", 7);
    layout.mainHeader = s.mainOffset;

    // Lay the chain out module after module.
    std::vector<ChainModule> chain;
    std::vector<std::pair<size_t, size_t>> sumUnits;  // [first, last] chain index per summed unit
    std::vector<bool> unitWrong;
    // Every module starts on a 16-byte bound. With the 20-byte header, each body then starts on a
    // 4-byte bound.
    uint32_t at = Align16(s.mainOffset + kMainHeaderSize);
    const std::vector<RomModule> oneModule{RomModule{}};
    for (const RomModule& m : s.modules.empty() ? oneModule : s.modules) {
        if (m.bodySizes.empty() || (m.kind == ModuleKind::Group && m.bodySizes.size() < 2) ||
            (m.kind != ModuleKind::Group && m.bodySizes.size() != 1))
            throw std::invalid_argument("a module has the wrong number of body sizes");
        size_t first = chain.size();
        uint32_t total = 0;
        for (size_t k = 0; k < m.bodySizes.size(); k++) {
            ChainModule c;
            c.header = at;
            c.ownSize = m.bodySizes[k];
            total += c.ownSize;
            bool last = k + 1 == m.bodySizes.size();
            if (m.kind == ModuleKind::Group) {
                c.flags = last ? 0 : kFlagContinued;
                // The last member states the size of the whole group. Bodies of 200h and 303h
                // store 200h with the continued flag, then 503h without it.
                c.sizeField = last ? total : c.ownSize;
            } else {
                c.flags = m.kind == ModuleKind::Excluded ? kFlagExcluded : 0;
                c.sizeField = c.ownSize;
            }
            uint32_t end = at + kModuleHeaderSize + c.ownSize;
            // The padding also makes the sums exact: a body of 3FFh bytes ends at header + 413h
            // and the next module starts at header + 420h. The last word summed takes one byte
            // past the body, and that byte is zero. Without the padding it would be random fill or
            // part of the next header.
            uint32_t next = Align16(end + 1);  // at least one zero byte after every body
            img.claim(at, next - at, "main BIOS module");
            std::memset(&img.bytes[end], 0, next - end);
            chain.push_back(c);
            at = next;
        }
        // An excluded module forms no unit, so its sum word stays zero and wrongSum has no effect
        // on it.
        if (m.kind != ModuleKind::Excluded) {
            sumUnits.push_back({first, chain.size() - 1});
            unitWrong.push_back(m.wrongSum);
        }
    }

    uint16_t seg, off;
    LinkTo(s.flashSize, chain[0].header, seg, off);
    img.put16(s.mainOffset + 18, off);
    img.put16(s.mainOffset + 20, seg);
    for (size_t i = 0; i < chain.size(); i++) {
        const ChainModule& c = chain[i];
        img.put32(c.header, c.sizeField);
        img.put16(c.header + 4, uint16_t(0x4D00 + i));  // module id
        img.put16(c.header + 6, 0);
        if (i + 1 < chain.size()) {
            LinkTo(s.flashSize, chain[i + 1].header, seg, off);
        } else {
            seg = off = 0xFFFF;
        }
        img.put16(c.header + 8, off);
        img.put16(c.header + 10, seg);
        img.put8(c.header + 12, 0);
        img.put8(c.header + 13, 0);
        img.put8(c.header + 14, 0);
        img.put8(c.header + 15, c.flags);
        // The zero matters: the sum below reads this word too, and leftover fill would be counted
        // in the result.
        img.put32(c.header + 16, 0);  // sum word, set below
        layout.moduleHeaders.push_back(c.header);
    }

    // Sum words: in the module's own header, or the group's last header.
    for (size_t u = 0; u < sumUnits.size(); u++) {
        size_t first = sumUnits[u].first, last = sumUnits[u].second;
        const ChainModule& lastM = chain[last];
        uint32_t sum;
        if (first == last) {
            sum = img.sumWords(lastM.header, kModuleHeaderSize + lastM.ownSize);
        } else {
            // Of a group's headers only the last is summed, though every body is. The other
            // members keep a zero sum word.
            sum = img.sumWords(lastM.header, kModuleHeaderSize);
            for (size_t i = first; i <= last; i++)
                sum += img.sumWords(chain[i].header + kModuleHeaderSize, chain[i].ownSize);
        }
        // The negated sum makes the total wrap to zero; a deliberately wrong unit totals 1
        // instead.
        img.put32(lastM.header + 16, uint32_t(0u - sum) + (unitWrong[u] ? 1u : 0u));
    }
}

// The caller must have claimed the byte before the record as well. A record at offset 0 has no
// such byte.
void PutRecordGuard(Image& img, uint32_t at) {
    // A record is found only when no partial marker match runs into it.
    if (at > 0) img.put8(at - 1, 0);
}

}  // namespace

std::vector<BlockSpec> DefaultBlocks(uint32_t flashSize) {
    // A part of up to 1 MiB ends at address 100000h, so 512 KiB starts at 80000h; a larger part
    // starts at 0.
    uint32_t base = flashSize <= 0x100000 ? 0x100000 - flashSize : 0;
    std::vector<BlockSpec> blocks;
    uint32_t step = std::min<uint32_t>(flashSize, 0x10000);
    // The last block is shorter when the size is not a multiple of 64 KiB: 18000h gives blocks of
    // 10000h and 8000h. Size 0 gives no blocks.
    for (uint32_t o = 0; step && o < flashSize; o += step) blocks.push_back({base + o, std::min(step, flashSize - o)});
    return blocks;
}

std::vector<uint8_t> BuildRom(const RomSettings& s, RomLayout* layoutOut) {
    if (s.flashSize == 0) throw std::invalid_argument("flash size 0");
    uint32_t base = s.flashSize <= 0x100000 ? 0x100000 - s.flashSize : 0;
    std::vector<BlockSpec> blocks = s.blocks.empty() ? DefaultBlocks(s.flashSize) : s.blocks;
    if (s.bootBlockCount > blocks.size()) throw std::invalid_argument("more boot blocks than blocks");
    Image img(s.flashSize, s.fillSeed);
    RomLayout layout;

    if (s.mainBios) BuildMainBios(img, s, layout);

    // Boot-block region: the last bootBlockCount table entries, taken as contiguous.
    bool haveBoot = s.bootBlockCount > 0;
    if (haveBoot) {
        const BlockSpec& first = blocks[blocks.size() - s.bootBlockCount];
        uint32_t size = 0;
        for (size_t i = blocks.size() - s.bootBlockCount; i < blocks.size(); i++) size += blocks[i].size;
        // The block table holds flash addresses, while the rest of the builder uses image offsets;
        // subtracting base converts.
        layout.bootRegion = first.address - base;
        layout.bootRegionSize = size;
        if (uint64_t(layout.bootRegion) + size > s.flashSize)
            throw std::invalid_argument("boot-block region outside the image");
        uint32_t r = layout.bootRegion;
        // Offset in the region where the sum starts. It stays 0 without a header, so the sum word
        // is then the first word of the region.
        uint32_t sumFrom = 0;
        if (s.bootHeader) {
            if (s.bootHeaderLength < 16) throw std::invalid_argument("boot-block header shorter than 16 bytes");
            img.claim(r, s.bootHeaderLength, "boot-block header");
            std::memset(&img.bytes[r], 0, s.bootHeaderLength);
            img.put(r, "ZULEBBLK", 8);
            img.put32(r + 8, s.bootBlockVersion);
            img.put32(r + 12, s.bootHeaderLength);
            sumFrom = s.bootHeaderLength;
        }
        if (uint64_t(sumFrom) + 4 > size) throw std::invalid_argument("boot-block region too small");
        layout.bootSumWord = r + sumFrom;
        img.claim(layout.bootSumWord, 4, "boot-block sum word");
        if (!s.romId.empty()) {
            // By default the identifier starts 8 bytes after the start of the sum word, which
            // takes 4 of them. A short identifier is padded with zeros and a long one is cut to 8
            // bytes.
            layout.romId = r + (s.romIdOffset ? s.romIdOffset : sumFrom + 8);
            img.claim(layout.romId, 8, "ROM identifier");
            char id[8] = {};
            std::memcpy(id, s.romId.data(), std::min<size_t>(8, s.romId.size()));
            img.put(layout.romId, id, 8);
        }
    } else if (!s.romId.empty()) {
        throw std::invalid_argument("a ROM identifier needs a boot-block region");
    }

    // Start of the last 64 KiB, or 0 for a smaller part. A 512 KiB image has its records at 70100h
    // and 70200h by default.
    uint32_t tail = s.flashSize >= 0x10000 ? s.flashSize - 0x10000 : 0;
    if (s.blockInfo) {
        uint32_t at = s.blockInfoOffset ? s.blockInfoOffset : tail + 0x100;
        if (s.entries.size() > 10) throw std::invalid_argument("more than 10 block information entries");
        // The claim includes the guard byte in front, so that writing the guard cannot damage a
        // neighbouring piece, such as a module whose sum is already set.
        img.claim(at - (at ? 1 : 0), kBlockInfoSize + (at ? 1 : 0), "$BKINFO$ record");
        PutRecordGuard(img, at);
        std::memset(&img.bytes[at], 0, kBlockInfoSize);
        img.put(at, "$BKINFO$", 8);
        // An explicit count may disagree with the entries written below; only a negative setting
        // makes it follow them.
        img.put8(at + 8, uint8_t(s.blockInfoCount >= 0 ? s.blockInfoCount : int(s.entries.size())));
        img.put8(at + 9, s.requiredUtilityVersion);
        for (size_t i = 0; i < s.entries.size(); i++) {
            uint32_t e = at + 10 + 10 * uint32_t(i);
            img.put16(e, s.entries[i].version);
            img.put32(e + 2, s.entries[i].start);
            img.put32(e + 6, s.entries[i].size);
        }
        layout.blockInfo = at;
    }
    if (s.bootInfo) {
        uint32_t at = s.bootInfoOffset ? s.bootInfoOffset : tail + 0x200;
        img.claim(at - (at ? 1 : 0), kBootInfoSize + (at ? 1 : 0), "$BOOTSI$ record");
        PutRecordGuard(img, at);
        std::memset(&img.bytes[at], 0, kBootInfoSize);
        img.put(at, "$BOOTSI$", 8);
        img.put8(at + 9, s.bootBlockVersion);
        img.put8(at + 10, s.comvVersion);
        img.put8(at + 11, s.majorVersion);
        img.put8(at + 12, s.minorVersion);
        // A name of 20 bytes or more fills the field and leaves no terminating zero.
        img.put(at + 13, s.productName.data(), uint32_t(std::min<size_t>(20, s.productName.size())));
        layout.bootInfo = at;
    }

    // Last: the word that makes the boot-block sum zero over everything placed.
    if (haveBoot) {
        uint32_t from = layout.bootSumWord;
        // Counts whole words only, so up to three bytes at the end of the region stay out of the
        // sum. A 64 KiB region with a 20h-byte header has FFE0h / 4 = 3FF8h words.
        uint32_t words = (layout.bootRegion + layout.bootRegionSize - from) / 4;
        // Cleared first, because the loop reads this word as part of the sum.
        img.put32(from, 0);
        uint32_t sum = 0;
        for (uint32_t i = 0; i < words; i++) sum += img.get32(from + 4 * i);
        img.put32(from, uint32_t(0u - sum) + (s.bootSumWrong ? 1u : 0u));
    }

    if (layoutOut) *layoutOut = layout;
    return std::move(img.bytes);
}

// Fits the contents to the board's flash size. The result is plain settings, so a caller can
// change them before passing them to BuildRom.
RomSettings RomPreset(const std::string& name, const BoardProfile& board) {
    bool isNew = name == "demo-new";
    if (!isNew && name != "demo-old") throw std::invalid_argument("unknown ROM preset: " + name);
    RomSettings s;
    s.flashSize = board.flashSizeKiB * 1024u;
    s.blocks = board.blocks.empty() ? DefaultBlocks(s.flashSize) : board.blocks;
    s.bootBlockCount = board.bootBlockCount;
    s.romId = board.romId;
    s.mainOffset = (s.flashSize > 0x100000 ? s.flashSize - 0x100000 : 0) + 0x10;
    // The preset and the board both enter the seed, so old and new images of one board get
    // different fill.
    s.fillSeed = (isNew ? 0x6E657721u : 0x6F6C6421u) ^ board.seed;

    uint32_t base = s.flashSize <= 0x100000 ? 0x100000 - s.flashSize : 0;
    // Room for the main BIOS: below the boot-block region and the records.
    uint32_t limit = s.flashSize >= 0x10000 ? s.flashSize - 0x10000 : 0;
    if (s.bootBlockCount > 0 && s.bootBlockCount <= s.blocks.size())
        limit = std::min(limit, s.blocks[s.blocks.size() - s.bootBlockCount].address - base);
    // With 512 KiB and one 64 KiB boot block the limit is 70000h and the room 6FFF0h, which
    // selects the large set. A 64 KiB part has limit 0 and so no main BIOS.
    uint32_t room = limit > s.mainOffset ? limit - s.mainOffset : 0;
    if (room >= 0x20000) {
        // The bodies add up to 1600Ah bytes, which leaves ample space for headers and padding
        // within the 20000h required. Sizes that are not multiples of 4 exercise the partial last
        // word of the sums.
        s.modules = {
            {ModuleKind::Ordinary, {0x2000}},
            {ModuleKind::Excluded, {0x0C01}},
            {ModuleKind::Group, {0x1000, 0x0802, 0x1803}},
            {ModuleKind::Ordinary, {0x10005}},  // spans more than one 64 KiB window
            {ModuleKind::Ordinary, {0x3FF}},
        };
    } else if (room >= 0x2000) {
        // These bodies add up to 1003h bytes, within the 2000h required.
        s.modules = {
            {ModuleKind::Ordinary, {0x800}},
            {ModuleKind::Excluded, {0x101}},
            {ModuleKind::Group, {0x200, 0x303}},
            {ModuleKind::Ordinary, {0x1FF}},
        };
    } else {
        s.mainBios = false;
    }

    // One block-information entry over the main blocks; the new image raises
    // its version so that a default update reprograms them.
    size_t mainCount = s.blocks.size() - std::min<size_t>(s.blocks.size(), s.bootBlockCount);
    if (mainCount > 0) {
        // The start comes from the first block alone and only the end is searched for, so the
        // table must begin with the lowest main block. For 512 KiB in 64 KiB blocks with one boot
        // block the entry covers 70000h bytes from 80000h.
        uint32_t start = s.blocks[0].address, end = start;
        for (size_t i = 0; i < mainCount; i++)
            end = std::max(end, s.blocks[i].address + s.blocks[i].size);
        s.entries = {{uint16_t(isNew ? 0x0200 : 0x0100), start, end - start}};
    }
    s.bootBlockVersion = isNew ? 2 : 1;
    s.comvVersion = 1;
    s.majorVersion = 1;
    s.minorVersion = isNew ? 1 : 0;
    s.requiredUtilityVersion = 0;
    return s;
}

std::vector<uint8_t> BuildRomPreset(const std::string& name, const BoardProfile& board) {
    return BuildRom(RomPreset(name, board));
}

}  // namespace vpc
