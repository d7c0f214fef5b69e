// kovsim's own command line, its statuses and make-rom, run as a child
// process like a user runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/scenarios/kovsim_process.h"
#include "tools/kovsim/ending.h"
#include "vpc/board.h"
#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace kovsim_test {
namespace {

TEST(KovsimCommandLine, HelpOnBothEnginesPrintsTheSameTextAndExitsZero) {
    TempDir dir;
    ProcessResult cpu = RunKovsim({"--", "/h"}, dir.path());
    ProcessResult native = RunKovsim({"--engine", "native", "--", "/h"}, dir.path());
    ProcessResult verb = RunKovsim({"run", "--engine", "native", "--", "/h"}, dir.path());
    EXPECT_EQ(cpu.status, 0) << cpu.err;
    EXPECT_EQ(native.status, 0) << native.err;
    EXPECT_FALSE(cpu.out.empty());
    EXPECT_EQ(cpu.out, native.out);
    EXPECT_EQ(verb.out, native.out);
    EXPECT_EQ(verb.status, 0);
}

TEST(KovsimCommandLine, HelpDocumentsVerbsAndStatuses) {
    TempDir dir;
    ProcessResult run = RunKovsim({"--help"}, dir.path());
    EXPECT_EQ(run.status, 0);
    for (const char* piece : {"--engine", "--disk", "--flash-out", "--log", "--map", "--seed", "--board",
                              "--status-file", "make-rom", "192", "196"})
        EXPECT_NE(run.out.find(piece), std::string::npos) << piece;
    ProcessResult rom = RunKovsim({"make-rom", "--help"}, dir.path());
    EXPECT_EQ(rom.status, 0);
    EXPECT_NE(rom.out.find("--boot-version"), std::string::npos);
}

struct ErrorCase {
    const char* name;
    std::vector<std::string> args;
    const char* message;  // in standard error
};

void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class KovsimErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(KovsimErrors, EndWithKovsimsOwnStatusAndSayWhy) {
    const ErrorCase& c = GetParam();
    TempDir dir;
    ProcessResult r = RunKovsim(c.args, dir.path());
    EXPECT_EQ(r.status, kovsim::kStatusError);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "nothing of the program may run";
}

const std::string kLongArgument = "/i" + std::string(130, 'A');

INSTANTIATE_TEST_SUITE_P(
    Table, KovsimErrors,
    ::testing::Values(
        ErrorCase{"unknown_engine", {"--engine", "qemu", "--", "/h"}, "engine"},
        // Only the unknown option is named, not the "--" after it.
        ErrorCase{"unknown_option", {"--frobnicate", "--", "/h"}, "not expected: --frobnicate\n"},
        ErrorCase{"missing_program", {"--program", "/nonexistent/KOVDOS.EXE", "--", "/h"}, "cannot read"},
        ErrorCase{"program_for_the_native_engine",
                  {"--engine", "native", "--program", KOVDOS_BINARY_DIR "/release/KOVDOS.EXE", "--", "/h"},
                  "--program is for the cpu engine"},
        ErrorCase{"missing_disk", {"--disk", "/nonexistent/disk", "--", "/h"}, "disk folder"},
        ErrorCase{"missing_board", {"--board", "/nonexistent/board.toml", "--", "/h"}, "board.toml"},
        ErrorCase{"zero_time_bound", {"--max-seconds", "0", "--", "/h"}, "--max-seconds: must be a number above 0"},
        // An unsigned option would take -1 as its largest value.
        ErrorCase{"negative_instruction_bound", {"--max-instructions", "-1", "--", "/h"}, "must not be negative"},
        // Every output is tried before the program runs.
        ErrorCase{"map_in_a_missing_folder", {"--map", "/nonexistent/map.svg", "--", "/h"},
                  "--map: cannot write /nonexistent/map.svg"},
        ErrorCase{"flash_out_in_a_missing_folder", {"--flash-out", "/nonexistent/after.bin", "--", "/h"},
                  "--flash-out: cannot write"},
        ErrorCase{"log_that_is_a_folder", {"--log", "/", "--", "/h"}, "--log: cannot write /"},
        ErrorCase{"status_file_in_a_missing_folder", {"--status-file", "/nonexistent/s.json", "--", "/h"},
                  "--status-file: cannot write"},
        ErrorCase{"two_outputs_one_file", {"--log", "out.txt", "--map", "./out.txt", "--", "/h"},
                  "--log and --map name the same file"},
        ErrorCase{"tail_too_long_cpu", {"--", kLongArgument}, "126"},
        ErrorCase{"tail_too_long_native", {"--engine", "native", "--", kLongArgument}, "126"},
        ErrorCase{"make_rom_without_file", {"make-rom"}, "OUT is required"},
        ErrorCase{"make_rom_bad_module", {"make-rom", "--bad-module", "99", "X.ROM"}, "modules"},
        ErrorCase{"make_rom_bad_block_info", {"make-rom", "--block-info", "2:zz", "X.ROM"}, "VERSION:START:SIZE"},
        ErrorCase{"fleet_without_image", {"fleet", "."}, "--image is required"},
        ErrorCase{"fleet_image_missing", {"fleet", "--image", "/nonexistent/NEW.ROM", "."}, "--image: cannot read"},
        ErrorCase{"fleet_base_board_refused",
                  {"fleet", "--image", KOVDOS_BINARY_DIR "/KOVDOS.EXE", "--board", "/nonexistent/base.toml", "."},
                  "base.toml"},
        ErrorCase{"fleet_folder_without_saves", {"fleet", "--image", KOVDOS_BINARY_DIR "/KOVDOS.EXE", "."},
                  "no saved flash (TAG.ROM) in ."},
        ErrorCase{"fleet_with_no_jobs", {"fleet", "--jobs", "0", "--image", "X.ROM", "."}, "--jobs"}),
    [](const ::testing::TestParamInfo<ErrorCase>& i) { return std::string(i.param.name); });

// --version names the program as the program itself shows it, for each
// kovsim its own build's.
TEST(KovsimCommandLine, VersionNamesTheProgramOfItsBuild) {
    TempDir dir;
    for (Build build : {Build::Configured, Build::Release}) {
        const ProcessResult help = RunKovsim({"--engine", "native", "--", "/h"}, dir.path(), build);
        const std::string banner = help.out.substr(0, help.out.find('\n'));
        ASSERT_NE(banner.find("Version"), std::string::npos) << help.out;
        const ProcessResult v = RunKovsim({"--version"}, dir.path(), build);
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out.rfind("kovsim, built from commit ", 0), 0u) << v.out;
        EXPECT_NE(v.out.find("\nprogram: " + banner + "\n"), std::string::npos) << v.out;
        EXPECT_NE(v.out.find(build == Build::Release ? "the release build" : "the configured build"), std::string::npos)
            << v.out;
        EXPECT_NE(v.out.find("cpu engine: " + DosProgramPath(build) + " ("), std::string::npos) << v.out;
    }
}

TEST(KovsimMakeRom, DefaultImageIsNewerInEveryBlockOfTheDemoBoard) {
    TempDir dir;
    ProcessResult r = RunKovsim({"make-rom", dir.file("NEW.ROM")}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string image = ReadFile(dir.file("NEW.ROM"));
    const vpc::BoardProfile board = vpc::DemoBoard();
    const std::vector<uint8_t> flash = vpc::FlashChip(board).contents();
    ASSERT_EQ(image.size(), flash.size());
    const std::vector<uint8_t> preset = vpc::BuildRomPreset("demo-new", board);
    EXPECT_TRUE(image == std::string(preset.begin(), preset.end()));
    const uint32_t base = 0x100000u - static_cast<uint32_t>(flash.size());
    const std::vector<vpc::BlockSpec> blocks =
        board.blocks.empty() ? vpc::DefaultBlocks(static_cast<uint32_t>(flash.size())) : board.blocks;
    ASSERT_FALSE(blocks.empty());
    for (const vpc::BlockSpec& b : blocks) {
        const uint32_t at = b.address - base;
        EXPECT_NE(image.compare(at, b.size, std::string(flash.begin() + at, flash.begin() + at + b.size)), 0)
            << "block " << std::hex << b.address << " is the same as in the flash";
    }
}

TEST(KovsimMakeRom, OptionsReachTheImage) {
    TempDir dir;
    ASSERT_EQ(RunKovsim({"make-rom", "--size", "1000", dir.file("SHORT.ROM")}, dir.path()).status, 0);
    EXPECT_EQ(ReadFile(dir.file("SHORT.ROM")).size(), 1000u);

    ASSERT_EQ(RunKovsim({"make-rom", "--boot-version", "9", "--product", "OTHER BOARD", dir.file("V.ROM")},
                        dir.path()).status, 0);
    const std::string image = ReadFile(dir.file("V.ROM"));
    const size_t record = image.rfind("$BOOTSI$");
    ASSERT_NE(record, std::string::npos);
    EXPECT_EQ(static_cast<uint8_t>(image[record + 9]), 9);
    EXPECT_NE(image.find("OTHER BOARD", record), std::string::npos);
}

// --seed stands for the profile's seed: the same run either way, another with
// another seed.
TEST(KovsimRun, SeedOptionActsAsTheProfilesSeed) {
    TempDir dir;
    const std::string faults = "faults = [ { kind = \"read_bit_flip\", count = 3 } ]\n";
    WriteFile(dir.file("seven.toml"), "name = \"flips\"\nseed = 7\n" + faults);
    WriteFile(dir.file("plain.toml"), "name = \"flips\"\n" + faults);
    auto save = [&](const std::vector<std::string>& options, const std::string& tag) {
        std::vector<std::string> args{"--engine", "native", "--disk", dir.path(), "--log", dir.file(tag + ".log")};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {"--", "/o" + tag + ".ROM"});
        RunKovsim(args, dir.path());
        std::string commands;  // the firmware commands with their checksums
        const std::string log = ReadFile(dir.file(tag + ".log"));
        for (size_t at = 0, end; at < log.size(); at = end + 1) {
            end = log.find('\n', at);
            if (end == std::string::npos) end = log.size();
            const std::string line = log.substr(at, end - at);
            if (line.find("\"kind\":\"flash_cmd\"") != std::string::npos) commands += line + "\n";
        }
        return commands;
    };
    const std::string profile = save({"--board", dir.file("seven.toml")}, "A");
    const std::string option = save({"--board", dir.file("plain.toml"), "--seed", "7"}, "B");
    const std::string other = save({"--board", dir.file("plain.toml"), "--seed", "8"}, "C");
    ASSERT_FALSE(profile.empty());
    EXPECT_TRUE(profile == option) << "--seed 7 differs from seed = 7 in the profile";
    EXPECT_FALSE(profile == other);
}

TEST(KovsimRun, WritesFlashLogMapAndStatus) {
    TempDir dir;
    ASSERT_EQ(RunKovsim({"make-rom", dir.file("DEMO.ROM")}, dir.path()).status, 0);
    ProcessResult r = RunKovsim({"--engine", "native", "--disk", dir.path(), "--flash-out", dir.file("after.bin"),
                                 "--log", dir.file("log.jsonl"), "--map", dir.file("map.svg"), "--status-file",
                                 dir.file("status.json"), "--", "/iDEMO.ROM"},
                                dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ReadFile(dir.file("after.bin")), ReadFile(dir.file("DEMO.ROM")));
    const std::string log = ReadFile(dir.file("log.jsonl"));
    EXPECT_EQ(log.rfind("{\"kind\":", 0), 0u);
    EXPECT_NE(log.find("\"kind\":\"flash_cmd\""), std::string::npos);
    const std::string map = ReadFile(dir.file("map.svg"));
    EXPECT_EQ(map.rfind("<svg", 0), 0u);
    EXPECT_NE(map.find(">verified<"), std::string::npos);
    const std::string status = ReadFile(dir.file("status.json"));
    EXPECT_EQ(status.rfind("{\"ending\":\"exit\",\"exit_code\":0,\"status\":0,\"engine\":\"native\",\"message\":\"\","
                           "\"left_behind\":[],\"blocks\":8,",
                           0),
              0u)
        << status;
    EXPECT_NE(status.find(",\"flash_now\":\"image\","), std::string::npos) << status;
    EXPECT_EQ(status.back(), '\n');
}

// A power cut inside the update's first erase, "weak": --flash-out puts the
// weak cell beside the flash file; a board started from that file meets it
// (a run that leaves the flash alone keeps it), and an update that erases its
// block clears it, on both engines alike, and leaves no sidecar behind (a
// stale one is removed).
TEST(KovsimRun, WeakCellsGoWithTheFlashFileIntoTheNextRun) {
    TempDir dir;
    ASSERT_EQ(RunKovsim({"make-rom", dir.file("DEMO.ROM")}, dir.path()).status, 0);
    ASSERT_EQ(RunKovsim({"--engine", "native", "--log", dir.file("clean.jsonl"), "--", "/q", "/iDEMO.ROM"}, dir.path())
                  .status,
              0);
    const std::string log = ReadFile(dir.file("clean.jsonl"));
    int k = 0, firstErase = 0;
    for (size_t at = log.find("\"kind\":\"flash_cmd\""); at != std::string::npos && !firstErase;
         at = log.find("\"kind\":\"flash_cmd\"", at + 1)) {
        ++k;
        if (log.compare(at + 18, 10, ",\"cmd\":34,") == 0) firstErase = k;
    }
    ASSERT_GT(firstErase, 0) << "no erase in the update";
    WriteFile(dir.file("cut.toml"),
              "faults = [ { kind = \"power_loss\", value = " + std::to_string(firstErase) + ", torn = \"weak\" } ]\n");
    ProcessResult cut = RunKovsim(
        {"--engine", "native", "--board", dir.file("cut.toml"), "--flash-out", dir.file("f1.bin"), "--", "/q", "/iDEMO.ROM"},
        dir.path());
    ASSERT_EQ(cut.status, kovsim::kStatusPowerLoss) << cut.err;
    EXPECT_NE(cut.err.find("power lost inside firmware command " + std::to_string(firstErase)), std::string::npos)
        << cut.err;
    const std::string weak = ReadFile(dir.file("f1.bin.weak"));
    ASSERT_EQ(std::count(weak.begin(), weak.end(), '\n'), 2) << weak;  // the comment and one cell
    const std::string cell = weak.substr(weak.find('\n') + 1, 8);
    EXPECT_NE(cut.err.find("kovsim: 1 weak cell left in the flash (reading 0 or 1 at random until erased):\n"
                           "kovsim:   " +
                           cell + "h bits "),
              std::string::npos)
        << cut.err;

    WriteFile(dir.file("again.toml"), "flashFile = \"f1.bin\"\n");
    ProcessResult help = RunKovsim(
        {"--engine", "native", "--board", dir.file("again.toml"), "--flash-out", dir.file("h.bin"), "--", "/h"},
        dir.path());
    EXPECT_EQ(ReadFile(dir.file("h.bin.weak")), "# weak cells of h.bin" + weak.substr(weak.find(':')));
    EXPECT_NE(help.err.find("kovsim: 1 weak cell left in the flash"), std::string::npos) << help.err;
    for (const char* engine : {"native", "cpu"}) {
        SCOPED_TRACE(engine);
        const std::string out = dir.file(std::string(engine) + ".bin");
        WriteFile(out + ".weak", weak);  // stale
        ProcessResult r = RunKovsim(
            {"--engine", engine, "--board", dir.file("again.toml"), "--flash-out", out, "--", "/q", "/iDEMO.ROM"},
            dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(ReadFile(out), ReadFile(dir.file("DEMO.ROM")));
        EXPECT_FALSE(FileExists(out + ".weak"));
        EXPECT_EQ(r.err.find("weak cell"), std::string::npos) << r.err;
    }
}

// A run that fails half-way is told the same way on standard error, in the
// status file and in the block map.
TEST(KovsimRun, FailedRunIsToldAlikeInTheSummaryTheStatusAndTheMap) {
    TempDir dir;
    ASSERT_EQ(RunKovsim({"make-rom", dir.file("DEMO.ROM")}, dir.path()).status, 0);
    WriteFile(dir.file("fails.toml"),
              "name = \"fails\"\nfaults = [ { kind = \"write_fail\", address = 0x90000, count = 7 } ]\n");
    ProcessResult r = RunKovsim({"--engine", "native", "--board", dir.file("fails.toml"), "--disk", dir.path(),
                                 "--map", dir.file("map.svg"), "--status-file", dir.file("status.json"), "--", "/q",
                                 "/iDEMO.ROM"},
                                dir.path());
    ASSERT_EQ(r.status, 0x44) << r.err;
    EXPECT_NE(r.err.find("kovsim: blocks: 7 erased, 1 written, 0 verified, 1 retried, 1 failed,\n"
                         "kovsim:   1 not reached\n"
                         "kovsim: the flash differs from the file DEMO.ROM in 7 of 8 blocks:\n"
                         "kovsim:   erased 00090000h-000EFFFFh (6 blocks)\n"
                         "kovsim:   as the run found it 000F0000h (boot block)\n"
                         "kovsim: the run stopped in 00090000h: failed after 6 retries (write refused)\n"
                         "kovsim: the program exited with code 44h ERROR_WRITE_FLASH (status 68)\n"
                         "kovsim: the flash chip was busy for "),
              std::string::npos)
        << r.err;
    const std::string map = ReadFile(dir.file("map.svg"));
    for (const char* piece :
         {">UPDATE FAILED: exit code 44h ERROR_WRITE_FLASH: a block cannot be written (status 68)</text>",
          ">command:   KOVDOS /q /iDEMO.ROM</text>", ">image:     DEMO.ROM</text>",
          ">flash:     the flash differs from the file DEMO.ROM in 7 of 8 blocks: erased 00090000h-000EFFFFh (6 "
          "blocks); as the run found it 000F0000h (boot block)</text>",
          ">STOPPED HERE</text>"})
        EXPECT_NE(map.find(piece), std::string::npos) << piece;
    EXPECT_EQ(map.find(">STOPPED HERE"), map.rfind(">STOPPED HERE")) << "one block is where the run stopped";
    // Each block's words in the status file are its words in the map.
    const std::string status = ReadFile(dir.file("status.json"));
    const size_t list = status.find("\"block_states\":[");
    ASSERT_NE(list, std::string::npos) << status;
    int blocks = 0;
    for (size_t at = status.find('"', list + 16); at < status.find(']', list); at = status.find('"', at + 1)) {
        const size_t end = status.find('"', at + 1);
        const std::string entry = status.substr(at + 1, end - at - 1);  // "00090000h failed after ..."
        const std::string title = "<title>" + entry.substr(0, 9) + ", 64 KiB" +
                                  (entry.compare(0, 9, "000F0000h") == 0 ? ", boot block" : "") + ": " +
                                  entry.substr(10) + ";";
        EXPECT_NE(map.find(title), std::string::npos) << title;
        ++blocks;
        at = end;
    }
    EXPECT_EQ(blocks, 8);
}

}  // namespace
}  // namespace kovsim_test
