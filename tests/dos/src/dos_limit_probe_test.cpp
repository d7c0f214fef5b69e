// The INT 0Dh probe of KOVDOS.EXE (DosLimitProbe in dos_call.S), run on an
// emulated processor. Neither DOSBox nor Unicorn enforces real-mode segment
// limits, so the test delivers the #GP itself when the probe's read is about
// to execute, exactly as a 386 would: FLAGS, CS and the IP of the faulting
// instruction pushed, IF cleared, CS:IP from the vector at 0:0034h.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The image is loaded at linear 10000h (1000h * 16) and the stack grows down from 3000:FFF0. kHalt
// is an offset in the code segment, so the stop address is linear 1FFF0h; the image has to end
// below it, as a HLT is written there after loading.
constexpr uint16_t kCs = 0x1000, kSs = 0x3000, kSp = 0xFFF0, kHalt = 0xFFF0;
// Offset in the low word, segment in the high word, as a real-mode vector lies in memory. The
// value differs from any address in kCs, so a vector the probe leaves behind can't pass for it.
constexpr uint32_t kOldVector = 0xF0001234;  // F000:1234

std::string ReadAll(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Address of a global symbol in the link map ("  0x00001234   Name" lines).
long MapSymbol(const std::string& map, const std::string& name) {
    std::istringstream lines(map);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string addr, sym, rest;
        // Only lines of exactly two words count, the first starting with 0x, so a line that
        // carries the name among other words is passed over. "0x00001234   Name" gives 1234h.
        if (words >> addr >> sym && !(words >> rest) && sym == name && addr.rfind("0x", 0) == 0)
            return std::stol(addr, nullptr, 16);
    }
    // Offset 0 is a valid symbol address, so absence needs a negative value; SetUp asserts on it.
    return -1;
}

struct ProbeRun {
    // Neither of the probe's two answers (0 and 1), so a result that was never read can't match a
    // case.
    uint32_t result = 0xFFFF;
    uint32_t vectorAfter = 0;
    uint32_t flagsAfter = 0;
    uint32_t espAfter = 0;
    uint32_t ebxAfter = 0;
    bool faultDelivered = false;
    bool returned = false;
};

// Shared between Run and the hook: inject is the request, hit tells Run that the stop came from
// the hook and not from the halt address.
struct HookState {
    bool inject;
    bool hit = false;
};

// A code hook runs before its instruction executes, so stopping here leaves EIP on the read with
// nothing loaded yet, the state in which a fault is raised. hit makes it work once: later passes
// over the address go through.
void OnRead(uc_engine* uc, uint64_t, uint32_t, void* user) {
    auto* s = static_cast<HookState*>(user);
    if (s->inject && !s->hit) {
        s->hit = true;
        uc_emu_stop(uc);
    }
}

class LimitProbe : public ::testing::Test {
protected:
    void SetUp() override {
        if (!KOVDOS_DOS_BUILT) GTEST_SKIP() << "KOVDOS.EXE is not built (KOVDOS_BUILD_DOS=OFF)";
        exe_ = ReadAll(KOVDOS_EXE_PATH);
        std::string map = ReadAll(KOVDOS_MAP_PATH);
        ASSERT_GT(exe_.size(), 32u) << KOVDOS_EXE_PATH;
        probe_ = MapSymbol(map, "DosLimitProbe");
        read_ = MapSymbol(map, "DosLimitProbeRead");
        ASSERT_GE(probe_, 0) << "DosLimitProbe not in " << KOVDOS_MAP_PATH;
        ASSERT_GE(read_, 0) << "DosLimitProbeRead not in " << KOVDOS_MAP_PATH;
        // Byte 8 of the MZ header is the low byte of the header size in 16-byte paragraphs: 2
        // gives 32 bytes. The high byte isn't read, so this holds for headers up to 255 paragraphs
        // (4080 bytes).
        headerSize_ = 16u * static_cast<uint8_t>(exe_[8]);
    }

    // Runs the probe from its entry to the halt address. With inject the run has two legs: up to
    // the read, then from the installed handler onwards, with the interrupt frame built by hand in
    // between. The registers and the vector are collected after the last leg.
    ProbeRun Run(bool inject, uint32_t flagsBefore) {
        ProbeRun out;
        uc_engine* uc = nullptr;
        EXPECT_EQ(uc_open(UC_ARCH_X86, UC_MODE_16, &uc), UC_ERR_OK);
        std::vector<uint8_t> mem(0x100000, 0);
        // Without its header the image starts at kCs:0000, so addresses from the link map serve
        // directly as offsets in kCs. No relocations are applied.
        std::memcpy(&mem[kCs * 16u], exe_.data() + headerSize_, exe_.size() - headerSize_);
        mem[kCs * 16u + kHalt] = 0xF4;
        std::memcpy(&mem[0x34], &kOldVector, 4);
        // The near return address of the calll, then the probe's entry.
        uint32_t sp = kSp - 4, ret = kHalt;
        // Four bytes, as a 32-bit near call pushes them. The return pops them, so ESP goes from
        // FFECh back to kSp, which the caller checks.
        std::memcpy(&mem[kSs * 16u + sp], &ret, 4);
        // The emulator works on mem itself, not on a copy: the frame written below reaches the
        // processor, and the probe's change of the vector is read straight from mem. mem has to
        // outlive the engine.
        uc_mem_map_ptr(uc, 0, mem.size(), UC_PROT_ALL, mem.data());

        auto setSeg = [&](int id, uint16_t v) {
            uint32_t x = v;
            uc_reg_write(uc, id, &x);
        };
        setSeg(UC_X86_REG_CS, kCs);
        setSeg(UC_X86_REG_SS, kSs);
        setSeg(UC_X86_REG_DS, kSs);
        setSeg(UC_X86_REG_ES, kSs);
        uc_reg_write(uc, UC_X86_REG_ESP, &sp);
        // A marker value, to show that the probe preserves EBX for its caller.
        uint32_t ebx = 0x12345678;
        uc_reg_write(uc, UC_X86_REG_EBX, &ebx);
        uc_reg_write(uc, UC_X86_REG_EFLAGS, &flagsBefore);

        HookState state{inject};
        uc_hook hook;
        uint64_t readLinear = kCs * 16u + static_cast<uint32_t>(read_);
        // Begin and end are the same address, so the hook fires for this one instruction only.
        uc_hook_add(uc, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(OnRead), &state, readLinear,
                    readLinear);

        uint64_t begin = kCs * 16u + static_cast<uint32_t>(probe_);
        uint64_t until = kCs * 16u + kHalt;
        // Addresses here are linear, not segment offsets. The limits of one second (in
        // microseconds) and 100000 instructions end a run that never reaches the halt address;
        // such a run then shows up in `returned`.
        EXPECT_EQ(uc_emu_start(uc, begin, until, 1000000, 100000), UC_ERR_OK);
        if (state.hit) {
            // Deliver #GP through the real-mode vector the probe installed.
            out.faultDelivered = true;
            uint32_t esp = 0, eflags = 0, ip = 0;
            uc_reg_read(uc, UC_X86_REG_ESP, &esp);
            uc_reg_read(uc, UC_X86_REG_EFLAGS, &eflags);
            uc_reg_read(uc, UC_X86_REG_EIP, &ip);
            EXPECT_EQ(ip & 0xFFFF, static_cast<uint32_t>(read_));
            // Lowest address first: the processor pushes FLAGS, CS, then IP, so IP ends up on top
            // of the stack. The flags are copied before IF is cleared below, so an IRET from the
            // handler brings back the old IF.
            uint16_t frame[3] = {static_cast<uint16_t>(ip), kCs, static_cast<uint16_t>(eflags)};
            // Three words; the mask keeps the stack pointer within 16 bits, as in real mode.
            esp = (esp - 6) & 0xFFFF;
            std::memcpy(&mem[kSs * 16u + esp], frame, 6);
            uc_reg_write(uc, UC_X86_REG_ESP, &esp);
            eflags &= ~0x0300u;  // IF and TF
            uc_reg_write(uc, UC_X86_REG_EFLAGS, &eflags);
            uint32_t vector;
            // Read again from memory, because by now the probe should have put its own handler in
            // place of kOldVector.
            std::memcpy(&vector, &mem[0x34], 4);
            setSeg(UC_X86_REG_CS, static_cast<uint16_t>(vector >> 16));
            uint32_t handlerIp = vector & 0xFFFF;
            uc_reg_write(uc, UC_X86_REG_EIP, &handlerIp);
            EXPECT_EQ(uc_emu_start(uc, (vector >> 16) * 16u + handlerIp, until, 1000000, 100000),
                      UC_ERR_OK);
        }
        uint32_t eip = 0, cs = 0;
        uc_reg_read(uc, UC_X86_REG_EIP, &eip);
        uc_reg_read(uc, UC_X86_REG_CS, &cs);
        // Both CS and IP have to match: the same offset in another segment isn't the caller.
        out.returned = cs == kCs && (eip & 0xFFFF) == kHalt;
        uc_reg_read(uc, UC_X86_REG_EAX, &out.result);
        uc_reg_read(uc, UC_X86_REG_EFLAGS, &out.flagsAfter);
        uc_reg_read(uc, UC_X86_REG_ESP, &out.espAfter);
        uc_reg_read(uc, UC_X86_REG_EBX, &out.ebxAfter);
        std::memcpy(&out.vectorAfter, &mem[0x34], 4);
        uc_close(uc);
        return out;
    }

    std::string exe_;
    long probe_ = -1, read_ = -1;
    uint32_t headerSize_ = 0;
};

TEST_F(LimitProbe, ReadInstructionIsThreeBytes) {
    // A map address counts from the start of the image, so the header size turns it into a file
    // offset.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(exe_.data()) + headerSize_ + read_;
    EXPECT_EQ(p[0], 0x67);  // address-size prefix
    EXPECT_EQ(p[1], 0x8B);  // MOV r16, r/m16
    EXPECT_EQ(p[2], 0x00);  // ModRM: AX, [EAX]
}

TEST_F(LimitProbe, ResultVectorAndFlagsWithAndWithoutTheFault) {
    struct Case {
        const char* name;
        bool fault;
        uint32_t flags;
        uint32_t result;
    };
    // Bit 1 of FLAGS always reads as 1 and 0200h is IF: 0202h is interrupts on, 0002h interrupts
    // off. The last case catches a probe that turns interrupts on regardless of how it found them.
    const Case cases[] = {
        {"read works, IF set", false, 0x0202, 1},
        {"read faults, IF set", true, 0x0202, 0},
        {"read faults, IF clear", true, 0x0002, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRun r = Run(c.fault, c.flags);
        EXPECT_EQ(r.faultDelivered, c.fault);
        // Stops here on failure, since the registers mean nothing if the probe never came back.
        ASSERT_TRUE(r.returned) << "the probe did not return to its caller";
        EXPECT_EQ(r.result & 0xFFFF, c.result);
        EXPECT_EQ(r.vectorAfter, kOldVector) << "INT 0Dh vector not restored";
        // Only IF is compared; the arithmetic flags may change across a call.
        EXPECT_EQ(r.flagsAfter & 0x0200, c.flags & 0x0200) << "IF not restored";
        EXPECT_EQ(r.espAfter, kSp) << "stack not balanced";
        EXPECT_EQ(r.ebxAfter, 0x12345678u);
    }
}

}  // namespace
