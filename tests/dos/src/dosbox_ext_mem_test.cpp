// EXTMEM.EXE (tests/dos/prog/extmem.cpp) under DOSBox: the program's extended
// memory code through DOSBox's own XMS driver, and with XMS switched off
// through flat real mode, A20 and DOSBox's INT 15h answers. The program checks
// the bytes and the state itself, one line per check; its exit code is 0 only
// when all of them passed.
#include <gtest/gtest.h>

#include <string>

#include "tests/dos/src/dosbox_runner.h"

namespace {

struct ExtMemCase {
    const char* name;
    const char* args;
    DosboxConfig config;
};

void PrintTo(const ExtMemCase& c, std::ostream* os) { *os << "EXTMEM " << c.args; }

const ExtMemCase kCases[] = {
    {"XmsDriver", "XMS", {true, true, true}},
    // DOSBox's EMS, like its XMS, makes INT 15h AH=88h answer 0 KiB, which would
    // leave the flat path without memory: both off.
    {"FlatRealMode", "FLAT", {false, false, false}},
};

class DosboxExtMem : public DosboxTest<ExtMemCase> {
protected:
    DosboxExtMem() : DosboxTest(EXTMEM_EXE_PATH) {}
};

TEST_P(DosboxExtMem, EveryCheckPasses) {
    const ExtMemCase& c = GetParam();
    DosboxRun run = Run(c.args, c.config);
    std::string output = NormaliseLineEnds(run.output);

    EXPECT_EQ(run.exitCode, 0) << output << "DOSBox log:\n" << run.log;
    // Exit code 0 from a program that stopped early would not count.
    const std::string last = "all checks passed\n";
    EXPECT_TRUE(output.size() >= last.size() &&
                output.compare(output.size() - last.size(), last.size(), last) == 0)
        << output;
}

INSTANTIATE_TEST_SUITE_P(Paths, DosboxExtMem, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ExtMemCase>& i) {
                             return i.param.name;
                         });

}  // namespace
