// VerifyMainChecksum over arbitrary images: the walk must end, every move must
// stay inside the image block (the XMS driver refuses others), and the image
// must be unchanged afterwards.
#include <cstdlib>
#include <utility>

#include "harness.h"
#include "vpc/xms.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteSeedsIfAsked(fuzzharness::SmallBoard())) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 0x40000) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(fuzzharness::SmallBoard(), {"far_call"});
    uint16_t segment = pc.dos().allocate(0x1000, pc.dos().currentPsp());
    if (segment == 0) std::abort();
    FarPtr buffer = MakeFar(segment, 0);
    uint16_t result = 2;
    uint32_t address = 0;
    bool clean = fuzzharness::RunProgram(pc, [&] {
        if (!ExtMemAlloc(&address, uint32_t(size), &imageHandle)) std::abort();
        pc.memory().writePhysical(address, data, uint32_t(size));
        romFileSize = uint32_t(size);
        window = buffer;
        result = VerifyMainChecksum();
    });
    if (!clean || result > 1) std::abort();
    if (std::memcmp(std::as_const(pc.memory()).data() + address, data, size) != 0) std::abort();
    for (const auto& e : pc.log().events())
        if (((e.value("eax") >> 8) & 0xFF) == 0x0B && (e.value("out_eax") & 0xFFFF) != 1) std::abort();
    if (!fuzzharness::RunProgram(pc, [] { ExtMemFree(imageHandle); })) std::abort();
    return 0;
}
