/*
 * Builds a virtual PC on a temporary folder, attaches the program's platform layer to it and
 * resets the program's state. Discover and StageImage then fill program-wide globals, so one
 * BenchPc at a time can be in use. A step that fails ends the process through Fail.
 */
#include "bench/bench_pc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_codes.h"
#include "base/update_state.h"
#include "flash/service_discovery.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/platform_layer.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/dos.h"

namespace bench {

void Fail(const std::string& what) {
    std::fprintf(stderr, "bench: %s\n", what.c_str());
    std::exit(2);
}

BenchPc::BenchPc(const vpc::BoardProfile& board) {
    std::string templ = (std::filesystem::temp_directory_path() / "kovdos-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) Fail("no temporary folder");
    dir_ = templ;
    pc_ = std::make_unique<vpc::Pc>(board, dir_.string());
    // 0x1000 paragraphs of 16 bytes make 64 KiB; a segment of 0x2000 is attached as linear address
    // 0x20000.
    uint16_t segment = pc_->dos().allocate(0x1000, pc_->dos().currentPsp());
    if (segment == 0) Fail("no room for the near area");
    VirtualMachineAttach(pc_.get(), uint32_t(segment) << 4);
    ResetProgramState();
}

BenchPc::~BenchPc() {
    // Detached before the Pc is destroyed, so the platform layer keeps no pointer to it; the
    // folder goes after its user.
    VirtualMachineAttach(nullptr, 0);
    pc_.reset();
    // The error_code overload reports a failed removal without throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void BenchPc::Discover() {
    try {
        if (FlashServiceDiscover() != NO_FLASH_ERROR) Fail("flash service not discovered");
    } catch (const VirtualMachineStopped& s) {
        Fail("the virtual PC stopped during discovery: " + s.stop.message);
    }
}

void BenchPc::StageImage(const std::vector<uint8_t>& image, uint32_t windowBytes) {
    ExtMemInit();
    uint32_t address = 0;
    if (!ExtMemAlloc(&address, uint32_t(image.size()), &imageHandle)) Fail("no extended memory for the image");
    imageAddress = address;
    // Copied straight to the block's linear address, so staging needs no transfer window.
    std::memcpy(pc_->memory().data() + address, image.data(), image.size());
    romFileSize = uint32_t(image.size());
    windowSize = windowBytes;
    window = MemAlloc(windowBytes);
    if (window == 0) Fail("no conventional memory for the window");
}

FarPtr BenchPc::Conventional(uint32_t bytes, uint8_t fill) {
    FarPtr p = MemAlloc(bytes);
    if (p == 0) Fail("no conventional memory");
    pc_->memory().fill(FarToLinear(p), fill, bytes);
    return p;
}

}  // namespace bench
