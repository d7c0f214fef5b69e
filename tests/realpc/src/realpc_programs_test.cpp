// The project's DOS programs on two PCs with BIOSes of their own, Bochs (which
// enforces real-mode segment limits) and QEMU with SeaBIOS, under realpc's
// test DOS: every row runs on both. A row gives the program, its arguments,
// the files put on C:, the A20 state at the start, and what must come out:
// the exit code (per emulator where they differ), the program's output, lines
// of the test DOS, the files written. "Nothing left behind" is the test DOS's
// own verdict at the end: A20 as found, the interrupt vectors, GDTR and IDTR,
// the PIC masks, the segment limits, IF, open files and the memory arena.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/realpc/src/realpc_run.h"
#include "tools/realpc/emulator.h"

namespace fs = std::filesystem;

namespace {

enum class Program { Kovdos, Extmem, Doscheck };

// What one emulator must show.
struct Outcome {
    int exitCode = 0;
    std::string output = "";    // the program's output, line ends as LF
    bool outputIsTail = false;  // `output` is how the output ends
    bool clean = true;          // the test DOS found nothing left behind
    std::vector<std::string> lines = {};  // lines of the test DOS and the runner
};

struct Row {
    const char* name;
    Program program;
    std::vector<std::string> args;
    const char* a20Off;  // "bios", "port92", "kbc": A20 off at the start through that gate
    Outcome bochs, qemu;
    std::vector<std::pair<std::string, std::string>> files = {};  // put on C:
    bool demoRom = false;  // DEMO.ROM (kovsim make-rom) on C: too
    std::vector<std::pair<std::string, std::string>> written = {};  // files copied back, with their bytes
    std::vector<std::string> notWritten = {};
    const char* timeLimit = nullptr;
};

std::string Banner() {
    return std::string("ZUL Firmware Update Utility - Version 1.19") +
           (KOVDOS_ENGINEERING_BUILD ? "(VELD V2.36ES(07.08.31BA))" : "(VELD V2.36(07.08.31BA))") + "\n" +
           KOVDOS_BANNER_NOTICE + "\n\n";
}
const std::string kUsage = " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n";
const std::string kNoFlashService = "ASF Signature not found\n\nERROR: BIOS has no flash information available\n\n";

// What DOSCHECK DOS leaves in BIG.BIN: 65,539 bytes of its pattern.
std::string BigBin() {
    std::string s(65539, '\0');
    for (uint32_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(static_cast<uint8_t>(i * 13u + (i >> 9)));
    return s;
}

Outcome Exits(int code, std::string output = "") { return Outcome{code, std::move(output)}; }
Outcome AllPassed() { return Outcome{0, "all checks passed\n", true}; }
Outcome Fault(int code, std::vector<std::string> lines) { return Outcome{code, "", false, false, std::move(lines)}; }

Row KovdosNoService(const char* name, const char* a20) {
    Outcome o = Exits(0xFD, Banner() + kNoFlashService);
    Row r{name, Program::Kovdos, {"/iDEMO.ROM", "/oSAVE.ROM"}, a20, o, o};
    r.demoRom = true;
    r.notWritten = {"SAVE.ROM"};
    return r;
}

Row ExtmemFlat(const char* name, const char* a20) {
    return Row{name, Program::Extmem, {"FLAT"}, a20, AllPassed(), AllPassed()};
}

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = [] {
        std::vector<Row> v;
        v.push_back(ExtmemFlat("ExtmemFlat", nullptr));
        v.push_back(ExtmemFlat("ExtmemFlatA20OffThroughBios", "bios"));
        v.push_back(ExtmemFlat("ExtmemFlatA20OffThroughPort92", "port92"));
        // SeaBIOS's AX=2401h leaves A20 off when the 8042 holds it off: the
        // program confirms each switch and takes port 92h itself.
        v.push_back(ExtmemFlat("ExtmemFlatA20OffThrough8042", "kbc"));

        Outcome help = Exits(0, Banner() + kUsage);
        v.push_back(Row{"KovdosHelp", Program::Kovdos, {"/h"}, nullptr, help, help});
        Outcome refused = Exits(0x01, " Invalid switch - /x\n" + kUsage);
        v.push_back(Row{"KovdosRefusedCommandLine", Program::Kovdos, {"/x"}, nullptr, refused, refused});
        v.push_back(KovdosNoService("KovdosWithoutFlashService", nullptr));
        v.push_back(KovdosNoService("KovdosWithoutFlashServiceA20OffThroughBios", "bios"));
        v.push_back(KovdosNoService("KovdosWithoutFlashServiceA20OffThroughPort92", "port92"));
        v.push_back(KovdosNoService("KovdosWithoutFlashServiceA20OffThrough8042", "kbc"));

        Outcome services = AllPassed();
        services.lines = {"unknown function INT 21h AH=6Ch (AX=6C00h) at CS:IP "};
        Row dos{"TestDosServices", Program::Doscheck, {"DOS", "ONE", "TWO"}, nullptr, services, services};
        dos.files = {{"IN.TXT", "from the host\r\n"}};
        dos.written = {{"NEW.TXT", "hello WORLD\r\n"}, {"BIG.BIN", BigBin()}};
        dos.notWritten = {"IN.TXT"};
        v.push_back(dos);

        Outcome leak;
        leak.clean = false;
        leak.lines = {"left behind: memory block ", " (100 paragraphs) still allocated at the end",
                      "left behind: INT 60h vector 0000:1234, was ", "left behind: file LEAK.TXT still open at the end",
                      "left behind: interrupts disabled at the end", "left behind: A20 off, was on",
                      "left behind: GDTR "};
        Outcome leakBochs = leak;
        leakBochs.lines.push_back("left behind: segment limits DS 4 GiB, ES 4 GiB (were DS 64 KiB, ES 64 KiB)");
        Row leftovers{"TestDosReportsLeftovers", Program::Doscheck, {"LEAK"}, nullptr, leakBochs, leak};
        leftovers.written = {{"LEAK.TXT", ""}};
        v.push_back(leftovers);

        Outcome ud = Fault(192 + 6, {"CPU fault #UD (invalid opcode), INT 06h, at CS:IP ", ", bytes 0F 0B "});
        v.push_back(Row{"InvalidOpcode", Program::Doscheck, {"UD"}, nullptr, ud, ud});
        // Beyond a 64 KiB limit: a fault on Bochs, as on a 386; QEMU (TCG) reads on.
        const std::string read = "read beyond 64 KiB\n";
        v.push_back(Row{"ReadBeyond64KiBLimit", Program::Doscheck, {"GP"}, nullptr,
                        Fault(192 + 13, {"CPU fault #GP (general protection), INT 0Dh, at CS:IP ", ", bytes 26 67 "}),
                        Exits(0, read)});
        v.push_back(Row{"ReadBeyond64KiBInFlatMode", Program::Doscheck, {"GP", "FLAT"}, nullptr, Exits(0, read),
                        Exits(0, read)});
        v.push_back(Row{"StackBeyond64KiBLimit", Program::Doscheck, {"SS"}, nullptr,
                        Fault(192 + 12, {"CPU fault #SS (stack fault), INT 0Ch, at CS:IP ", ", bytes 67 8B"}),
                        Exits(0, read)});

        Outcome triple = Fault(224, {"realpc: triple fault (the processor shut down) at CS:IP "});
        v.push_back(Row{"TripleFault", Program::Doscheck, {"TRIPLE"}, nullptr, triple, triple});
        Outcome hang = Fault(225, {"realpc: no end within the time limit of 1 s: the emulator was stopped"});
        Row noEnd{"NoEnd", Program::Doscheck, {"HANG"}, nullptr, hang, hang};
        noEnd.timeLimit = "1";
        v.push_back(noEnd);
        return v;
    }();
    return rows;
}

std::string Normalise(const std::string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) r += s[i];
    return r;
}

struct Param {
    size_t row;
    Emulator emulator;
};
void PrintTo(const Param& p, std::ostream* os) {
    *os << Rows()[p.row].name << (p.emulator == Emulator::Bochs ? " on Bochs" : " on QEMU");
}

class RealPc : public ::testing::TestWithParam<Param> {
protected:
    static void SetUpTestSuite() {
        char pattern[] = "/tmp/kovdos-realpc-rom-XXXXXX";
        if (!REALPC_DOS_BUILT || !mkdtemp(pattern)) return;
        romDir_ = pattern;
        std::string cmd = "cd '" + romDir_.string() + "' && '" KOVSIM_PATH "' make-rom DEMO.ROM >/dev/null";
        if (std::system(cmd.c_str()) != 0) romDir_.clear();
    }
    static void TearDownTestSuite() {
        if (!romDir_.empty()) fs::remove_all(romDir_);
    }

    void SetUp() override {
        if (!REALPC_DOS_BUILT) GTEST_SKIP() << "DOS programs are not built (KOVDOS_BUILD_DOS=OFF)";
        if (!EmulatorInstalled(GetParam().emulator))
            GTEST_SKIP() << EmulatorCommand(GetParam().emulator) << " is not installed: test skipped";
        char pattern[] = "/tmp/kovdos-realpc-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
    }

    static fs::path romDir_;
    fs::path dir_;
};
fs::path RealPc::romDir_;

TEST_P(RealPc, Run) {
    const Row& row = Rows()[GetParam().row];
    bool bochs = GetParam().emulator == Emulator::Bochs;
    std::vector<std::string> options = {"--emulator", bochs ? "bochs" : "qemu"};
    if (row.a20Off) options.insert(options.end(), {"--a20-off", row.a20Off});
    if (row.timeLimit) options.insert(options.end(), {"--time-limit", row.timeLimit});
    fs::create_directories(dir_ / "in");
    for (const auto& f : row.files) {
        WriteFile(dir_ / "in" / f.first, f.second);
        options.insert(options.end(), {"--file", (dir_ / "in" / f.first).string()});
    }
    if (row.demoRom) {
        ASSERT_FALSE(romDir_.empty()) << "kovsim make-rom failed";
        options.insert(options.end(), {"--file", (romDir_ / "DEMO.ROM").string()});
    }
    std::vector<std::string> program = {row.program == Program::Kovdos   ? KOVDOS_EXE_PATH
                                        : row.program == Program::Extmem ? EXTMEM_EXE_PATH
                                                                         : DOSCHECK_EXE_PATH};
    program.insert(program.end(), row.args.begin(), row.args.end());

    RealpcResult r = RunRealpc(dir_, options, program);
    const Outcome& want = bochs ? row.bochs : row.qemu;
    std::string output = Normalise(r.output);
    std::string context = "output:\n" + output + "\nrealpc's lines:\n" + r.lines + "folder kept: " + dir_.string();

    EXPECT_EQ(r.exitCode, want.exitCode) << context;
    if (want.outputIsTail)
        EXPECT_TRUE(output.size() >= want.output.size() &&
                    output.compare(output.size() - want.output.size(), want.output.size(), want.output) == 0)
            << context;
    else
        EXPECT_EQ(output, want.output) << context;
    for (const std::string& line : want.lines) EXPECT_NE(r.lines.find(line), std::string::npos) << line << "\n" << context;
    EXPECT_EQ(r.lines.find("nothing left behind") != std::string::npos, want.clean) << context;
    if (want.clean) EXPECT_EQ(r.lines.find("left behind:"), std::string::npos) << context;
    for (const auto& f : row.written) {
        ASSERT_TRUE(fs::exists(r.out / f.first)) << f.first << " not copied back\n" << context;
        EXPECT_TRUE(ReadFile(r.out / f.first) == f.second) << f.first << " differs";
    }
    for (const auto& name : row.notWritten) EXPECT_FALSE(fs::exists(r.out / name)) << name << " was written";
}

std::vector<Param> AllParams() {
    std::vector<Param> p;
    for (size_t i = 0; i < Rows().size(); ++i) {
        p.push_back({i, Emulator::Bochs});
        p.push_back({i, Emulator::Qemu});
    }
    return p;
}

INSTANTIATE_TEST_SUITE_P(Rows, RealPc, ::testing::ValuesIn(AllParams()),
                         [](const ::testing::TestParamInfo<Param>& i) {
                             return std::string(Rows()[i.param.row].name) +
                                    (i.param.emulator == Emulator::Bochs ? "_Bochs" : "_Qemu");
                         });

}  // namespace
