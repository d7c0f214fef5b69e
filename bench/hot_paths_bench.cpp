// The program's hot paths on the virtual PC: checksums, block reads and
// compares through the flash service, the main-BIOS walk, the version-record
// search and extended-memory moves. Bytes per second are of the data the
// operation covers; the figures are host time through the virtual backend,
// a relative measure (docs/performance.md relates them to a real machine).
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "base/command_line.h"
#include "base/console.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "bench/bench_pc.h"
#include "driver/rom_info_check.h"
#include "flash/service_commands.h"
#include "image/main_checksum.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/flat_mode.h"
#include "platform/platform_layer.h"
#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace {

constexpr uint32_t K64 = 0x10000;
constexpr uint32_t kDemoBlock = 0x80000;  // first block of the demo board's part

void BM_BufferChecksum1K(benchmark::State& state) {
    bench::BenchPc b;
    FarPtr buffer = b.Conventional(1024, 0x5A);
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += BufferChecksum(buffer, 1024);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * 1024);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_BufferChecksum1K);

void BM_FlashReadBlock64K(benchmark::State& state) {
    bench::BenchPc b;
    b.Discover();
    FarPtr buffer = b.Conventional(K64, 0);
    for (auto _ : state)
        if (!FlashReadBlock(kDemoBlock, K64, buffer, nullptr)) bench::Fail("FlashReadBlock failed");
    state.SetBytesProcessed(int64_t(state.iterations()) * K64);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FlashReadBlock64K);

void BM_FlashVerifyBlock64K(benchmark::State& state) {
    bench::BenchPc b;
    b.Discover();
    FarPtr expected = b.Conventional(K64, 0);
    const auto& flash = b.pc().flash().contents();
    b.pc().memory().write(FarToLinear(expected), flash.data() + (kDemoBlock - b.pc().flash().base()), K64);
    for (auto _ : state)
        if (!FlashVerifyBlock(kDemoBlock, K64, expected, nullptr)) bench::Fail("FlashVerifyBlock found a mismatch");
    state.SetBytesProcessed(int64_t(state.iterations()) * K64);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FlashVerifyBlock64K);

// A main BIOS of ordinary modules (and one group) that fills the image up to
// the version records, so that the walk sums nearly every byte of it.
std::vector<uint8_t> FullMainBios(uint32_t flashSize) {
    vpc::RomSettings s;
    s.flashSize = flashSize;
    const uint32_t body = 0xFF00;
    const uint32_t room = flashSize - K64;  // the top 64 KiB: boot block and records
    s.modules.clear();
    s.modules.push_back({vpc::ModuleKind::Group, {0x8000, 0x7F00}, false});
    for (uint32_t used = 0x10 + 2 * (20 + 0x8000); used + 2 * (20 + body) < room; used += 20 + body + 16)
        s.modules.push_back({vpc::ModuleKind::Ordinary, {body}, false});
    try {
        return vpc::BuildRom(s);
    } catch (const std::exception& e) {
        bench::Fail(std::string("ROM builder: ") + e.what());
    }
}

void BM_VerifyMainChecksum(benchmark::State& state) {
    const uint32_t size = uint32_t(state.range(0));
    bench::BenchPc b;
    b.StageImage(FullMainBios(size), K64);
    for (auto _ : state)
        if (VerifyMainChecksum() != 1) bench::Fail("VerifyMainChecksum reported a bad main BIOS");
    state.SetBytesProcessed(int64_t(state.iterations()) * size);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_VerifyMainChecksum)->Arg(512 * 1024)->Arg(1024 * 1024)->Unit(benchmark::kMicrosecond);

// The version-record search of a whole update: every block of the demo part
// read through the service and searched, then the records of the file's tail.
void BM_CompareRomInfo(benchmark::State& state) {
    bench::BenchPc b;
    b.Discover();
    vpc::BoardProfile board = vpc::DemoBoard();
    std::vector<uint8_t> rom = vpc::BuildRomPreset("demo-new", board);
    std::ofstream(b.disk() / "NEW.ROM", std::ios::binary)
        .write(reinterpret_cast<const char*>(rom.data()), std::streamsize(rom.size()));
    std::strcpy(romFileName, "NEW.ROM");
    optQuiet = 1;
    for (auto _ : state) {
        if (!RomFileOpen()) bench::Fail("NEW.ROM cannot be opened");
        CompareRomInfo();
    }
    if (!updateAllowed) bench::Fail("the demo-new image was not accepted");
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(flashSize));
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_CompareRomInfo)->Unit(benchmark::kMicrosecond);

// 64 KiB from an extended-memory block to conventional memory and back: the
// XMS driver's move, or flat-mode copies when no driver is loaded.
void BM_ExtMemMove64K(benchmark::State& state) {
    vpc::BoardProfile board = vpc::DemoBoard();
    board.xms = state.range(0) != 0;
    bench::BenchPc b(board);
    ExtMemInit();
    if (xmsPresent != (board.xms ? 1 : 0)) bench::Fail("unexpected extended-memory path");
    if (!xmsPresent) FlatModeEnter();
    uint32_t address = 0;
    uint16_t handle = 0;
    if (!ExtMemAlloc(&address, K64, &handle)) bench::Fail("no extended memory");
    FarPtr conv = b.Conventional(K64, 0x33);
    for (auto _ : state) {
        if (!ExtMemMove(handle, 0, 0, conv, K64)) bench::Fail("move to extended memory failed");
        if (!ExtMemMove(0, conv, handle, 0, K64)) bench::Fail("move from extended memory failed");
    }
    ExtMemFree(handle);
    if (flatDepth) FlatModeLeave();
    state.SetBytesProcessed(int64_t(state.iterations()) * 2 * K64);
    state.SetItemsProcessed(int64_t(state.iterations()) * 2);
    state.SetLabel(board.xms ? "xms" : "flat");
}
BENCHMARK(BM_ExtMemMove64K)->Arg(1)->Arg(0);

}  // namespace

BENCHMARK_MAIN();
