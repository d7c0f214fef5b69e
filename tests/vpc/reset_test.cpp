// Pc::reset against a new Pc: a Pc that ran an update, met its faults and was
// left with every device in the middle of something, then reset, must look
// like a new Pc of the same board in every part that can be seen, and a run of
// the program afterwards must do on it exactly what it does on the new one.
// Whatever a device keeps and a reset forgot shows here, before it can hide a
// fault from a fuzz target that reuses one Pc for every input.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/virtual/program_entry.h"
#include "platform/virtual/virtual_machine.h"
#include "tests/support/program_state.h"
#include "vpc/a20_gates.h"
#include "vpc/dos.h"
#include "vpc/firmware.h"
#include "vpc/flash_chip.h"
#include "vpc/pc.h"
#include "vpc/rom_builder.h"

namespace {

// Everything of a Pc that can be seen from outside but its memory, the flash
// contents and the event log (compared on their own), one fact a line.
std::vector<std::string> Portrait(vpc::Pc& pc) {
    std::vector<std::string> out;
    auto line = [&](const std::string& name, uint64_t v) { out.push_back(name + " " + std::to_string(v)); };
    const vpc::CpuState& cpu = pc.cpu();
    line("cpu.msw", cpu.msw);
    for (int i = 0; i < 6; i++) line("cpu.gdtr", cpu.gdtr[i]);
    for (int i = 0; i < 6; i++) line("cpu.idtr", cpu.idtr[i]);
    line("cpu.dsLimit", cpu.dsLimit);
    line("cpu.esLimit", cpu.esLimit);
    line("cpu.interruptsEnabled", cpu.interruptsEnabled);
    line("cpu.nmiMasked", cpu.nmiMasked);
    line("memory.size", pc.memory().size());
    line("memory.a20", pc.memory().a20());
    line("stop.kind", pc.stop().kind);
    line("stop.exitCode", uint64_t(pc.stop().exitCode));
    out.push_back("stop.message " + pc.stop().message);
    for (const std::string& p : pc.finalStateProblems()) out.push_back("left " + p);
    line("clock.now", pc.clock().now());
    line("bios.firmwareFlags", pc.bios().firmwareFlags());
    for (const auto& e : pc.bios().e820Map()) line("bios.e820 " + std::to_string(e.base) + "+" + std::to_string(e.length), e.type);
    for (const auto& r : pc.ramMap().runs()) line("ramMap " + std::to_string(r.start) + "-" + std::to_string(r.end), int(r.kind));
    line("cmos.index", pc.cmos().index());
    for (int i = 0; i < 128; i++) line("cmos.reg", pc.cmos().reg(uint8_t(i)));
    line("a20Gates.kbc", pc.a20Gates().kbc());
    line("a20Gates.port92", pc.a20Gates().port92());
    line("kbc.outputPort", pc.kbc().outputPort());
    line("kbc.lostBytes", pc.kbc().lostBytes());
    line("xms.entry", pc.xmsEntry());
    if (pc.board().xms) {
        for (const auto& kv : pc.xms().blocks())
            line("xms.block " + std::to_string(kv.first) + " " + std::to_string(kv.second.address) + " " +
                     std::to_string(kv.second.sizeKiB),
                 kv.second.locks);
        line("xms.localA20", pc.xms().localA20Count());
        line("xms.dosHoldsA20", pc.xms().dosHoldsA20());
    }
    vpc::Dos& dos = pc.dos();
    for (const auto& b : dos.blocks()) line("dos.block " + std::to_string(b.segment) + " " + std::to_string(b.owner), b.paragraphs);
    line("dos.arena", uint32_t(dos.arenaStart()) << 16 | dos.arenaEnd());
    line("dos.largest", dos.largest());
    line("dos.psp", dos.currentPsp());
    out.push_back("dos.console " + dos.console());
    out.push_back("dos.consoleBytes " + dos.consoleBytes());
    for (const auto& f : dos.openFiles()) out.push_back("dos.open " + f);
    for (const auto& c : dos.currentDirectory()) out.push_back("dos.directory " + c);
    vpc::Firmware& fw = pc.firmware();
    line("firmware.open", fw.isOpen());
    line("firmware.commands", fw.commandCount());
    line("firmware.resetKey", fw.resetKey());
    line("firmware.header", fw.headerAddress());
    line("firmware.paramBlock", fw.paramBlockAddress());
    line("firmware.infoTable", fw.infoTableAddress());
    line("firmware.marker", fw.markerAddress());
    line("firmware.readsDiffering", fw.readsDiffering());
    for (const auto& a : fw.writableAreas()) line("firmware.writable " + std::to_string(a.start), a.size);
    vpc::FlashChip& flash = pc.flash();
    line("flash.writeProtect", flash.writeProtect());
    line("flash.busyUs", flash.busyUs());
    line("flash.changed", flash.changedCount());
    line("flash.unverified", flash.unverifiedBytes().size());
    for (const auto& w : flash.weakCells()) line("flash.weak " + std::to_string(w.address), w.mask);
    for (const auto& c : flash.counters())
        out.push_back("flash.block " + std::to_string(c.address) + " erases " + std::to_string(c.erases) +
                      " programs " + std::to_string(c.programs) + " reads " + std::to_string(c.reads));
    return out;
}

// The first place where two byte runs differ, in words; "" when they agree.
std::string FirstByteDifference(const uint8_t* a, const uint8_t* b, size_t n, const char* what) {
    const auto at = std::mismatch(a, a + n, b).first - a;
    if (size_t(at) == n) return "";
    char text[96];
    std::snprintf(text, sizeof text, "%s differ first at %zXh: %02Xh and %02Xh", what, size_t(at), a[at], b[at]);
    return text;
}

// The first line in which two texts differ; "" when they agree.
std::string FirstLineDifference(const std::string& a, const std::string& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int n = 1;; n++) {
        const bool moreA = bool(std::getline(sa, la)), moreB = bool(std::getline(sb, lb));
        if (!moreA && !moreB) return "";
        if (!moreA || !moreB || la != lb) return "line " + std::to_string(n) + ":\n  " + la + "\n  " + lb;
    }
}

void ExpectAlike(vpc::Pc& fresh, vpc::Pc& reset) {
    EXPECT_EQ(Portrait(fresh), Portrait(reset));
    ASSERT_EQ(fresh.memory().size(), reset.memory().size());
    const vpc::Memory& a = fresh.memory();
    const vpc::Memory& b = reset.memory();
    EXPECT_EQ(FirstByteDifference(a.data(), b.data(), a.size(), "memory"), "");
    const std::vector<uint8_t>& fa = fresh.flash().contents();
    const std::vector<uint8_t>& fb = reset.flash().contents();
    ASSERT_EQ(fa.size(), fb.size());
    EXPECT_EQ(FirstByteDifference(fa.data(), fb.data(), fa.size(), "flash contents"), "");
    EXPECT_EQ(FirstLineDifference(fresh.log().toJsonLines(), reset.log().toJsonLines()), "")
        << "the event logs differ";
}

struct ResetCase {
    const char* name;
    std::function<void(vpc::BoardProfile&)> board;
    std::vector<std::string> args;  // the program's run, after its name
};

void PrintTo(const ResetCase& c, std::ostream* os) { *os << c.name; }

class Reset : public ::testing::TestWithParam<ResetCase> {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vpc-reset-" + std::to_string(::getpid()) + "-" +
                                                         GetParam().name);
        std::filesystem::create_directories(dir_ / "SUB");
        board_ = vpc::DemoBoard();
        board_.extendedKiB = 2048;
        GetParam().board(board_);
        vpc::BoardProfile newer = board_;
        const std::vector<uint8_t> rom = vpc::BuildRomPreset("demo-new", newer);
        std::ofstream(dir_ / "NEW.ROM", std::ios::binary).write(reinterpret_cast<const char*>(rom.data()),
                                                                 std::streamsize(rom.size()));
    }
    void TearDown() override {
        VirtualMachineAttach(nullptr, 0);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The program's run on `pc`, as kovsim starts it: a PSP, the near area,
    // the program's state as in a new process, the save file not there yet.
    void RunProgram(vpc::Pc& pc) {
        std::filesystem::remove(dir_ / "SAVE.BIN");
        const uint16_t psp = pc.dos().allocate(0x10, 0x0008);
        ASSERT_NE(psp, 0);
        pc.dos().enterProgram(psp);
        const uint16_t near = pc.dos().allocate(0x1000, psp);
        ASSERT_NE(near, 0);
        VirtualMachineAttach(&pc, uint32_t(near) << 4);
        ResetProgramState();
        std::vector<std::string> storage{"KOVDOS.EXE"};
        storage.insert(storage.end(), GetParam().args.begin(), GetParam().args.end());
        std::vector<char*> argv;
        for (auto& s : storage) argv.push_back(s.data());
        argv.push_back(nullptr);
        try {
            KovdosMain(int(storage.size()), argv.data());
        } catch (const VirtualMachineStopped&) {
        }
        VirtualMachineAttach(nullptr, 0);
    }

    // Leaves every device in the middle of something after a whole run.
    void Disturb(vpc::Pc& pc) {
        RunProgram(pc);
        auto call = [&](uint8_t vector, uint32_t eax, uint32_t ebx = 0, uint32_t edx = 0, uint16_t ds = 0) {
            vpc::Regs r;
            r.eax = eax;
            r.ebx = ebx;
            r.edx = edx;
            r.ds = ds;
            pc.interrupt(vector, r);
            return r;
        };
        const uint32_t scratch = uint32_t(pc.dos().allocate(0x100, 0x0008)) << 4;
        pc.memory().write(scratch, "NEW.ROM", 8);
        pc.memory().write(scratch + 0x10, "SUB", 4);
        call(0x21, 0x3D00, 0, scratch & 0xF, uint16_t(scratch >> 4));         // a file left open
        call(0x21, 0x3B00, 0, (scratch + 0x10) & 0xF, uint16_t((scratch + 0x10) >> 4));  // in SUB
        call(0x21, 0x3301, 0, 1);                                              // BREAK ON
        call(0x21, 0x0200, 0, 'x');                                            // console text
        call(0x1A, 0x0200);                                                    // the clock on
        call(0x15, 0x2502, 0x1234);                                            // the flag word
        if (pc.board().xms) {
            vpc::Regs r;
            r.eax = 0x0900;
            r.edx = 64;
            pc.farCall(pc.xmsEntry(), r);  // a block, locked, and A20 held
            r.edx = r.edx & 0xFFFF;
            r.eax = 0x0C00;
            pc.farCall(pc.xmsEntry(), r);
            r.eax = 0x0500;
            pc.farCall(pc.xmsEntry(), r);
        }
        pc.portOut(0x70, 0x8A, {});  // NMI masked, an index set
        pc.portOut(0x64, 0xD1, {});  // a keyboard-controller command waiting for its data
        pc.portOut(0x92, 0x0E, {});  // port 92h's gate, and bits it keeps
        pc.portOut(pc.board().port, vpc::kCmdOpen, {});
        pc.flash().erase(pc.flash().base(), pc.flash().eraseGranularity());
        pc.flash().setWeakCells({{pc.flash().base() + 0x10, 0x04}});
        pc.firmware().watchReads(std::vector<uint8_t>(pc.flash().size(), 0x00));  // reads would all differ
        pc.flash().setWriteProtect(true);
        pc.memory().setA20(!pc.memory().a20());
        pc.memory().fill(0x150000, 0xA5, 0x3000);
        pc.cpu().dsLimit = pc.cpu().esLimit = 0xFFFFFFFFu;
        pc.cpu().interruptsEnabled = false;
        pc.setStop({vpc::Stop::Fault, 0, "left stopped"});
    }

    std::filesystem::path dir_;
    vpc::BoardProfile board_;
};

TEST_P(Reset, LooksAndRunsLikeANewPc) {
    vpc::Pc fresh(board_, dir_.string());
    vpc::Pc reused(board_, dir_.string());
    Disturb(reused);
    reused.reset();
    ExpectAlike(fresh, reused);
    RunProgram(fresh);
    RunProgram(reused);
    ExpectAlike(fresh, reused);
    EXPECT_NE(fresh.log().events().size(), 0u);
}

// A Pc reset with another board is the new Pc of that board, also when the
// memory size changes.
TEST_P(Reset, WithAnotherBoardLooksLikeANewPcOfIt) {
    vpc::BoardProfile other = vpc::DemoBoard();
    for (uint32_t kib : {board_.extendedKiB, board_.extendedKiB + 1}) {
        SCOPED_TRACE(kib);
        other.extendedKiB = kib;
        vpc::Pc fresh(other, dir_.string());
        vpc::Pc reused(board_, dir_.string());
        Disturb(reused);
        reused.reset(other);
        ExpectAlike(fresh, reused);
    }
}

// Whoever listens to the A20 line (the cpu engine maps memory by it) hears
// of a reset once, and only when the line is not as it was.
TEST_P(Reset, TellsTheA20ListenerOnceWhenTheLineChanged) {
    vpc::Pc pc(board_, dir_.string());
    const bool atStart = pc.memory().a20();
    std::vector<bool> told;
    pc.memory().onA20Change = [&](bool on) { told.push_back(on); };
    pc.reset();
    EXPECT_TRUE(told.empty());
    pc.memory().setA20(!atStart);
    told.clear();
    pc.reset();
    EXPECT_EQ(told, std::vector<bool>{atStart});
    EXPECT_EQ(pc.memory().a20(), atStart);
}

// Faults that fire once (used up by the first run, so a reset must bring
// them back), a disk that the first run's save fills nearly, a Ctrl-C.
void Faults(vpc::BoardProfile& b) {
    b.faults = {{"erase_fail", std::nullopt, 1, 0, 0},
                {"read_bit_flip", std::nullopt, 1, 2, 0},
                {"write_fail", std::nullopt, 1, 3, 0},
                {"ctrl_break", std::nullopt, 1, 4, 0},
                {"disk_full", std::nullopt, -1, 0, 600 * 1024}};
}

INSTANTIATE_TEST_SUITE_P(
    Boards, Reset,
    ::testing::Values(ResetCase{"xms_update_with_save", [](vpc::BoardProfile& b) { Faults(b); },
                                {"/iNEW.ROM", "/oSAVE.BIN", "/pC"}},
                      ResetCase{"flat_path_kbc_a20_ems",
                                [](vpc::BoardProfile& b) {
                                    Faults(b);
                                    b.xms = false;
                                    b.ems = true;
                                    b.a20Bios = false;
                                    b.a20AtStart = true;
                                    b.a20Gates = "either";
                                    b.seed = 7;
                                },
                                {"/iNEW.ROM", "/oSAVE.BIN", "/pV"}}),
    [](const ::testing::TestParamInfo<ResetCase>& info) { return std::string(info.param.name); });

}  // namespace
