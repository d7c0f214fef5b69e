// CheckBootBlock with arbitrary ROM files on a board of five unequal blocks;
// the input is the file as bytes over a known image (harness.h, ImageInput).
#include <cstdlib>
#include <vector>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteImageSeedsIfAsked(fuzzharness::SmallBoard())) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzharness::ImageInput images(fuzzharness::SmallBoard());
    static std::vector<uint8_t> file;
    if (!images.Decode(data, size, &file)) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(fuzzharness::SmallBoard());
    if (!fuzzharness::RunProgram(pc, [] {
            if (FlashServiceDiscover() != NO_FLASH_ERROR) std::abort();
        }))
        std::abort();
    machine.WriteFile("NEW.ROM", file.data(), file.size());
    bool clean = fuzzharness::RunProgram(pc, [&] {
        std::strcpy(romFileName, "NEW.ROM");
        optQuiet = 1;
        if (!RomFileOpen()) std::abort();
        CheckBootBlock();
        RomFileClose();
    });
    if (!clean) std::abort();
    return 0;
}
