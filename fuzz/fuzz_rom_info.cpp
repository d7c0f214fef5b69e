// The record searches of CompareRomInfo: the input is the ROM file, and its
// first 128 KiB (padded with FFh) are also what the flash holds, so both the
// per-block search and the file-tail search see it.
#include <cstdlib>
#include <vector>

#include "driver/rom_info_check.h"
#include "harness.h"
#include "vpc/flash_chip.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteSeedsIfAsked(fuzzharness::SmallBoard())) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x40000) return -1;
    static fuzzharness::Machine machine;
    vpc::BoardProfile board = fuzzharness::SmallBoard();
    vpc::Pc& pc = machine.Boot(board);
    if (!fuzzharness::RunProgram(pc, [] {
            if (FlashServiceDiscover() != NO_FLASH_ERROR) std::abort();
        }))
        std::abort();
    static std::vector<uint8_t> flash;
    flash.assign(board.flashSizeKiB * 1024u, 0xFF);
    std::memcpy(flash.data(), data, size < flash.size() ? size : flash.size());
    pc.flash().load(flash);
    machine.WriteFile("NEW.ROM", data, size);
    bool clean = fuzzharness::RunProgram(pc, [&] {
        std::strcpy(romFileName, "NEW.ROM");
        optQuiet = 1;
        optVerbose = size > 0 && (data[0] & 1);
        if (!RomFileOpen()) std::abort();
        CompareRomInfo();
    });
    if (!clean) std::abort();
    if (blockInfoCount > BLOCK_INFO_ENTRIES) std::abort();
    return 0;
}
