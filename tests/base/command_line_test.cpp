// The switches: which command lines are accepted and what each one sets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/command_line.h"

namespace {

struct Flags {
    uint16_t accepted;
    uint16_t save, program, romIdCheck, bootBlock, pn, clearCmos, verbose, quiet, ncbOnly;
    uint8_t s;
    uint16_t runState;
    const char* romName;
    const char* saveName;
};

struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program name
    uint16_t engineering;
    Flags expected;
};

// name, args, engineering, then the flags: accepted, save, program, romIdCheck, bootBlock, pn,
// clearCmos, verbose, quiet, ncbOnly, s, runState, romName, saveName
const Case kCases[] = {
    {"Empty", {}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, "", ""}},
    {"Help", {"/h"}, 1, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, "", ""}},
    {"HelpUpperCase", {"/H"}, 1, {1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, "", ""}},
    {"VerboseAloneRefused", {"/pV"}, 1, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, "", ""}},
    {"QuietAloneRefused", {"/q"}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, "", ""}},
    {"NcbOnlyAloneRefused", {"/k"}, 1, {0, 0, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, "", ""}},
    {"RomFileUpperCaseKey", {"/Ifile.rom"}, 1, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "file.rom", ""}},
    {"RomFileKeepsItsCase", {"/iFile.Rom"}, 1, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "File.Rom", ""}},
    {"SaveFile", {"/oSAVE.BIN"}, 1, {1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, "", "SAVE.BIN"}},
    {"SaveWithoutName", {"/o"}, 1, {1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, "", ""}},
    // A blank after the key: "/i" with an empty name, then an unknown argument.
    {"BlankAfterRomKeyRefused", {"/i", "file.rom"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "", ""}},
    {"LastRomFileWins", {"/ia.rom", "/ib.rom"}, 1, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "b.rom", ""}},
    {"LetterGroup", {"/ia.rom", "/pbcv"}, 1, {1, 0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 0, "a.rom", ""}},
    {"LetterGroupUpperCase", {"/ia.rom", "/PBCVN"}, 1, {1, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, "a.rom", ""}},
    {"EmptyLetterGroup", {"/ia.rom", "/p"}, 1, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"UnknownLetterRefused", {"/ia.rom", "/pX"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"RepeatedLetter", {"/ia.rom", "/pvv"}, 1, {1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0, "a.rom", ""}},
    {"TwoLetterGroups", {"/ia.rom", "/pV", "/pC"}, 1, {1, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 0, "a.rom", ""}},
    // Malformed switches still set their flag, and the command line is refused.
    {"QuietWithTrailingRefused", {"/ia.rom", "/qq"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, "a.rom", ""}},
    {"HelpWithTrailingRefused", {"/ia.rom", "/hx"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 1, "a.rom", ""}},
    {"SWithTrailingRefused", {"/ia.rom", "/s1"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 16, 0, "a.rom", ""}},
    {"NWithTrailingRefused", {"/ia.rom", "/nn"}, 1, {0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"NcbOnlyIgnoresTrailing", {"/ia.rom", "/kxyz"}, 1, {1, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, "a.rom", ""}},
    {"SQuietAndN", {"/ia.rom", "/s", "/q", "/n"}, 1, {1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 16, 0, "a.rom", ""}},
    {"BareWordRefused", {"/ia.rom", "x"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"LoneSlashRefused", {"/ia.rom", "/"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"EmptyArgumentRefused", {"/ia.rom", ""}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"UnknownSwitchRefused", {"/ia.rom", "/z"}, 1, {0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    // A release build accepts /n, /pB and /pN and changes nothing for them.
    {"ReleaseIgnoresEngineering", {"/ia.rom", "/n", "/pBN"}, 0, {1, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
    {"EngineeringSwitches", {"/ia.rom", "/n", "/pBN"}, 1, {1, 0, 1, 0, 1, 1, 0, 0, 0, 0, 0, 0, "a.rom", ""}},
};

class CommandLine : public ::testing::TestWithParam<Case> {
protected:
    void TearDown() override { engineeringBuild = saved_; }
    uint16_t saved_ = engineeringBuild;
};

// The arguments live until the next parse, as a program's do for its run.
uint16_t Parse(const std::vector<std::string>& args) {
    static std::vector<std::string> storage;
    storage.clear();
    storage.push_back("KOVDOS.EXE");
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return ParseCommandLine(static_cast<int>(storage.size()), argv.data());
}

TEST_P(CommandLine, SetsFlagsAndDecides) {
    const Case& c = GetParam();
    engineeringBuild = c.engineering;
    // Flags left over from an earlier parse must not leak into this one.
    Parse({"/ixx", "/oyy", "/pbcvn", "/q", "/k", "/s", "/n", "/h"});
    const Flags& e = c.expected;
    EXPECT_EQ(Parse(c.args), e.accepted);
    if (c.args.empty()) return;  // refused at once; nothing else is looked at
    EXPECT_EQ(optSaveBios, e.save);
    EXPECT_EQ(optProgramBios, e.program);
    EXPECT_EQ(optRomIdCheck, e.romIdCheck);
    EXPECT_EQ(optBootBlock, e.bootBlock);
    EXPECT_EQ(optPN, e.pn);
    EXPECT_EQ(optClearCmos, e.clearCmos);
    EXPECT_EQ(optVerbose, e.verbose);
    EXPECT_EQ(optQuiet, e.quiet);
    EXPECT_EQ(optNcbOnly, e.ncbOnly);
    EXPECT_EQ(optS, e.s);
    EXPECT_EQ(runState, e.runState);
    EXPECT_STREQ(romFileName, e.romName);
    EXPECT_STREQ(saveFileName, e.saveName);
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLine, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// /pR, in both builds, and never together with /k: the whole file as it is
// and only its NC block cannot both be programmed.
TEST(CommandLineAsIs, LetterRInBothBuildsAndNotWithK) {
    const uint16_t saved = engineeringBuild;
    for (uint16_t engineering : {0, 1}) {
        engineeringBuild = engineering;
        EXPECT_EQ(Parse({"/ia.rom", "/pR"}), 1);
        EXPECT_EQ(optPR, 1);
        EXPECT_EQ(Parse({"/ia.rom", "/pvr"}), 1);
        EXPECT_EQ(optPR, 1);
        EXPECT_EQ(Parse({"/ia.rom"}), 1);
        EXPECT_EQ(optPR, 0);
        EXPECT_EQ(Parse({"/ia.rom", "/pR", "/k"}), 0);
        EXPECT_EQ(Parse({"/k", "/ia.rom", "/pr"}), 0);
        EXPECT_EQ(refusal, REFUSED_CONFLICT);
    }
    engineeringBuild = saved;
}

// What a refused parse names (the first argument at fault) and why; /?
// is accepted like /h and asks for the switch list.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;
    uint16_t accepted;
    uint8_t refusal;
    const char* refused;  // the argument named, or null
    uint16_t switchList;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

const RefusalCase kRefusals[] = {
    {"NoArgument", {}, 0, REFUSED_NOTHING, nullptr, 0},
    {"Accepted", {"/ia.rom", "/q"}, 1, REFUSED_NOTHING, nullptr, 0},
    {"NoAction", {"/q", "/pV", "/k"}, 0, REFUSED_NO_ACTION, nullptr, 0},
    {"UnknownSwitch", {"/ia.rom", "/x"}, 0, REFUSED_ARGUMENT, "/x", 0},
    {"FirstOfSeveral", {"/x", "/ia.rom", "/y", "/qq"}, 0, REFUSED_ARGUMENT, "/x", 0},
    {"MalformedSwitch", {"/ia.rom", "/qq"}, 0, REFUSED_ARGUMENT, "/qq", 0},
    {"BadLetter", {"/ia.rom", "/pcX"}, 0, REFUSED_ARGUMENT, "/pcX", 0},
    {"NoSwitch", {"/ia.rom", "a.rom"}, 0, REFUSED_ARGUMENT, "a.rom", 0},
    {"FaultWithoutAction", {"/q", "/z"}, 0, REFUSED_ARGUMENT, "/z", 0},
    {"TooLong", {"/ia.rom", "/o" + std::string(130, 's')}, 0, REFUSED_ARGUMENT, nullptr, 0},
    {"SwitchList", {"/?"}, 1, REFUSED_NOTHING, nullptr, 1},
    {"SwitchListWithOthers", {"/ia.rom", "/?"}, 1, REFUSED_NOTHING, nullptr, 1},
    {"SwitchListMalformed", {"/?h"}, 0, REFUSED_ARGUMENT, "/?h", 1},
};

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, NamesTheFirstArgumentAtFault) {
    const RefusalCase& c = GetParam();
    Parse({"/x"});  // a refusal left over from an earlier parse must not leak into this one
    EXPECT_EQ(Parse(c.args), c.accepted);
    EXPECT_EQ(refusal, c.refusal);
    if (c.refused != nullptr) {
        ASSERT_NE(refusedArgument, nullptr);
        EXPECT_STREQ(refusedArgument, c.refused);
    } else if (c.refusal == REFUSED_ARGUMENT) {
        ASSERT_NE(refusedArgument, nullptr);
        EXPECT_EQ(std::string(refusedArgument), c.args.back());
    } else {
        EXPECT_EQ(refusedArgument, nullptr);
    }
    EXPECT_EQ(optSwitchList, c.switchList);
    if (c.switchList) EXPECT_EQ(runState, RUN_HELP);
}

INSTANTIATE_TEST_SUITE_P(Table, Refusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& i) { return std::string(i.param.name); });

// The file names have 128-byte buffers: an argument that does not fit is
// refused, never cut to a different name.
TEST(CommandLineLength, LongestArgumentFitsAndLongerIsRefused) {
    std::string name127(125, 'n');  // "/i" + 125 = 127 characters
    EXPECT_EQ(Parse({"/i" + name127}), 1);
    EXPECT_EQ(std::string(romFileName), name127);

    EXPECT_EQ(Parse({"/i" + name127 + "X"}), 0);
    EXPECT_EQ(badArgument, 1);
    EXPECT_STREQ(romFileName, "");
    EXPECT_EQ(Parse({"/h", "/o" + std::string(300, 's')}), 0);
    EXPECT_STREQ(saveFileName, "");
}

}  // namespace
