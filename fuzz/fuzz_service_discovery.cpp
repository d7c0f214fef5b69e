// FlashServiceDiscover over raw firmware tables, then the save of the flash
// when discovery succeeds, then the clean-up.
//
// Input: u16 biosAt, u16 biosLength, biosLength bytes that go into the BIOS
// segment from offset biosAt on (the rest of the segment reads FFh), then the
// bytes of the info table, planted at the segment that the header the
// firmware serves names. The firmware serves the header a correct utility
// settles on, and answers on the board's port whatever port the header names.
//
// Properties:
// - the program reads only the two mappings (the BIOS segment and the info
//   table below 1 MiB) and DOS blocks, and writes only the ParamBlock and
//   DOS blocks;
// - a success means the firmware opened and served the trial read, and the
//   tables describe a layout the passes can use: a part of at least 1 KiB,
//   block and partial tables inside the mapping, at most as many boot blocks
//   as blocks, blocks of whole KiB that cover the part exactly;
// - after a success the saved file is the part's contents byte for byte;
// - after the clean-up the service is closed and every DOS block the program
//   took is given back.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "driver/program_exit.h"
#include "flash/save_bios.h"
#include "harness.h"
#include "vpc/firmware.h"
#include "vpc/flash_chip.h"

namespace {

constexpr uint32_t kBios = vpc::kBiosSegmentBase;
constexpr uint32_t kOneMiB = 0x100000;

vpc::BoardProfile Board() {
    vpc::BoardProfile b = fuzzharness::SmallBoard();
    b.xms = false;
    b.extendedKiB = 0;
    return b;
}

// The bytes of one board's tables in the input format: the BIOS segment from
// its first table block to the end of the markers, and the info table.
std::vector<uint8_t> SeedFor(const vpc::BoardProfile& board) {
    fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(board);
    uint32_t first = pc.firmware().markerAddress() - kBios, end = first + 0x20;
    for (const auto& s : board.signatures) {
        first = std::min<uint32_t>(first, s.offset);
        end = std::max<uint32_t>(end, std::min<uint32_t>(s.offset + vpc::Firmware::kTableBlockSize, 0x10000));
    }
    std::vector<uint8_t> out = {uint8_t(first), uint8_t(first >> 8), uint8_t(end - first), uint8_t((end - first) >> 8)};
    for (uint32_t o = first; o < end; o++) out.push_back(pc.memory().read8(kBios + o));
    uint32_t info = pc.firmware().infoTableAddress();
    uint32_t device = info + pc.memory().read16(info + 0x10);
    uint32_t partial = info + pc.memory().read16(device + 12);
    uint32_t infoEnd = partial + 2 + 8u * pc.memory().read16(partial);
    for (uint32_t a = info; a < infoEnd; a++) out.push_back(pc.memory().read8(a));
    return out;
}

std::vector<std::vector<uint8_t>> Seeds() {
    std::vector<std::vector<uint8_t>> out;
    vpc::BoardProfile b = Board();
    out.push_back(SeedFor(b));
    vpc::BoardProfile several = b;
    several.signatures = {{"$ASA", 0xC000}, {"$FSC", 0xD000}, {"$ASF", 0xE000}};
    several.partialBlocks = {0xE8000};
    several.partialTrim = 0x2000;
    several.partialCheck = 0x1234;
    out.push_back(SeedFor(several));
    vpc::BoardProfile topDown = b;
    std::reverse(topDown.blocks.begin(), topDown.blocks.end());
    topDown.bootBlockCount = 2;
    topDown.romId = "";
    topDown.infoSegment = 0xE000;
    out.push_back(SeedFor(topDown));
    vpc::BoardProfile late = b;
    late.signatures = {{"$AAP", 0xFFC0}};
    late.writeProtect = true;
    out.push_back(SeedFor(late));
    return out;
}

// A pattern in the flash, so that a save that misses bytes shows.
const std::vector<uint8_t>& Pattern(uint32_t size) {
    static std::vector<uint8_t> out;
    if (out.size() == size) return out;
    out.resize(size);
    uint32_t x = 0x2545F491u;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return out;
}

// Plants the input; false when it is too short to say where anything goes.
bool Plant(vpc::Pc& pc, const uint8_t* data, size_t size) {
    if (size < 4) return false;
    uint32_t at = fuzzharness::Le16(data), length = fuzzharness::Le16(data + 2);
    if (length > size - 4) length = uint32_t(size - 4);
    vpc::Memory& m = pc.memory();
    m.fill(kBios, 0xFF, 0x10000);
    m.write(kBios + at, data + 4, std::min<uint32_t>(length, 0x10000 - at));
    pc.firmware().settleOnHeader();
    uint32_t header = pc.firmware().headerAddress();
    const uint8_t* info = data + 4 + length;
    uint32_t infoLength = uint32_t(size - 4 - length);
    if (header != 0 && infoLength != 0) {
        // Below the DOS arena lie the interrupt vectors and the virtual PC's
        // own stubs: the table goes no lower than the arena.
        uint32_t table = uint32_t(m.read16(header + 10)) << 4;
        uint32_t low = uint32_t(vpc::kDosArenaFirstSegment) << 4;
        uint32_t skip = table < low ? low - table : 0;
        if (skip < infoLength && table + skip < kOneMiB) {
            uint32_t n = std::min<uint32_t>(infoLength - skip, kOneMiB - (table + skip));
            m.write(table + skip, info + skip, n);
            pc.firmware().settleOnHeader();
        }
    }
    return true;
}

// What the checks read of the first megabyte as planted, before the program
// ran: the BIOS segment and the info table the served header names (the
// 0FFFFh bytes from its segment on, below 1 MiB); elsewhere FFh.
class Snapshot {
public:
    void take(vpc::Pc& pc) {
        const uint8_t* memory = std::as_const(pc.memory()).data();
        bios_.assign(memory + kBios, memory + kOneMiB);
        uint32_t header = pc.firmware().headerAddress();
        infoAt_ = header != 0 ? uint32_t(pc.memory().read16(header + 10)) << 4 : 0;
        info_.assign(memory + infoAt_, memory + std::min<uint32_t>(infoAt_ + 0xFFFF, kOneMiB));
    }
    uint32_t read8(uint32_t a) const {
        if (a >= kBios && a < kOneMiB) return bios_[a - kBios];
        if (a >= infoAt_ && a - infoAt_ < info_.size()) return info_[a - infoAt_];
        return 0xFF;
    }
    uint32_t read16(uint32_t a) const { return read8(a) | read8(a + 1) << 8; }
    uint32_t read32(uint32_t a) const { return read16(a) | read16(a + 2) << 16; }

private:
    std::vector<uint8_t> bios_, info_;
    uint32_t infoAt_ = 0;
};

// The layout the planted tables describe; "" when a pass could use it, else
// what is wrong.
std::string LayoutProblem(vpc::Pc& pc, const Snapshot& m) {
    uint32_t header = pc.firmware().headerAddress();
    if (header == 0) return "success without a served header";
    if (FarToLinear(serviceHeader) != header) return "the program took another header than the firmware serves";
    uint32_t info = uint32_t(m.read16(header + 10)) << 4;
    uint64_t infoEnd = std::min<uint64_t>(uint64_t(info) + 0xFFFF, kOneMiB);
    auto inside = [&](uint32_t offset, uint64_t length) { return uint64_t(info) + offset + length <= infoEnd; };
    uint32_t record = m.read16(header + 8);
    if (!inside(record, 12)) return "FlashInfo outside the info table";
    uint32_t device = m.read16(info + record);
    if (!inside(device, 14)) return "FlashDevice outside the info table";
    uint32_t size = uint32_t(m.read16(info + device + 6)) * 1024u;
    if (size != flashSize) return "flashSize is not the device's size";
    if (size < 1024) return "a part smaller than the trial read";
    uint32_t base = size <= kOneMiB ? kOneMiB - size : 0;
    uint32_t table = m.read16(info + device + 10);
    if (!inside(table, 4)) return "block table outside the info table";
    uint32_t count = m.read16(info + table), boot = m.read16(info + table + 2);
    if (!inside(table, 4 + 8ull * count)) return "block entries outside the info table";
    if (count == 0) return "no blocks";
    if (boot > count) return "more boot blocks than blocks";
    uint32_t partial = m.read16(info + device + 12);
    if (!inside(partial, 2) || !inside(partial, 2 + 8ull * m.read16(info + partial)))
        return "partial table outside the info table";
    std::vector<std::pair<uint32_t, uint32_t>> blocks;
    for (uint32_t i = 0; i < count; i++)
        blocks.push_back({m.read32(info + table + 4 + 8 * i), m.read32(info + table + 8 + 8 * i)});
    std::sort(blocks.begin(), blocks.end());
    uint64_t at = base;
    for (const auto& b : blocks) {
        if (b.second == 0 || b.second % 1024 != 0) return "a block that is not a whole number of KiB";
        if (b.first != at) return "blocks that leave a gap or overlap";
        at += b.second;
    }
    if (at != uint64_t(base) + size) return "blocks that do not end at the top of the part";
    return "";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteSeedsIfAskedBy(Seeds)) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzharness::Require;
    if (size > 0x20000) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(Board(), {"flash_cmd"});
    pc.flash().load(Pattern(pc.flash().size()));
    if (!Plant(pc, data, size)) return -1;
    static Snapshot planted;
    planted.take(pc);
    machine.RemoveFile("SAVE.BIN");
    size_t blocksBefore = pc.dos().blocks().size();

    fuzzharness::AccessWatch watch([&pc](const VirtualMachineAccess& a) {
        using fuzzharness::Inside;
        if (a.flat) return false;
        if (a.write) {
            if (paramBlock != 0 && Inside(a.linear, a.length, FarToLinear(paramBlock), FarToLinear(paramBlock) + 17))
                return true;
            return fuzzharness::InsideDosBlock(pc, a.linear, a.length);
        }
        if (biosSegment != 0 && Inside(a.linear, a.length, FarToLinear(biosSegment), FarToLinear(biosSegment) + 0xFFFF))
            return true;
        if (infoTable != 0 &&
            Inside(a.linear, a.length, FarToLinear(infoTable),
                   std::min<uint64_t>(uint64_t(FarToLinear(infoTable)) + 0xFFFF, kOneMiB)))
            return true;
        return fuzzharness::InsideDosBlock(pc, a.linear, a.length);
    });

    ExitCode result = ERROR_NO_BIOS_SUPPORT;
    Require(fuzzharness::RunProgram(pc, [&] { result = FlashServiceDiscover(); }), "discovery faulted");
    Require(watch.bad.empty(), "discovery: " + watch.bad);

    bool exited = false;
    if (result == NO_FLASH_ERROR) {
        bool served = false;
        for (const auto& e : pc.log().events())
            if (e.value("cmd") == vpc::kCmdRead && e.value("status") == vpc::kStatusOk &&
                e.value("address") == flashBase + flashSize - 1024)
                served = true;
        Require(pc.firmware().isOpen() && served, "success without an open service that served the trial read");
        std::string problem = LayoutProblem(pc, planted);
        Require(problem.empty(), "success with " + problem);

        std::strcpy(saveFileName, "SAVE.BIN");
        optQuiet = 1;
        bool returned = false;
        Require(fuzzharness::RunProgram(pc, [&] {
                    SaveBiosToFile();
                    returned = true;
                }),
                "save faulted");
        Require(watch.bad.empty(), "save: " + watch.bad);
        exited = !returned;
        if (returned) {
            const uint8_t* part = pc.flash().contents().data() + (flashBase - pc.flash().base());
            const std::vector<uint8_t> saved = machine.ReadFile("SAVE.BIN");
            Require(saved.size() == flashSize && std::memcmp(saved.data(), part, flashSize) == 0,
                    "the saved file is not the part's contents");
        }
    }
    if (!exited)
        Require(fuzzharness::RunProgram(pc, [] { CleanupAll(NO_FLASH_ERROR); }), "clean-up faulted");
    Require(watch.bad.empty(), "clean-up: " + watch.bad);
    Require(!pc.firmware().isOpen(), "the service is still open after the clean-up");
    Require(exited || ioBufferPhysical == 0, "the service buffer is still held after the clean-up");
    Require(exited || pc.dos().blocks().size() == blocksBefore, "a DOS block is still held after the clean-up");
    return 0;
}
