// Runs of the program one after the other on one board: each run starts from
// the flash that the run before it left (kovsim --flash-out, then a board
// whose flashFile is that file), on both engines. Every sequence ends with a
// flash that equals its last run's file: what 00h promises holds across runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/scenarios/kovsim_process.h"

namespace kovsim_test {
namespace {

struct Step {
    std::vector<std::string> args;  // the program's arguments
    int exitCode;
    std::string faults;  // the board's faults for this run (a TOML array's items), or ""
};

struct Sequence {
    const char* name;
    Build build;
    // Changes to DEMO.ROM, as kovsim make-rom writes it for the demo board.
    std::function<void(std::string&)> editImage;
    std::vector<Step> steps;
    std::string finalFile;  // the file the flash must equal at the end
};

void Put32(std::string& image, uint32_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image[at + i] = static_cast<char>(value >> (8 * i));
}

// An NC-block header at image offset `at` (flash address 80000h + at) whose
// region is `size` bytes long.
std::function<void(std::string&)> NcBlock(uint32_t at, uint32_t size) {
    return [=](std::string& image) {
        image.replace(at, 8, "ZULNCBLK");
        Put32(image, at + 12, size);
    };
}

std::string DemoBoard(const std::string& flashFile, const std::string& faults) {
    std::string toml = ReadFile(std::string(KOVDOS_SOURCE_DIR) + "/boards/demo.toml");
    if (!flashFile.empty()) toml += "\nflashFile = \"" + flashFile + "\"\n";
    if (!faults.empty()) toml += "\nfaults = [ " + faults + " ]\n";
    return toml;
}

std::string PrintName(const testing::TestParamInfo<Sequence>& info) { return info.param.name; }

class Sequences : public testing::TestWithParam<Sequence> {};

TEST_P(Sequences, EachRunEndsAsItSaysAndTheFlashHoldsTheFile) {
    const Sequence& s = GetParam();
    std::string flashes[2];
    for (int e = 0; e < 2; ++e) {
        const std::string engine = e == 0 ? "native" : "cpu";
        TempDir dir;
        ProcessResult made = RunKovsim({"make-rom", "DEMO.ROM"}, dir.path(), s.build);
        ASSERT_EQ(made.status, 0) << made.err;
        if (s.editImage) {
            std::string image = ReadFile(dir.file("DEMO.ROM"));
            s.editImage(image);
            WriteFile(dir.file("DEMO.ROM"), image);
        }
        std::string previous;
        for (size_t i = 0; i < s.steps.size(); ++i) {
            const Step& step = s.steps[i];
            const std::string board = "board" + std::to_string(i) + ".toml";
            const std::string out = "flash" + std::to_string(i) + ".bin";
            WriteFile(dir.file(board), DemoBoard(previous, step.faults));
            std::vector<std::string> args = {"--engine", engine, "--board", board, "--flash-out", out, "--"};
            args.insert(args.end(), step.args.begin(), step.args.end());
            ProcessResult r = RunKovsim(args, dir.path(), s.build);
            ASSERT_EQ(r.status, step.exitCode) << engine << ", run " << i + 1 << ":\n" << r.out << r.err;
            previous = out;
        }
        flashes[e] = ReadFile(dir.file(previous));
        EXPECT_TRUE(flashes[e] == ReadFile(dir.file(s.finalFile)))
            << engine << ": the flash after the last run is not " << s.finalFile;
    }
    EXPECT_TRUE(flashes[0] == flashes[1]) << "the engines leave different flashes";
}

const std::vector<std::string> kPartial = {"/q", "/k", "/iDEMO.ROM"};
const std::vector<std::string> kWhole = {"/q", "/iDEMO.ROM"};
const std::vector<std::string> kSave = {"/q", "/iBACKUP.ROM"};
const std::vector<std::string> kSaveAsIs = {"/q", "/pR", "/iBACKUP.ROM"};
const char* const kEraseFailsAtA0000 = "{ kind = \"erase_fail\", address = 0xA0000, count = -1 }";

INSTANTIATE_TEST_SUITE_P(
    Runs, Sequences,
    testing::Values(
        // A /k update leaves the flash's version records as they were: a plain
        // update of the same image afterwards programs every block that differs.
        Sequence{"nc_update_without_an_nc_block_then_whole", Build::Configured, nullptr,
                 {{kPartial, 0x00, ""}, {kWhole, 0x00, ""}}, "DEMO.ROM"},
        Sequence{"nc_update_of_e0000_then_whole", Build::Configured, NcBlock(0x60000, 0x10000),
                 {{kPartial, 0x00, ""}, {kWhole, 0x00, ""}}, "DEMO.ROM"},
        Sequence{"nc_update_over_the_records_block_then_whole", Build::Configured, NcBlock(0x60000, 0x20000),
                 {{kPartial, 0x00, ""}, {kWhole, 0x00, ""}}, "DEMO.ROM"},
        Sequence{"release_nc_update_of_e0000_then_whole", Build::Release, NcBlock(0x60000, 0x10000),
                 {{kPartial, 0x00, ""}, {kWhole, 0x00, ""}}, "DEMO.ROM"},
        Sequence{"release_nc_update_over_the_records_block_then_whole", Build::Release,
                 NcBlock(0x60000, 0x20000), {{kPartial, 0x00, ""}, {kWhole, 0x00, ""}}, "DEMO.ROM"},
        // An update that fails after its erase pass began leaves blocks erased
        // under version records that still claim the old BIOS: programming the
        // save made just before brings the old BIOS back whole.
        Sequence{"failed_update_then_its_save", Build::Configured, nullptr,
                 {{{"/q", "/oBACKUP.ROM", "/iDEMO.ROM"}, 0x43, kEraseFailsAtA0000}, {kSave, 0x00, ""}}, "BACKUP.ROM"},
        Sequence{"release_failed_update_then_its_save", Build::Release, nullptr,
                 {{{"/q", "/oBACKUP.ROM", "/iDEMO.ROM"}, 0x43, kEraseFailsAtA0000}, {kSave, 0x00, ""}}, "BACKUP.ROM"},
        // The way back after an update that went through: the newer versions
        // keep a plain update of the save from the main blocks; /pR programs it.
        Sequence{"update_then_its_save_as_it_is", Build::Configured, nullptr,
                 {{{"/q", "/oBACKUP.ROM", "/iDEMO.ROM"}, 0x00, ""}, {kSaveAsIs, 0x00, ""}}, "BACKUP.ROM"},
        Sequence{"release_update_then_its_save_as_it_is", Build::Release, nullptr,
                 {{{"/q", "/oBACKUP.ROM", "/iDEMO.ROM"}, 0x00, ""}, {kSaveAsIs, 0x00, ""}}, "BACKUP.ROM"}),
    PrintName);

}  // namespace
}  // namespace kovsim_test
