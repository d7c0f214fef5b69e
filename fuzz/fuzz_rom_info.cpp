// The record searches of CompareRomInfo: the input is the ROM file (as bytes
// over a known image, harness.h, ImageInput; bit 7 of its first byte asks for
// the /pV dump), and the file's first 128 KiB (padded with FFh) are also what
// the flash holds, so both the per-block search and the file-tail search see
// it.
#include <cstdlib>
#include <vector>

#include "driver/rom_info_check.h"
#include "harness.h"
#include "vpc/flash_chip.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    using fuzzharness::ImageInput;
    // Two with the dump.
    if (fuzzharness::WriteImageSeedsIfAsked(fuzzharness::SmallBoard(),
                                            {ImageInput::Encode(0x80), ImageInput::Encode(0x83)}))
        std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const vpc::BoardProfile board = fuzzharness::SmallBoard();
    static const fuzzharness::ImageInput images(board);
    static std::vector<uint8_t> file, flash;
    if (!images.Decode(data, size, &file)) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(board);
    if (!fuzzharness::RunProgram(pc, [] {
            if (FlashServiceDiscover() != NO_FLASH_ERROR) std::abort();
        }))
        std::abort();
    flash.assign(board.flashSizeKiB * 1024u, 0xFF);
    std::memcpy(flash.data(), file.data(), std::min(file.size(), flash.size()));
    pc.flash().load(flash);
    machine.WriteFile("NEW.ROM", file.data(), file.size());
    bool clean = fuzzharness::RunProgram(pc, [&] {
        std::strcpy(romFileName, "NEW.ROM");
        optQuiet = 1;
        optVerbose = (data[0] & 0x80) != 0;
        if (!RomFileOpen()) std::abort();
        CompareRomInfo();
    });
    if (!clean) std::abort();
    if (blockInfoCount > BLOCK_INFO_ENTRIES) std::abort();
    return 0;
}
