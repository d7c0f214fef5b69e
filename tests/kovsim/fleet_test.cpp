// kovsim fleet: the update rehearsed on a folder of saved flashes, one row per
// board, run as a user runs it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/scenarios/kovsim_process.h"
#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace kovsim_test {
namespace {

std::string bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// The line of `text` that starts with `start` ("" when there is none).
std::string lineOf(const std::string& text, const std::string& start) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        if (text.compare(at, start.size(), start) == 0) return text.substr(at, end - at);
        at = end + 1;
    }
    return "";
}

// Saves of every kind a fleet has: boards that take the update, one whose
// flash is write-protected and one whose writes fail (each with a TAG.toml),
// one that holds the image already, a save of the wrong size; and beside
// them the image itself and a file that is no save.
class FleetFolder : public ::testing::Test {
protected:
    void SetUp() override {
        const vpc::BoardProfile demo = vpc::DemoBoard();
        WriteFile(dir.file("NEW.ROM"), bytes(vpc::BuildRomPreset("demo-new", demo)));
        const std::string old = bytes(vpc::BuildRomPreset("demo-old", demo));
        saves = dir.file("saves");
        std::filesystem::create_directory(saves);
        for (const char* tag : {"B1", "B2", "B3"}) WriteFile(saves + "/" + tag + ".ROM", old);
        WriteFile(saves + "/B2.toml", "name = \"wp\"\nwriteProtect = true\n");
        WriteFile(saves + "/b3.TOML",
                  "name = \"fails\"\nfaults = [ { kind = \"write_fail\", address = 0x90000, count = 7 } ]\n");
        WriteFile(saves + "/b4.rom", ReadFile(dir.file("NEW.ROM")));
        WriteFile(saves + "/B5.ROM", old.substr(0, 4096));
        WriteFile(saves + "/NEW.ROM", ReadFile(dir.file("NEW.ROM")));
        WriteFile(saves + "/NOTES.TXT", "not a save");
    }
    TempDir dir;
    std::string saves;
};

TEST_F(FleetFolder, RowPerBoardTotalAndStatusTellWhichBoardsWouldNotEndWell) {
    ProcessResult r = RunKovsim({"fleet", "--image", dir.file("NEW.ROM"), "--jobs", "2", "--csv", dir.file("rows.csv"),
                                 saves},
                                dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    const struct {
        const char* tag;
        std::vector<std::string> pieces;  // in this order on its row
    } rows[] = {
        {"B1  ", {"00h NO_FLASH_ERROR", "8       8    0  yes", "1.71", "equals the image"}},
        // The outcomes that share FDh by default are told apart.
        {"B2  ", {"FDh ERROR_NO_BIOS_SUPPORT", "0       0    8  no", "0.00", "differs in 8 of 8 blocks"}},
        {"B3  ", {"44h ERROR_WRITE_FLASH", "7       1    1  no", "1.11", "differs in 7 of 8 blocks"}},
        {"b4  ", {"00h NO_FLASH_ERROR", "0       0    8  no", "0.00", "equals the image"}},
        {"B5  ", {"error: ", "B5.ROM: flash contents file is 4096 bytes"}},
    };
    for (const auto& row : rows) {
        const std::string line = lineOf(r.out, row.tag);
        size_t at = 0;
        for (const std::string& piece : row.pieces) {
            at = line.find(piece, at);
            EXPECT_NE(at, std::string::npos) << row.tag << "lacks " << piece << ":\n" << r.out;
        }
    }
    EXPECT_EQ(lineOf(r.out, "NEW"), "") << "the image is no board";
    EXPECT_EQ(lineOf(r.out, "B3: "), "B3: stopped in 00090000h: failed after 6 retries (write refused)") << r.out;
    EXPECT_NE(r.out.find("total: 5 boards: 2 would end 00h with the flash equal to NEW.ROM, 3 would not;"),
              std::string::npos)
        << r.out;

    const std::string csv = ReadFile(dir.file("rows.csv"));
    EXPECT_NE(csv.find("\nB2,B2.toml,exit,FD,ERROR_NO_BIOS_SUPPORT,253,8,0,0,8,no,0,no,8,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nB3,b3.TOML,exit,44,ERROR_WRITE_FLASH,68,8,7,1,1,no,1114000,no,7,"
                       "erased 00090000h-000EFFFFh (6 blocks); as the run found it 000F0000h (boot block),"
                       "00090000h: failed after 6 retries (write refused),no,\n"),
              std::string::npos)
        << csv;
    EXPECT_NE(csv.find("\nb4,demo,exit,00,NO_FLASH_ERROR,0,8,0,0,8,no,0,yes,0,,,yes,\n"), std::string::npos) << csv;

    // KOVDOS.EXE itself gives the same rows.
    ProcessResult cpu = RunKovsim({"fleet", "--engine", "cpu", "--image", dir.file("NEW.ROM"), saves}, dir.path());
    EXPECT_EQ(cpu.status, 1) << cpu.err;
    EXPECT_EQ(cpu.out, r.out);
}

// --board serves the saves without a profile of their own.
TEST_F(FleetFolder, BaseBoardServesTheSavesWithoutTheirOwn) {
    WriteFile(dir.file("base.toml"), "name = \"base\"\nwriteProtect = true\n");
    ProcessResult r = RunKovsim({"fleet", "--image", dir.file("NEW.ROM"), "--board", dir.file("base.toml"), "--csv",
                                 dir.file("rows.csv"), saves},
                                dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string csv = ReadFile(dir.file("rows.csv"));
    EXPECT_NE(csv.find("\nB1,base.toml,exit,FD,ERROR_NO_BIOS_SUPPORT,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nB3,b3.TOML,exit,44,ERROR_WRITE_FLASH,"), std::string::npos) << csv;
}

// An image that asks for a reset ends every update with the reset: with the
// flash equal to the image, that is the ending it was made for.
TEST_F(FleetFolder, ResetTheImageAsksForCountsAsDone) {
    vpc::RomSettings settings = vpc::RomPreset("demo-new", vpc::DemoBoard());
    vpc::BlockInfoEntrySpec reset;  // bit 1 of the version: a reset after the update
    reset.version = 0x0202;
    reset.start = 0x80000;
    reset.size = 0x70000;
    settings.entries = {reset};
    WriteFile(dir.file("RESET.ROM"), bytes(vpc::BuildRom(settings)));
    // Two boards of the old flash; a file NEW.ROM is one more board now.
    for (const char* save : {"B2.ROM", "B3.ROM", "B5.ROM", "b4.rom"}) std::filesystem::remove(saves + "/" + save);
    std::filesystem::rename(saves + "/NEW.ROM", saves + "/B6.ROM");
    WriteFile(saves + "/B6.ROM", ReadFile(saves + "/B1.ROM"));
    ProcessResult r = RunKovsim({"fleet", "--image", dir.file("RESET.ROM"), saves}, dir.path());
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(lineOf(r.out, "B1  ").find("reset (192)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("total: 2 boards: 2 would end 00h with the flash equal to RESET.ROM, 0 would not;"),
              std::string::npos)
        << r.out;
}

}  // namespace
}  // namespace kovsim_test
