// The cost of a full update of the demo board, counted rather than timed:
//
// - native engine: every call the program makes through the machine seam
//   (the link wraps the seam's functions, see CMakeLists.txt), with the bytes
//   each kind of call moves, so that a per-byte accessor loop stands out;
// - cpu engine: the x86 instructions KOVDOS.EXE executes under Unicorn (a
//   code hook on every instruction; the link wraps uc_open to add it), turned
//   into an estimated time on a 386DX-33;
// - the flash chip's busy time (virtual clock), what a real part would take.
//
// usage: kovdos_update_cost [--engine native|cpu|both] [--board FILE] [--no-xms]
//                           [--program KOVDOS.EXE] [--cycles-per-instruction N] [--top N]
//                           [--rom FILE]
//        kovdos_update_cost --report [--program KOVDOS.EXE] [--floor FLOOR.COM]
//
// --report runs the update on the four sizes of docs/performance.md (the demo
// board's 512 KiB, and the 1, 8 and 16 MiB boards of bench/boards/) with
// KOVDOS.EXE and with FLOOR.COM, the hand-written floor of the same work
// (bench/floor/floor.S), and prints the table of that document: instructions
// of both, their ratio, the modelled processor time against the chip's busy
// time, the line through the 1 and 16 MiB counts (instructions per KiB and
// fixed cost), the size of KOVDOS.EXE and its conventional-memory peak.
#include <unicorn/unicorn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "tools/kovsim/run.h"
#include "vpc/board.h"
#include "vpc/flash_chip.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

// FLOOR.COM of this build (bench/CMakeLists.txt); empty when it is not built.
#ifndef KOVDOS_FLOOR_COM
#define KOVDOS_FLOOR_COM ""
#endif

namespace {

struct Tally {
    uint64_t calls = 0;
    uint64_t bytes = 0;
};
std::map<std::string, Tally> g_seam;
std::map<int, Tally> g_vectors;
bool g_counting = false;

void Count(const char* what, uint64_t bytes) {
    if (!g_counting) return;
    Tally& t = g_seam[what];
    ++t.calls;
    t.bytes += bytes;
}

// Conventional memory the program takes from DOS (INT 21h AH=48h/49h) while
// it runs: the blocks alive, the peak, and each allocation's size.
std::map<uint16_t, uint32_t> g_dosBlocks;  // segment -> bytes
uint64_t g_dosNow = 0, g_dosPeak = 0;
std::map<uint32_t, uint32_t> g_dosSizes;  // bytes -> allocations of that size
std::vector<uint32_t> g_extSizes;          // ExtMemAlloc requests

void TrackDos(const MachineRegs& in, const MachineRegs& out) {
    if (!g_counting) return;
    const uint8_t ah = uint8_t(in.eax >> 8);
    if (ah == 0x48 && !(out.flags & MACHINE_CARRY)) {
        const uint32_t bytes = (in.ebx & 0xFFFF) * 16u;
        g_dosBlocks[uint16_t(out.eax)] = bytes;
        ++g_dosSizes[bytes];
        g_dosNow += bytes;
        g_dosPeak = std::max(g_dosPeak, g_dosNow);
    } else if (ah == 0x49 && !(out.flags & MACHINE_CARRY)) {
        auto it = g_dosBlocks.find(in.es);
        if (it != g_dosBlocks.end()) {
            g_dosNow -= it->second;
            g_dosBlocks.erase(it);
        }
    }
}

std::map<uc_engine*, uint64_t> g_instructions;
// Instructions per linear address of each engine, and the first address it
// ran (for the program's engine: its entry point).
struct Profile {
    std::vector<uint64_t> perAddress = std::vector<uint64_t>(0x110000, 0);
    uint64_t firstAddress = ~0ull;
};
std::map<uc_engine*, Profile> g_profiles;

void OnInstruction(uc_engine* uc, uint64_t address, uint32_t, void* data) {
    ++g_instructions[uc];
    Profile& p = *static_cast<Profile*>(data);
    if (p.firstAddress == ~0ull) p.firstAddress = address;
    if (address < p.perAddress.size()) ++p.perAddress[address];
}

}  // namespace

// The seam's functions have C++ names; the wrappers carry the mangled ones.
extern "C" {
uint8_t __real__Z12MachineRead8j(uint32_t);
uint16_t __real__Z13MachineRead16j(uint32_t);
uint32_t __real__Z13MachineRead32j(uint32_t);
void __real__Z13MachineWrite8jh(uint32_t, uint8_t);
void __real__Z14MachineWrite16jt(uint32_t, uint16_t);
void __real__Z14MachineWrite32jj(uint32_t, uint32_t);
void __real__Z17MachineCopyToNearPvjj(void*, uint32_t, uint32_t);
void __real__Z19MachineCopyFromNearjPKvj(uint32_t, const void*, uint32_t);
void __real__Z11MachineFilljhj(uint32_t, uint8_t, uint32_t);
uint32_t __real__Z15MachineFindBytejjh(uint32_t, uint32_t, uint8_t);
uint32_t __real__Z15MachineFindPairjjhh(uint32_t, uint32_t, uint8_t, uint8_t);
uint32_t __real__Z12MachineSum32jj(uint32_t, uint32_t);
uint32_t __real__Z14MachineComparejjj(uint32_t, uint32_t, uint32_t);
void __real__Z11MachineCopyjjj(uint32_t, uint32_t, uint32_t);
uint32_t __real__Z15MachineFlatReadjt(uint32_t, uint16_t);
void __real__Z16MachineFlatWritejjt(uint32_t, uint32_t, uint16_t);
void __real__Z15MachineFlatCopyjjj(uint32_t, uint32_t, uint32_t);
void __real__Z10MachineInthP11MachineRegs(uint8_t, MachineRegs*);
void __real__Z16MachineIntBufferhP11MachineRegsPvt13MachineBuffer(uint8_t, MachineRegs*, void*, uint16_t,
                                                                   MachineBuffer);
void __real__Z14MachineFarCalljP11MachineRegsPvt13MachineBuffer(uint32_t, MachineRegs*, void*, uint16_t,
                                                                 MachineBuffer);
uint8_t __real__Z14MachinePortIn8t(uint16_t);
void __real__Z15MachinePortOut8th(uint16_t, uint8_t);
void __real__Z17MachinePortOut8Sitht(uint16_t, uint8_t, uint16_t);
uc_err __real_uc_open(uc_arch, uc_mode, uc_engine**);

uint8_t __wrap__Z12MachineRead8j(uint32_t a) { Count("MachineRead8", 1); return __real__Z12MachineRead8j(a); }
uint16_t __wrap__Z13MachineRead16j(uint32_t a) { Count("MachineRead16", 2); return __real__Z13MachineRead16j(a); }
uint32_t __wrap__Z13MachineRead32j(uint32_t a) { Count("MachineRead32", 4); return __real__Z13MachineRead32j(a); }
void __wrap__Z13MachineWrite8jh(uint32_t a, uint8_t v) { Count("MachineWrite8", 1); __real__Z13MachineWrite8jh(a, v); }
void __wrap__Z14MachineWrite16jt(uint32_t a, uint16_t v) { Count("MachineWrite16", 2); __real__Z14MachineWrite16jt(a, v); }
void __wrap__Z14MachineWrite32jj(uint32_t a, uint32_t v) { Count("MachineWrite32", 4); __real__Z14MachineWrite32jj(a, v); }
void __wrap__Z17MachineCopyToNearPvjj(void* d, uint32_t s, uint32_t n) {
    Count("MachineCopyToNear", n);
    __real__Z17MachineCopyToNearPvjj(d, s, n);
}
void __wrap__Z19MachineCopyFromNearjPKvj(uint32_t d, const void* s, uint32_t n) {
    Count("MachineCopyFromNear", n);
    __real__Z19MachineCopyFromNearjPKvj(d, s, n);
}
void __wrap__Z11MachineFilljhj(uint32_t a, uint8_t v, uint32_t n) { Count("MachineFill", n); __real__Z11MachineFilljhj(a, v, n); }
uint32_t __wrap__Z15MachineFindBytejjh(uint32_t a, uint32_t n, uint8_t v) {
    const uint32_t at = __real__Z15MachineFindBytejjh(a, n, v);
    Count("MachineFindByte", at < n ? at + 1 : n);  // the bytes scanned
    return at;
}
uint32_t __wrap__Z15MachineFindPairjjhh(uint32_t a, uint32_t n, uint8_t f, uint8_t s) {
    const uint32_t at = __real__Z15MachineFindPairjjhh(a, n, f, s);
    Count("MachineFindPair", at < n ? at + 2 : n);  // the bytes scanned
    return at;
}
uint32_t __wrap__Z12MachineSum32jj(uint32_t a, uint32_t n) { Count("MachineSum32", n); return __real__Z12MachineSum32jj(a, n); }
uint32_t __wrap__Z14MachineComparejjj(uint32_t a, uint32_t b, uint32_t n) {
    Count("MachineCompare", n);
    return __real__Z14MachineComparejjj(a, b, n);
}
void __wrap__Z11MachineCopyjjj(uint32_t d, uint32_t s, uint32_t n) { Count("MachineCopy", n); __real__Z11MachineCopyjjj(d, s, n); }
uint32_t __wrap__Z15MachineFlatReadjt(uint32_t a, uint16_t n) { Count("MachineFlatRead", n); return __real__Z15MachineFlatReadjt(a, n); }
void __wrap__Z16MachineFlatWritejjt(uint32_t a, uint32_t v, uint16_t n) {
    Count("MachineFlatWrite", n);
    __real__Z16MachineFlatWritejjt(a, v, n);
}
void __wrap__Z15MachineFlatCopyjjj(uint32_t d, uint32_t s, uint32_t n) { Count("MachineFlatCopy", n); __real__Z15MachineFlatCopyjjj(d, s, n); }
void __wrap__Z10MachineInthP11MachineRegs(uint8_t v, MachineRegs* r) {
    Count("MachineInt", 0);
    if (g_counting) ++g_vectors[v].calls;
    const MachineRegs in = *r;
    __real__Z10MachineInthP11MachineRegs(v, r);
    if (v == 0x21) TrackDos(in, *r);
}
uint16_t __real__Z11ExtMemAllocPjjPt(uint32_t*, uint32_t, uint16_t*);
uint16_t __wrap__Z11ExtMemAllocPjjPt(uint32_t* address, uint32_t size, uint16_t* handle) {
    if (g_counting) g_extSizes.push_back(size);
    return __real__Z11ExtMemAllocPjjPt(address, size, handle);
}
void __wrap__Z16MachineIntBufferhP11MachineRegsPvt13MachineBuffer(uint8_t v, MachineRegs* r, void* b, uint16_t n,
                                                                   MachineBuffer w) {
    Count("MachineIntBuffer", n);
    if (g_counting) {
        ++g_vectors[v].calls;
        g_vectors[v].bytes += n;
    }
    __real__Z16MachineIntBufferhP11MachineRegsPvt13MachineBuffer(v, r, b, n, w);
}
void __wrap__Z14MachineFarCalljP11MachineRegsPvt13MachineBuffer(uint32_t e, MachineRegs* r, void* b, uint16_t n,
                                                                 MachineBuffer w) {
    Count("MachineFarCall", n);
    __real__Z14MachineFarCalljP11MachineRegsPvt13MachineBuffer(e, r, b, n, w);
}
uint8_t __wrap__Z14MachinePortIn8t(uint16_t p) { Count("MachinePortIn8", 1); return __real__Z14MachinePortIn8t(p); }
void __wrap__Z15MachinePortOut8th(uint16_t p, uint8_t v) { Count("MachinePortOut8", 1); __real__Z15MachinePortOut8th(p, v); }
void __wrap__Z17MachinePortOut8Sitht(uint16_t p, uint8_t v, uint16_t si) {
    Count("MachinePortOut8Si", 1);
    __real__Z17MachinePortOut8Sitht(p, v, si);
}

uc_err __wrap_uc_open(uc_arch arch, uc_mode mode, uc_engine** uc) {
    uc_err err = __real_uc_open(arch, mode, uc);
    if (err == UC_ERR_OK) {
        uc_hook hook;
        g_instructions[*uc] = 0;
        Profile& p = g_profiles[*uc];
        p = Profile();
        uc_hook_add(*uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnInstruction), &p, 1, 0);
    }
    return err;
}
}

namespace {

struct Options {
    std::string engine = "both";
    std::string program;
    std::string floor;   // --report: the floor program (default: the build's FLOOR.COM)
    bool report = false;
    std::string board;   // a board profile (TOML); empty: the demo board
    bool noXms = false;  // native engine: the demo board without an XMS driver (the flat path)
    double cyclesPerInstruction = 4.5;
    size_t top = 15;  // functions listed in the profile
};
size_t g_top = 15;
// --rom: the image the runs take as DEMO.ROM; empty: the board's demo-new image
// (a refused image costs what its refusal costs).
std::string g_romFile;

vpc::BoardProfile Board(const Options& o) {
    return o.board.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(o.board);
}

// A folder with DEMO.ROM: the newer BIOS the demo update programs, or the
// image of --rom.
std::filesystem::path DemoDisk(const vpc::BoardProfile& board) {
    std::string templ = (std::filesystem::temp_directory_path() / "kovdos-cost-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) {
        std::perror("mkdtemp");
        std::exit(2);
    }
    std::vector<uint8_t> rom;
    if (g_romFile.empty()) {
        rom = vpc::BuildRomPreset("demo-new", board);
    } else {
        std::ifstream in(g_romFile, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "cannot read %s\n", g_romFile.c_str());
            std::exit(2);
        }
        rom.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::ofstream(std::filesystem::path(templ) / "DEMO.ROM", std::ios::binary)
        .write(reinterpret_cast<const char*>(rom.data()), std::streamsize(rom.size()));
    return templ;
}

int Native(const Options& o) {
    vpc::BoardProfile board = Board(o);
    if (o.noXms) board.xms = false;
    std::filesystem::path disk = DemoDisk(board);
    vpc::Pc pc(board, disk.string());
    g_counting = true;
    kovsim::RunNativeEngine(pc, {"/iDEMO.ROM"});
    g_counting = false;
    std::filesystem::remove_all(disk);
    const uint32_t flashBytes = pc.board().flashSizeKiB * 1024u;
    std::printf("native engine: board %s (%s), /iDEMO.ROM on a %u KiB part: %s, exit code %02Xh\n",
                board.name.c_str(), board.xms ? "XMS driver" : "no XMS driver: flat path", pc.board().flashSizeKiB, pc.stop().kind == vpc::Stop::Exit ? "exit" : pc.stop().message.c_str(),
                pc.stop().exitCode);
    std::printf("\n%-22s %12s %14s %14s\n", "seam call", "calls", "bytes", "bytes/call");
    uint64_t calls = 0, bytes = 0;
    for (const auto& [name, t] : g_seam) {
        std::printf("%-22s %12llu %14llu %14.1f\n", name.c_str(), (unsigned long long)t.calls,
                    (unsigned long long)t.bytes, t.calls ? double(t.bytes) / double(t.calls) : 0.0);
        calls += t.calls;
        bytes += t.bytes;
    }
    std::printf("%-22s %12llu %14llu %14.1f\n", "all", (unsigned long long)calls, (unsigned long long)bytes,
                calls ? double(bytes) / double(calls) : 0.0);
    std::printf("\n%-22s %12s %14s\n", "interrupt", "calls", "buffer bytes");
    for (const auto& [v, t] : g_vectors)
        std::printf("INT %02Xh %14s %12llu %14llu\n", v, "", (unsigned long long)t.calls, (unsigned long long)t.bytes);
    std::printf("\nseam calls per byte of the flash part: %.4f (%llu calls, %u bytes)\n",
                double(calls) / double(flashBytes), (unsigned long long)calls, flashBytes);
    std::printf("flash chip busy time (virtual clock): %.3f s\n", double(pc.flash().busyUs()) / 1e6);
    std::printf("\nconventional memory from DOS during the run: peak %llu bytes in blocks "
                "(each block also takes a 16-byte arena header)\n", (unsigned long long)g_dosPeak);
    for (const auto& [bytes, n] : g_dosSizes) std::printf("  %u allocation(s) of %u bytes\n", n, bytes);
    for (uint32_t bytes : g_extSizes) std::printf("extended memory block requested: %u bytes\n", bytes);
    std::printf("\n");
    return pc.stop().kind == vpc::Stop::Exit && pc.stop().exitCode == 0 ? 0 : 1;
}

// The functions of KOVDOS.EXE that executed the most instructions, from the
// symbols of kovdos.elf beside the program (code offsets from CS, which the
// entry point _start gives).
void PrintProfile(const std::string& programPath, const Profile& profile, uint64_t total) {
    std::string elf = (std::filesystem::path(programPath).parent_path() / "kovdos.elf").string();
    std::string command = "nm -n -C --defined-only '" + elf + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return;
    std::vector<std::pair<uint32_t, std::string>> symbols;
    uint32_t start = 0;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        unsigned value = 0;
        char type = 0;
        int used = 0;
        if (std::sscanf(line, "%x %c %n", &value, &type, &used) < 2) continue;
        if (type != 'T' && type != 't') continue;
        std::string name = line + used;
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
        if (name == "_start") start = value;
        symbols.emplace_back(value, name);
    }
    pclose(p);
    if (symbols.empty() || profile.firstAddress == ~0ull) return;
    const uint64_t base = profile.firstAddress - start;
    std::map<std::string, uint64_t> perFunction;
    uint64_t inProgram = 0;
    for (size_t i = 0; i < symbols.size(); ++i) {
        uint64_t from = base + symbols[i].first;
        uint64_t to = i + 1 < symbols.size() ? base + symbols[i + 1].first : from + 0x100;
        uint64_t n = 0;
        for (uint64_t a = from; a < to && a < profile.perAddress.size(); ++a) n += profile.perAddress[a];
        if (n) perFunction[symbols[i].second] += n;
        inProgram += n;
    }
    std::vector<std::pair<uint64_t, std::string>> top;
    for (const auto& [name, n] : perFunction) top.emplace_back(n, name);
    std::sort(top.rbegin(), top.rend());
    std::printf("\n%-48s %12s %7s\n", "function (KOVDOS.EXE)", "instructions", "share");
    for (size_t i = 0; i < top.size() && i < g_top; ++i)
        std::printf("%-48.48s %12llu %6.1f%%\n", top[i].second.c_str(), (unsigned long long)top[i].first,
                    100.0 * double(top[i].first) / double(total));
    std::printf("%-48s %12llu %6.1f%%\n", "(all of the program's code)", (unsigned long long)inProgram,
                100.0 * double(inProgram) / double(total));
}

// One run on the cpu engine with the demo update's disk: its status, the
// instructions of the program (the engine that ran the most), the chip's busy
// time; `logFile` (optional) receives the event log.
struct CpuRun {
    int status = -1;
    uint64_t instructions = 0;
    uint64_t flashBusyUs = 0;
    uint32_t stackRoom = 0, stackUsed = 0;
    uc_engine* engine = nullptr;
};

CpuRun RunOnCpu(const std::string& boardFile, const vpc::BoardProfile& board, const std::string& program,
                const std::vector<std::string>& args, const std::string& logFile = "") {
    std::filesystem::path disk = DemoDisk(board);
    kovsim::RunOptions r;
    r.boardFile = boardFile;
    r.engine = "cpu";
    r.disk = disk.string();
    r.program = program;
    r.logFile = logFile;
    r.limits.maxSeconds = 3600;
    r.args = args;
    g_instructions.clear();
    g_profiles.clear();
    // The program's console text and kovsim's own lines are not part of the report.
    std::fflush(stdout);
    std::fflush(stderr);
    int saved = dup(1), savedErr = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    kovsim::RunOutcome outcome;
    CpuRun run;
    run.status = kovsim::Run(r, &outcome);
    std::fflush(stdout);
    std::fflush(stderr);
    dup2(saved, 1);
    dup2(savedErr, 2);
    close(null);
    close(saved);
    close(savedErr);
    std::filesystem::remove_all(disk);
    run.flashBusyUs = outcome.flashBusyUs;
    run.stackRoom = outcome.stackRoom;
    run.stackUsed = outcome.stackUsed;
    for (const auto& [uc, n] : g_instructions)
        if (n >= run.instructions) run.instructions = n, run.engine = uc;
    return run;
}

int Cpu(const Options& o) {
    CpuRun run = RunOnCpu(o.board, Board(o), o.program, {"/iDEMO.ROM"});
    const int status = run.status;
    const uint64_t instructions = run.instructions;
    uc_engine* main = run.engine;
    const double seconds = double(instructions) * o.cyclesPerInstruction / 33e6;
    std::printf("cpu engine: board %s, update with KOVDOS.EXE: kovsim status %d\n", Board(o).name.c_str(), status);
    std::printf("flash chip busy time (virtual clock): %.3f s\n", double(run.flashBusyUs) / 1e6);
    std::printf("instructions executed by the program: %llu\n", (unsigned long long)instructions);
    std::printf("estimated processor time on a 386DX-33 at %.1f cycles per instruction: %.2f s\n"
                "(the firmware's and DOS's own code, and the flash part's busy time, come on top)\n",
                o.cyclesPerInstruction, seconds);
    if (main != nullptr)
        PrintProfile(o.program.empty() ? kovsim::DefaultProgramPath() : o.program, g_profiles[main], instructions);
    return status == 0 ? 0 : 1;
}


// The value of "key":123 in one JSON line of the event log (0 when absent).
uint64_t LogNumber(const std::string& line, const std::string& key) {
    const std::string k = "\"" + key + "\":";
    size_t at = line.find(k);
    return at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + k.size(), nullptr, 10);
}

// The most conventional memory the program held at once, from the DOS calls of
// an event log: its own block after the AH=4Ah shrink (PSP to the top of the
// stack), plus every block it allocated, each with its paragraph of arena
// bookkeeping.
uint64_t ConventionalPeak(const std::string& logFile) {
    std::ifstream in(logFile);
    std::string line;
    uint64_t own = 0, blocks = 0, peak = 0;
    std::map<uint64_t, uint64_t> alive;  // segment -> bytes with the header
    while (std::getline(in, line)) {
        if (line.rfind("{\"kind\":\"dos\",", 0) != 0 || LogNumber(line, "carry") != 0) continue;
        const uint64_t ah = LogNumber(line, "ah");
        if (ah == 0x4A && own == 0) {
            own = LogNumber(line, "bx") * 16;
        } else if (ah == 0x48) {
            const uint64_t bytes = LogNumber(line, "bx") * 16 + 16;
            alive[LogNumber(line, "out_ax")] = bytes;
            blocks += bytes;
        } else if (ah == 0x49) {
            auto it = alive.find(LogNumber(line, "es"));
            if (it != alive.end()) {
                blocks -= it->second;
                alive.erase(it);
            }
        }
        peak = std::max(peak, own + blocks);
    }
    return peak;
}

std::string Millions(uint64_t n) {
    char text[32];
    std::snprintf(text, sizeof text, n >= 100000000 ? "%.0f M" : "%.1f M", double(n) / 1e6);
    return text;
}

int Report(const Options& o) {
    struct Size {
        const char* label;
        const char* boardFile;  // under the source tree; empty: the demo board
    };
    const Size sizes[] = {{"512 KiB (demo)", ""},
                          {"1 MiB", "bench/boards/flash-1m.toml"},
                          {"8 MiB", "bench/boards/flash-8m.toml"},
                          {"16 MiB", "bench/boards/flash-16m.toml"}};
    const std::string program = o.program.empty() ? kovsim::DefaultProgramPath() : o.program;
    const std::string floor = o.floor.empty() ? std::string(KOVDOS_FLOOR_COM) : o.floor;
    if (floor.empty()) {
        std::fprintf(stderr, "--report: no FLOOR.COM in this build; name one with --floor\n");
        return 2;
    }
    const double hz = 33e6;
    std::printf("kovdos_update_cost --report: /iDEMO.ROM on the cpu engine, KOVDOS.EXE and the hand-written\n"
                "floor FLOOR.COM (bench/floor/floor.S); modelled time at %.1f cycles an instruction at 33 MHz\n\n",
                o.cyclesPerInstruction);
    std::printf("| flash | program instructions | floor instructions | program / floor | modelled CPU time "
                "| chip busy time | CPU / chip |\n|---|---:|---:|---:|---:|---:|---:|\n");
    std::fflush(stdout);
    std::vector<uint64_t> kib, prog, flo;
    int status = 0;
    std::string logFile;
    uint32_t stackRoom = 0, stackUsed = 0;
    for (const Size& size : sizes) {
        const std::string boardFile = *size.boardFile ? std::string(KOVDOS_SOURCE_DIR "/") + size.boardFile : "";
        const vpc::BoardProfile board = boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(boardFile);
        // The demo update's event log gives the memory peak.
        if (boardFile.empty()) logFile = (std::filesystem::temp_directory_path() / "kovdos-cost-log.jsonl").string();
        const CpuRun p = RunOnCpu(boardFile, board, program, {"/iDEMO.ROM"}, boardFile.empty() ? logFile : "");
        const CpuRun f = RunOnCpu(boardFile, board, floor, {"DEMO.ROM"});
        stackRoom = p.stackRoom;
        stackUsed = std::max(stackUsed, p.stackUsed);
        if (p.status != 0 || f.status != 0) {
            std::fprintf(stderr, "%s: the update ended with status %d, the floor with %d\n", size.label, p.status,
                         f.status);
            status = 1;
        }
        if (p.flashBusyUs != f.flashBusyUs) {
            std::fprintf(stderr, "%s: the floor kept the chip busy for %.3f s, the program for %.3f s: not the same work\n",
                         size.label, double(f.flashBusyUs) / 1e6, double(p.flashBusyUs) / 1e6);
            status = 1;
        }
        const double cpu = double(p.instructions) * o.cyclesPerInstruction / hz;
        const double chip = double(p.flashBusyUs) / 1e6;
        std::printf("| %s | %s | %s | %.2f | %.2f s | %.2f s | %.2f |\n", size.label, Millions(p.instructions).c_str(),
                    Millions(f.instructions).c_str(), double(p.instructions) / double(f.instructions), cpu, chip,
                    cpu / chip);
        std::fflush(stdout);
        kib.push_back(board.flashSizeKiB);
        prog.push_back(p.instructions);
        flo.push_back(f.instructions);
    }
    // The line through the 1 MiB and 16 MiB counts.
    const double span = double(kib[3]) - double(kib[1]);
    const double progSlope = (double(prog[3]) - double(prog[1])) / span;
    const double floorSlope = (double(flo[3]) - double(flo[1])) / span;
    const double progFixed = double(prog[1]) - progSlope * double(kib[1]);
    const double floorFixed = double(flo[1]) - floorSlope * double(kib[1]);
    std::printf("\nfrom 1 to 16 MiB: program %.0f instructions per KiB programmed + %.2f M fixed; "
                "floor %.0f per KiB + %.2f M fixed; per KiB, program / floor = %.2f\n",
                progSlope, progFixed / 1e6, floorSlope, floorFixed / 1e6, progSlope / floorSlope);
    std::error_code error;
    const uint64_t exeSize = std::filesystem::file_size(program, error);
    const uint64_t peak = ConventionalPeak(logFile);
    std::filesystem::remove(logFile, error);
    std::printf("KOVDOS.EXE: %llu bytes; conventional memory at the peak of the demo update: %llu bytes (%.1f KiB); "
                "stack: %u of its %u bytes used at the deepest\n",
                (unsigned long long)exeSize, (unsigned long long)peak, double(peak) / 1024.0, stackUsed, stackRoom);
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--engine" && i + 1 < argc) o.engine = argv[++i];
        else if (a == "--no-xms") o.noXms = true;
        else if (a == "--board" && i + 1 < argc) o.board = argv[++i];
        else if (a == "--top" && i + 1 < argc) o.top = size_t(std::atol(argv[++i]));
        else if (a == "--program" && i + 1 < argc) o.program = argv[++i];
        else if (a == "--floor" && i + 1 < argc) o.floor = argv[++i];
        else if (a == "--rom" && i + 1 < argc) g_romFile = argv[++i];
        else if (a == "--report") o.report = true;
        else if (a == "--cycles-per-instruction" && i + 1 < argc) o.cyclesPerInstruction = std::atof(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--engine native|cpu|both] [--board FILE] [--no-xms]\n"
                                 "       [--program KOVDOS.EXE] [--cycles-per-instruction N] [--top N] [--rom FILE]\n"
                                 "       %s --report [--program KOVDOS.EXE] [--floor FLOOR.COM]\n", argv[0], argv[0]);
            return 2;
        }
    }
    g_top = o.top;
    if (o.report) return Report(o);
    int status = 0;
    if (o.engine == "native" || o.engine == "both") status |= Native(o);
    if (o.engine == "cpu" || o.engine == "both") status |= Cpu(o);
    return status;
}
