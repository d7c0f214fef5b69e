// Board profiles: the sample files, and the refusal of bad TOML.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "vpc/board.h"
#include "vpc/pc.h"

namespace {

std::string BoardPath(const char* name) { return std::string(KOVDOS_SOURCE_DIR) + "/boards/" + name; }

TEST(BoardProfile, DemoFileEqualsTheBuiltInBoard) {
    vpc::BoardProfile file = vpc::LoadBoardProfile(BoardPath("demo.toml"));
    EXPECT_EQ(vpc::FirstDifference(file, vpc::DemoBoard()), "");
}

TEST(BoardProfile, SampleBoards) {
    vpc::BoardProfile hole = vpc::LoadBoardProfile(BoardPath("no-xms-hole.toml"));
    EXPECT_FALSE(hole.xms);
    ASSERT_EQ(hole.e820.size(), 7u);
    EXPECT_EQ(hole.e820[4].base, 0xF00000u);
    EXPECT_EQ(hole.e820[4].type, 2u);

    vpc::BoardProfile small = vpc::LoadBoardProfile(BoardPath("small-blocks-1m.toml"));
    EXPECT_EQ(vpc::FlashBase(small), 0u);
    EXPECT_EQ(small.blocks.size(), 27u);
    EXPECT_EQ(small.blocks.back().address, 0xFF000u);
    EXPECT_EQ(small.blocks.back().size, 0x1000u);
    EXPECT_EQ(small.bootBlockCount, 2);

    EXPECT_TRUE(vpc::LoadBoardProfile(BoardPath("write-protected.toml")).writeProtect);
    vpc::BoardProfile high = vpc::LoadBoardProfile(BoardPath("dos-high.toml"));
    EXPECT_TRUE(high.dosHigh);
    EXPECT_TRUE(high.a20AtStart);

    // Each sample boots: the firmware can publish its layout and build its ROM.
    auto dir = std::filesystem::temp_directory_path() / ("vpc-boards-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const char* name :
         {"demo.toml", "dos-high.toml", "no-xms-hole.toml", "small-blocks-1m.toml", "write-protected.toml"}) {
        SCOPED_TRACE(name);
        vpc::Pc pc(vpc::LoadBoardProfile(BoardPath(name)), dir.string());
        EXPECT_EQ(pc.stop().kind, vpc::Stop::None);
        EXPECT_EQ(pc.xmsEntry() != 0, pc.board().xms);
    }
    std::filesystem::remove_all(dir);
}

TEST(BoardProfile, DefaultsFromASparseProfile) {
    vpc::BoardProfile b = vpc::ParseBoardProfile("flashSizeKiB = 256\nresetKey = 0x1234\nint88KiB = 0xFFFF\n", "t.toml");
    ASSERT_EQ(b.blocks.size(), 4u);  // 64 KiB blocks, ascending, from C0000h
    EXPECT_EQ(b.blocks[0].address, 0xC0000u);
    EXPECT_EQ(b.blocks[3].address, 0xF0000u);
    EXPECT_EQ(b.resetKey, 0x1234);
    ASSERT_TRUE(b.int88KiB.has_value());
    EXPECT_EQ(*b.int88KiB, 0xFFFF);
    EXPECT_EQ(vpc::ParseBoardProfile("", "t.toml").resetKey, KOVDOS_RESET_KEY);
    // A DOS loaded high finds A20 on.
    EXPECT_FALSE(vpc::ParseBoardProfile("", "t.toml").a20AtStart);
    EXPECT_TRUE(vpc::ParseBoardProfile("dosHigh = true\n", "t.toml").a20AtStart);
    // A torn cut is part of the fault, and of what tells two boards apart.
    vpc::BoardProfile torn =
        vpc::ParseBoardProfile("faults = [ { kind = \"power_loss\", value = 9, torn = \"weak\" } ]\n", "t.toml");
    ASSERT_EQ(torn.faults.size(), 1u);
    EXPECT_EQ(torn.faults[0].torn, "weak");
    vpc::BoardProfile plain = torn;
    plain.faults[0].torn.clear();
    EXPECT_EQ(vpc::FirstDifference(torn, plain), "faults[0]");
    vpc::BoardProfile onlyA20 = vpc::ParseBoardProfile("a20AtStart = true\n", "t.toml");
    EXPECT_TRUE(onlyA20.a20AtStart);
    EXPECT_FALSE(onlyA20.dosHigh);
}

TEST(BoardProfile, RefusedProfilesNameFileAndKey) {
    struct Case {
        const char* toml;
        const char* mustMention;
    } cases[] = {
        {"flashSize = 512\n", "flashSize"},                                   // unknown key
        {"xms = 1\n", "xms"},                                                 // wrong type
        {"port = \"B2\"\n", "port"},
        {"port = 70000\n", "port"},                                           // out of range
        {"dosMajor = -1\n", "dosMajor"},
        {"e820Mode = \"sometimes\"\n", "e820Mode"},
        {"e820 = [ { base = 0, length = 1, kind = 1 } ]\n", "e820[0].kind"},  // unknown key inside
        {"e820 = [ { base = 0 } ]\n", "e820[0]"},                             // missing length
        {"signatures = [ { signature = \"$XYZ\" } ]\n", "signatures[0].signature"},
        {"romId = \"SHORT\"\n", "romId"},
        {"blocks = [ { address = 0x80000, size = 0x10000 } ]\n", "blocks"},   // does not cover the part
        {"blocks = [ { address = 0x70000, size = 0x80000 }, { address = 0xF0000, size = 0x10000 } ]\n", "blocks[0]"},
        {"bootBlockCount = 9\n", "bootBlockCount"},
        {"partialBlocks = [ 0x81000 ]\n", "partialBlocks[0]"},
        {"flashSizeKiB = 0\n", "flashSizeKiB"},
        {"flashBuild = \"nonesuch\"\n", "flashBuild"},
        {"extendedKiB = 4193280\n", "extendedKiB"},
        {"dosHigh = true\nxms = false\n", "dosHigh"},                      // DOS=HIGH needs an XMS driver
        {"dosHigh = true\ndosMajor = 4\n", "dosHigh"},                     // and DOS 5
        {"dosHigh = true\na20AtStart = false\n", "a20AtStart"},            // and keeps A20 on
        {"a20Gates = \"and\"\n", "a20Gates"},
        {"a20BiosGate = \"kbc\"\n", "a20BiosGate"},
        {"a20OffThrough = \"kbc\"\na20Gates = \"either\"\n", "a20OffThrough"},  // port 92h would hold A20 on
        {"a20OffThrough = \"port92\"\nport92 = false\n", "a20OffThrough"},
        {"a20BiosGate = \"port92\"\nport92 = false\n", "a20BiosGate"},
        {"faults = [ { kind = \"erase_fail\", times = 2 } ]\n", "faults[0].times"},
        {"faults = [ { kind = \"wrte_fail\", address = 0x90000 } ]\n", "faults[0].kind"},  // never fires
        {"faults = [ { kind = \"power_loss\", value = 9, torn = \"half\" } ]\n", "faults[0].torn"},
        {"faults = [ { kind = \"power_loss\", value = 9, torn = \"\" } ]\n", "faults[0].torn"},
        {"faults = [ { kind = \"write_fail\", torn = \"weak\" } ]\n", "faults[0].torn"},  // ignored there
        {"name = \"unterminated\n", "bad.toml"},                              // TOML syntax
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        try {
            vpc::ParseBoardProfile(c.toml, "bad.toml");
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& e) {
            std::string msg = e.what();
            EXPECT_EQ(msg.rfind("bad.toml", 0), 0u) << msg;
            EXPECT_NE(msg.find(c.mustMention), std::string::npos) << msg;
        }
    }
}

TEST(BoardProfile, MissingFileIsRefused) {
    EXPECT_THROW(vpc::LoadBoardProfile("/nonexistent/board.toml"), std::runtime_error);
}

TEST(BoardProfile, FlashFileIsRelativeToTheProfile) {
    auto dir = std::filesystem::temp_directory_path() / ("vpc-board-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "b.toml") << "flashFile = \"roms/old.rom\"\n";
    std::ofstream(dir / "c.toml") << "flashFile = \"/abs/old.rom\"\n";
    EXPECT_EQ(vpc::LoadBoardProfile((dir / "b.toml").string()).flashFile, (dir / "roms/old.rom").string());
    EXPECT_EQ(vpc::LoadBoardProfile((dir / "c.toml").string()).flashFile, "/abs/old.rom");
    std::filesystem::remove_all(dir);
}

TEST(BoardProfile, DerivedE820Map) {
    vpc::BoardProfile b = vpc::DemoBoard();
    auto map = vpc::EffectiveE820(b);
    uint64_t usable = 0;
    bool flashReserved = false;
    for (const auto& e : map) {
        if (e.type == 1 && e.base >= 0x100000) usable += e.length;
        if (e.type != 1 && e.base + e.length == 0x100000000ull) flashReserved = true;
    }
    EXPECT_EQ(usable, 16384u * 1024);
    EXPECT_TRUE(flashReserved);
    b.e820 = {{0x100000, 0x100000, 1}};
    EXPECT_EQ(vpc::EffectiveE820(b).size(), 1u);
}

}  // namespace
