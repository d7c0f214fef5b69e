// VerifyMainChecksum over arbitrary images (given as bytes over a known one,
// harness.h, ImageInput): the walk must end, every move must stay inside the
// image block (the XMS driver refuses others), and the image must be
// unchanged afterwards.
#include <cstdlib>
#include <utility>
#include <vector>

#include "harness.h"
#include "vpc/xms.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (fuzzharness::WriteImageSeedsIfAsked(fuzzharness::SmallBoard())) std::exit(0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const fuzzharness::ImageInput images(fuzzharness::SmallBoard());
    static std::vector<uint8_t> image;
    if (!images.Decode(data, size, &image) || image.empty()) return -1;
    static fuzzharness::Machine machine;
    vpc::Pc& pc = machine.Boot(fuzzharness::SmallBoard(), {"far_call"});
    uint16_t segment = pc.dos().allocate(0x1000, pc.dos().currentPsp());
    if (segment == 0) std::abort();
    FarPtr buffer = MakeFar(segment, 0);
    uint16_t result = 2;
    uint32_t address = 0;
    const uint32_t length = uint32_t(image.size());
    bool clean = fuzzharness::RunProgram(pc, [&] {
        if (!ExtMemAlloc(&address, length, &imageHandle)) std::abort();
        pc.memory().writePhysical(address, image.data(), length);
        romFileSize = length;
        window = buffer;
        result = VerifyMainChecksum();
    });
    if (!clean || result > 1) std::abort();
    if (std::memcmp(std::as_const(pc.memory()).data() + address, image.data(), length) != 0) std::abort();
    for (const auto& e : pc.log().events())
        if (((e.value("eax") >> 8) & 0xFF) == 0x0B && (e.value("out_eax") & 0xFFFF) != 1) std::abort();
    if (!fuzzharness::RunProgram(pc, [] { ExtMemFree(imageHandle); })) std::abort();
    return 0;
}
