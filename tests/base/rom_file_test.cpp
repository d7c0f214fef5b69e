// Positioned reads and writes in whole 4-byte units, and the ROM streams.
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/rom_file.h"
#include "platform/platform_layer.h"
#include "tests/support/virtual_pc_fixture.h"
#include "vpc/dos.h"

namespace {

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + (i >> 8));
    return v;
}

struct ReadCase {
    const char* name;
    uint32_t fileSize, offset, length, expected;
};

const ReadCase kReadCases[] = {
    {"WholeUnitsUpToTheEnd", 10, 0, 4096, 8},
    {"RemainderBelowFourDropped", 8192, 0, 4097, 4096},
    {"UnalignedOffset", 8192, 4094, 4096, 4096},
    {"LessThanOneUnitLeft", 8192, 8190, 4096, 0},
    {"BeyondTheEndIsAShortRead", 8192, 9000, 16, 0},
    {"LengthBelowOneUnit", 8192, 12, 3, 0},
    {"MoreThan65535UnitsInOneCall", 300000, 0, 300000, 300000},
};

class FileRead : public VirtualPcTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(FileRead, ReturnsWholeUnitsRead) {
    const ReadCase& c = GetParam();
    std::vector<uint8_t> data = Pattern(c.fileSize);
    WriteDiskFile("F.BIN", data);
    KFile* f = FileOpenRead("F.BIN");
    ASSERT_NE(f, nullptr);
    FarPtr buffer = MemAlloc(c.length + 16);
    ASSERT_NE(buffer, 0u);
    EXPECT_EQ(FileReadAt(f, c.offset, c.length, buffer), c.expected);
    std::vector<uint8_t> got(c.expected);
    FarCopyToNear(got.data(), buffer, 0, c.expected);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + c.offset));
    FileClose(f);
}

INSTANTIATE_TEST_SUITE_P(Table, FileRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

class Files : public VirtualPcTest {};

TEST_F(Files, LengthLeavesThePositionAlone) {
    std::vector<uint8_t> data = Pattern(4096);
    WriteDiskFile("F.BIN", data);
    KFile* f = FileOpenRead("F.BIN");
    ASSERT_NE(f, nullptr);
    kfseek(f, 100, KSEEK_SET);
    EXPECT_EQ(FileLength(f), 4096u);
    EXPECT_EQ(kftell(f), 100);
    EXPECT_EQ(kfgetc(f), data[100]);
    FileClose(f);
}

TEST_F(Files, CreateEmptiesAnExistingFileAndWritesUnits) {
    WriteDiskFile("OUT.BIN", Pattern(5000));
    KFile* f = FileCreate("OUT.BIN");
    ASSERT_NE(f, nullptr);
    FarPtr buffer = MemAlloc(16);
    FarCopyFromNear(buffer, 0, "ABCDEFGHIJ", 10);
    EXPECT_EQ(FileWriteAt(f, 4, 10, buffer), 8u);
    FileClose(f);
    std::vector<uint8_t> expected(4, 0);
    expected.insert(expected.end(), {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'});
    EXPECT_EQ(ReadDiskFile("OUT.BIN"), expected);
}

// A device name opens the device, which keeps nothing: no stream, no handle
// left open, no file made.
TEST_F(Files, CreateOfADeviceNameGivesNoStream) {
    for (const char* name : {"NUL", "CON", "prn.bin", "C:\\COM3"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(FileCreate(name), nullptr);
        EXPECT_TRUE(pc().dos().openFiles().empty());
    }
    EXPECT_TRUE(std::filesystem::is_empty(disk()));
}

TEST_F(Files, RomStreamsOpenOnTheNameAndCloseOnce) {
    WriteDiskFile("NEW.ROM", Pattern(64));
    std::strcpy(romFileName, "NEW.ROM");
    ASSERT_EQ(RomFileOpen(), 1);
    ASSERT_EQ(RomInfoFileOpen(), 1);
    EXPECT_NE(romFile, romInfoFile);
    EXPECT_EQ(RomFileClose(), 1);
    EXPECT_EQ(romFile, nullptr);
    EXPECT_EQ(RomFileClose(), 1);  // already closed: nothing to do
    EXPECT_EQ(RomInfoFileClose(), 1);
    EXPECT_EQ(romInfoFile, nullptr);
    std::strcpy(romFileName, "NONE.ROM");
    EXPECT_EQ(RomFileOpen(), 0);
    EXPECT_EQ(RomInfoFileOpen(), 0);
    EXPECT_TRUE(pc().dos().openFiles().empty());
}

}  // namespace
