// Extended memory discovery and one block over raw BIOS and XMS answers:
// ExtMemInit, then, as the update path does, flat mode, an allocation, moves
// to both ends of the block and back, the free, and the release of it all.
//
// Input: a flags byte (bit 0 an XMS driver, bit 1 an EMS manager, bit 2
// E801h answers, bit 3 AH=88h answers, bits 4-6 how E820h behaves), u16 E801h
// AX, u16 E801h BX, u16 AH=88h AX, u32 the size to allocate; then with a
// driver 7-byte XMS answers {function, u16 AX, u16 BX, u16 DX}, without one
// 20-byte E820h records {u64 base, u64 length, u32 type}.
//
// Properties:
// - on the flat path every free region lies at or above 1 MiB and below
//   4 GiB, inside the memory that the source the program went by (the E820h
//   map when its walk ended well, else E801h, else AH=88h) calls usable, and
//   over no region that E820h reports as anything else; when the probe ran,
//   inside the installed memory instead, and still over no gap that the
//   source leaves between the memory it calls usable (the hole below 16 MiB
//   that E801h leaves out); the regions are ascending and apart;
// - a block lies inside one free region; the moves touch only the block and
//   the conventional buffers (and the A20 test its two dwords), and bring
//   back what they took;
// - an allocation through a driver names a block (never handle 0);
// - the free gives the region back as it was, and at the end nothing is left
//   allocated, locked or changed in the machine.
#include <algorithm>
#include <cstdlib>
#include <utility>
#include <vector>

#include "harness.h"
#include "platform/machine.h"
#include "platform/platform_layer.h"
#include "vpc/xms.h"

namespace {

constexpr uint64_t kKiB = 1024, kMiB = 1024 * kKiB;
constexpr uint32_t kHeader = 11;
constexpr size_t kMaxRecords = 1000;  // a real map is far shorter; the walk reads up to 1024
const char* const kModes[] = {"normal", "carry_end", "fail", "bad_signature", "short_record", "cycle", "normal",
                              "normal"};

struct Input {
    vpc::BoardProfile board;
    uint32_t size = 0;
};

bool Parse(const uint8_t* data, size_t size, Input* in) {
    if (size < kHeader) return false;
    vpc::BoardProfile& b = in->board;
    b = fuzzharness::SmallBoard();
    b.extendedKiB = 2048;
    // The answers are the fuzzer's and need not match the memory; what the
    // program does with them is checked against the answers below.
    b.ramChecks = false;
    uint8_t flags = data[0];
    b.xms = flags & 1;
    b.ems = (flags >> 1) & 1;
    b.e801 = (flags >> 2) & 1;
    b.int88 = (flags >> 3) & 1;
    b.e820Mode = kModes[(flags >> 4) & 7];
    b.e801KiB = fuzzharness::Le16(data + 1);
    b.e801Blocks = fuzzharness::Le16(data + 3);
    b.int88KiB = fuzzharness::Le16(data + 5);
    in->size = fuzzharness::Le32(data + 7);
    const uint8_t* p = data + kHeader;
    size_t rest = size - kHeader;
    if (b.xms) {
        for (; rest >= 7; p += 7, rest -= 7)
            b.xmsAnswers.push_back({p[0], fuzzharness::Le16(p + 1), fuzzharness::Le16(p + 3), fuzzharness::Le16(p + 5)});
    } else {
        for (; rest >= 20 && b.e820.size() < kMaxRecords; p += 20, rest -= 20)
            b.e820.push_back({uint64_t(fuzzharness::Le32(p)) | uint64_t(fuzzharness::Le32(p + 4)) << 32,
                              uint64_t(fuzzharness::Le32(p + 8)) | uint64_t(fuzzharness::Le32(p + 12)) << 32,
                              fuzzharness::Le32(p + 16)});
    }
    return true;
}

std::vector<uint8_t> Encode(uint8_t flags, uint16_t ax801, uint16_t bx801, uint16_t ax88, uint32_t size,
                            const std::vector<vpc::E820Entry>& map, const std::vector<vpc::XmsAnswer>& answers = {}) {
    std::vector<uint8_t> out = {flags};
    auto put = [&](uint64_t v, int bytes) {
        for (int i = 0; i < bytes; i++) out.push_back(uint8_t(v >> (8 * i)));
    };
    put(ax801, 2);
    put(bx801, 2);
    put(ax88, 2);
    put(size, 4);
    for (const auto& e : map) {
        put(e.base, 8);
        put(e.length, 8);
        put(e.type, 4);
    }
    for (const auto& a : answers) {
        put(a.function, 1);
        put(a.ax, 2);
        put(a.bx, 2);
        put(a.dx, 2);
    }
    return out;
}

std::vector<std::vector<uint8_t>> Seeds() {
    const vpc::E820Entry low{0, 0x9FC00, 1}, bios{0xE0000, 0x20000, 2};
    const uint32_t image = 512 * 1024;
    std::vector<std::vector<uint8_t>> out;
    out.push_back(Encode(0x0C, 0x0800, 0, 0x0800, image, {low, bios, {kMiB, 2 * kMiB, 1}}));
    out.push_back(Encode(0x0C, 0x0C00, 0, 0x0C00, image,
                         {low, {kMiB, 31 * kMiB, 1}, {15 * kMiB, kMiB, 2}, {0xFFF80000, 0x80000, 2}}));
    out.push_back(Encode(0x0C, 0x0C00, 0, 0x0C00, image, {{8 * kMiB, 8 * kMiB, 1}, {kMiB, 3 * kMiB, 1}}));
    out.push_back(Encode(0x1C, 0x3800, 0x0100, 0x3C00, image, {low, {kMiB, 63 * kMiB, 1}}));  // carry end: E801h
    out.push_back(Encode(0x28, 0, 0, 15000, 1025, {}));                                     // E820h fails, 88h
    out.push_back(Encode(0x22, 0, 0, 0, 4096, {}));                                          // the probe
    out.push_back(Encode(0x5C, 0x0800, 0, 0x0800, image, {low, {kMiB, 2 * kMiB, 1}}));      // a list without end
    out.push_back(Encode(0x01, 0, 0, 0, image, {}));                                          // an honest driver
    out.push_back(Encode(0x01, 0, 0, 0, image, {}, {{0x08, 0x0C00, 0, 0x0C00}, {0x09, 1, 0, 0}, {0x0C, 0, 0xAC, 0}}));
    // What this target found once (a free region over E801h's hole after a
    // failing probe step), kept among the seeds whatever a merge keeps.
    out.push_back({0x56, 0x29, 0x00, 0x00, 0x04, 0x00, 0x0C, 0x00, 0x00, 0x08, 0x00});
    return out;
}

struct Range {
    uint64_t start, end;  // bytes, end exclusive
};

bool Within(const std::vector<Range>& ranges, uint64_t start, uint64_t end) {
    // The ranges may overlap and touch: walk up from start through them.
    uint64_t at = start;
    for (bool moved = true; moved && at < end;) {
        moved = false;
        for (const Range& r : ranges)
            if (r.start <= at && at < r.end) {
                at = r.end;
                moved = true;
            }
    }
    return at >= end;
}

bool Meets(const std::vector<Range>& ranges, uint64_t start, uint64_t end) {
    for (const Range& r : ranges)
        if (r.start < end && start < r.end) return true;
    return false;
}

// The gaps that `ranges` leave between 1 MiB and the end of the last of them.
std::vector<Range> Gaps(std::vector<Range> ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> out;
    uint64_t at = kMiB;
    for (const Range& r : ranges) {
        if (r.start >= r.end) continue;
        if (r.start > at) out.push_back({at, r.start});
        at = std::max(at, r.end);
    }
    return out;
}

// Which of the BIOS's other answers the program asked for besides E820h.
struct Asked {
    bool e801 = false, int88 = false;
};

// What the machine calls usable and reserved, by the source the program went
// by; the calls it made tell which. With the probe, usable is the installed
// memory and `holes` the gaps of the source's own map.
void MapOfTheSource(vpc::Pc& pc, const Input& in, Asked asked, bool probed, std::vector<Range>* usable,
                    std::vector<Range>* reserved, std::vector<Range>* holes) {
    const vpc::BoardProfile& b = in.board;
    bool listed = b.e820Mode == "normal" || b.e820Mode == "carry_end" || b.e820Mode == "cycle";
    const bool e801Asked = asked.e801, int88Asked = asked.int88;
    std::vector<vpc::E820Entry> map = listed ? vpc::EffectiveE820(b) : std::vector<vpc::E820Entry>{};
    for (const auto& e : map) {
        uint64_t end = e.base + std::min<uint64_t>(e.length, ~e.base);
        if (e.type != 1 && end > kMiB && end > e.base) reserved->push_back({std::max<uint64_t>(e.base, kMiB), end});
        if (!e801Asked && e.type == 1 && e.base >= kMiB) usable->push_back({e.base, end});
    }
    if (e801Asked && b.e801) {
        usable->push_back({kMiB, kMiB + *b.e801KiB * kKiB});
        usable->push_back({16 * kMiB, 16 * kMiB + *b.e801Blocks * 64 * kKiB});
    }
    if (int88Asked && b.int88) usable->push_back({kMiB, kMiB + *b.int88KiB * kKiB});
    if (probed) {
        *holes = Gaps(*usable);
        *usable = {{kMiB, pc.memory().size()}};
    }
}

std::vector<Range> FreeRegions() {
    std::vector<Range> out;
    for (const ExtNode* n = freeList; n != nullptr; n = n->next)
        out.push_back({uint64_t(n->startKb) * kKiB, uint64_t(n->endKb) * kKiB});
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteSeedsIfAskedBy(Seeds)) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using fuzzharness::Require;
    Input in;
    if (size > 0x8000 || !Parse(data, size, &in)) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(in.board);

    // During discovery: reads anywhere below 1 MiB (the EMS check follows a
    // vector), flat accesses only by the probe above 1 MiB. Afterwards: the
    // block and conventional buffers only.
    bool initDone = false, probed = false;
    uint64_t blockStart = 0, blockEnd = 0;
    FarPtr window = 0, back = 0;
    fuzzharness::AccessWatch watch([&](const VirtualMachineAccess& a) {
        uint64_t end = uint64_t(a.linear) + a.length;
        // The A20 test compares the last interrupt vector with the dword 1 MiB
        // above it (FFFF:040Ch), and changes the vector for a moment to tell
        // chance from the wrap.
        if (a.length == 4 && (a.linear == 0x3FC || (!a.write && a.linear == 0x1003FC))) return true;
        if (!initDone) {
            if (a.flat) {
                probed = true;
                return a.linear >= kMiB;
            }
            return a.write ? fuzzharness::InsideDosBlock(pc, a.linear, a.length) : end <= kMiB;
        }
        if (a.flat && a.linear >= blockStart && end <= blockEnd) return true;
        return end <= kMiB && fuzzharness::InsideDosBlock(pc, a.linear, a.length);
    });

    Asked asked;
    {
        fuzzharness::InterruptWatch calls([&asked](uint8_t vector, const MachineRegs& r) {
            if (vector != 0x15) return;
            asked.e801 = asked.e801 || (r.eax & 0xFFFF) == 0xE801;
            asked.int88 = asked.int88 || (r.eax & 0xFF00) == 0x8800;
        });
        Require(fuzzharness::RunProgram(pc, [] { ExtMemInit(); }), "discovery faulted: " + pc.stop().message);
    }
    initDone = true;
    Require(watch.bad.empty(), "discovery: " + watch.bad);

    std::vector<Range> usable, reserved, holes;
    MapOfTheSource(pc, in, asked, probed, &usable, &reserved, &holes);
    std::vector<Range> free = FreeRegions();
    if (xmsPresent) Require(free.empty(), "a free list on the XMS path");
    uint64_t previousEnd = 0;
    for (const Range& r : free) {
        char where[64];
        std::snprintf(where, sizeof where, " [%llX, %llX)", (unsigned long long)r.start, (unsigned long long)r.end);
        Require(r.start < r.end, std::string("an empty free region") + where);
        Require(r.start >= kMiB && r.end <= 4 * 1024 * kMiB, std::string("a free region outside 1 MiB to 4 GiB") + where);
        Require(r.start >= previousEnd, std::string("free regions out of order or overlapping") + where);
        Require(Within(usable, r.start, r.end), std::string("a free region over memory the map does not call usable") + where);
        Require(!Meets(reserved, r.start, r.end), std::string("a free region over a reserved one") + where);
        Require(!Meets(holes, r.start, r.end), std::string("a free region over a hole the source reports") + where);
        previousEnd = r.end;
    }

    // The update path's use of one block.
    uint32_t address = 0;
    uint16_t handle = 0;
    uint16_t allocated = 0;
    Require(fuzzharness::RunProgram(pc, [&] {
                FlatModeEnter();
                window = MemAlloc(4096);
                back = MemAlloc(4096);
                allocated = ExtMemAlloc(&address, in.size, &handle);
            }),
            "allocation faulted: " + pc.stop().message);
    Require(watch.bad.empty(), "allocation: " + watch.bad);
    Require(window != 0 && back != 0, "no conventional buffers");
    uint64_t kb = (uint64_t(in.size) + 1023) / 1024;
    if (allocated) {
        Require(handle != 0, "an allocation with handle 0");
        if (!xmsPresent) {
            blockStart = address;
            blockEnd = address + kb * kKiB;
            bool inOne = false;
            for (const Range& r : free) inOne = inOne || (r.start <= blockStart && blockEnd <= r.end);
            Require(inOne, "a block outside every free region");
        } else {
            bool listed = false;
            for (const ExtNode* n = xmsList; n != nullptr; n = n->next) listed = listed || n->handle == handle;
            Require(listed, "a driver block that is not recorded");
        }
    }

    if (allocated && kb != 0) {
        // A pattern to the first and the last bytes of the block and back.
        uint32_t n = uint32_t(std::min<uint64_t>(in.size, 4096)) & ~1u;
        uint32_t last = uint32_t(kb * kKiB - n);
        std::vector<uint8_t> pattern(4096);
        for (size_t i = 0; i < pattern.size(); i++) pattern[i] = uint8_t(i * 7 + 3);
        pc.memory().write(FarToLinear(window), pattern.data(), 4096);
        uint16_t moved[4] = {0, 0, 0, 0};
        std::vector<uint8_t> got[2];
        Require(fuzzharness::RunProgram(pc, [&] {
                    uint32_t offsets[2] = {0, last};
                    for (int i = 0; i < 2; i++) {
                        moved[2 * i] = ExtMemMove(handle, offsets[i], 0, window, n);
                        MachineFill(FarToLinear(back), 0, 4096);
                        moved[2 * i + 1] = ExtMemMove(0, back, handle, offsets[i], n);
                        got[i].resize(n);
                        pc.memory().read(FarToLinear(back), got[i].data(), n);
                    }
                }),
                "moves faulted");
        Require(watch.bad.empty(), "moves: " + watch.bad);
        // Installed memory (flat path) or the driver's own block (no answers
        // in the way) must give back what went in.
        bool real = xmsPresent ? in.board.xmsAnswers.empty() : blockEnd <= pc.memory().size();
        for (int i = 0; i < 2 && real; i++) {
            Require(moved[2 * i] && moved[2 * i + 1], "a move into or out of the block failed");
            Require(std::equal(got[i].begin(), got[i].end(), pattern.begin()), "a move lost bytes");
        }
    }

    if (allocated) {
        uint16_t freed = 0;
        Require(fuzzharness::RunProgram(pc, [&] { freed = ExtMemFree(handle); }), "free faulted");
        if (!xmsPresent) {
            Require(freed == 1, "the flat path refused to free its block");
            // The same memory, however the nodes are cut.
            std::vector<Range> after = FreeRegions();
            bool same = true;
            for (const Range& r : free) same = same && Within(after, r.start, r.end);
            for (const Range& r : after) same = same && Within(free, r.start, r.end);
            Require(same, "the free did not give the region back as it was");
        }
    }
    Require(fuzzharness::RunProgram(pc, [&] {
                MemFree(back);
                MemFree(window);
                FlatModeLeave();
                ExtMemReleaseAll();
            }),
            "release faulted");
    Require(watch.bad.empty(), "release: " + watch.bad);
    bool driverLies = false;
    // A driver whose free, unlock or A20 calls answer without doing the work
    // leaves what it leaves; the program cannot tell.
    for (const auto& a : in.board.xmsAnswers)
        driverLies = driverLies || a.function == 0x0A || a.function == 0x0D || (a.function >= 0x05 && a.function <= 0x07);
    if (!driverLies) {
        std::string problems;
        for (const std::string& p : pc.finalStateProblems()) problems += p + "; ";
        Require(problems.empty(), "left behind: " + problems);
    }
    return 0;
}
