// CheckBootBlock with arbitrary ROM files on a board of five unequal blocks.
#include <cstdlib>

#include "harness.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteSeedsIfAsked(fuzzharness::SmallBoard())) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 0x40000) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(fuzzharness::SmallBoard());
    if (!fuzzharness::RunProgram(pc, [] {
            if (FlashServiceDiscover() != NO_FLASH_ERROR) std::abort();
        }))
        std::abort();
    machine.WriteFile("NEW.ROM", data, size);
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
