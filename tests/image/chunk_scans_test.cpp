// The scans made on each chunk of the ROM file as it is read: the /s header
// patch and the /k NC-block search.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/command_line.h"
#include "base/update_state.h"
#include "image/chunk_scans.h"

namespace {

uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | uint32_t(b[at + 3]) << 24;
}

void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

uint32_t DwordSum(const std::vector<uint8_t>& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) sum += Le32(b, i);
    return sum;
}

struct PatchCase {
    const char* name;
    uint32_t signatureAt;  // offset of "ZULBIOSC" in the chunk
    uint32_t length;       // chunk length
    bool patched;
};

const PatchCase kPatchCases[] = {
    {"FirstScannedPosition", 10, 4096, true},
    {"LastScannedPosition", 4074, 4096, true},  // p = 4096
    {"InTheMiddle", 2010, 4096, true},
    {"OffTheGrid", 12, 4096, false},  // not 2 past a multiple of 8
    {"BeforeTheFirstPosition", 2, 4096, false},
    {"NeedsBytesPastTheChunk", 4082, 4096, false},
    {"ShortLastChunkAtItsEnd", 1010, 1032, true},  // p = 1032 = length
    {"ShortLastChunkPastItsEnd", 1018, 1032, false},
};

class HeaderPatch : public ::testing::TestWithParam<PatchCase> {};

TEST_P(HeaderPatch, PatchesTopByteAndKeepsDwordSum) {
    const PatchCase& c = GetParam();
    optS = 16;
    std::vector<uint8_t> chunk(c.length + 32, 0x5A);  // guard bytes after the chunk
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i * 7);
    if (c.signatureAt + 8 <= chunk.size()) std::memcpy(&chunk[c.signatureAt], "ZULBIOSC", 8);
    std::vector<uint8_t> before = chunk;
    uint32_t s = c.signatureAt;

    EXPECT_EQ(PatchMainHeader(chunk.data(), c.length), c.patched ? 1 : 0);
    if (!c.patched) {
        EXPECT_EQ(chunk, before);
        return;
    }
    EXPECT_EQ(chunk[s - 3], 16);
    uint8_t delta = uint8_t(16 - before[s - 3]);
    EXPECT_EQ(Le32(chunk, s + 14), Le32(before, s + 14) - (uint32_t(delta) << 24));
    // Both changed dwords are aligned in the file, so the image's sum stays.
    std::vector<uint8_t> fileChunk(chunk.begin(), chunk.begin() + c.length);
    std::vector<uint8_t> fileBefore(before.begin(), before.begin() + c.length);
    EXPECT_EQ(DwordSum(fileChunk), DwordSum(fileBefore));
    for (size_t i = 0; i < chunk.size(); ++i)
        if (i != s - 3 && (i < s + 14 || i > s + 17)) ASSERT_EQ(chunk[i], before[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(Table, HeaderPatch, ::testing::ValuesIn(kPatchCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderPatchOnce, OnlyTheFirstSignatureOfAChunk) {
    optS = 16;
    std::vector<uint8_t> chunk(4096, 0);
    std::memcpy(&chunk[18], "ZULBIOSC", 8);
    std::memcpy(&chunk[106], "ZULBIOSC", 8);
    EXPECT_EQ(PatchMainHeader(chunk.data(), 4096), 1);
    EXPECT_EQ(chunk[15], 16);
    EXPECT_EQ(chunk[103], 0);
}

struct NcbCase {
    const char* name;
    uint32_t at;
    uint32_t length;
    bool found;
};

const NcbCase kNcbCases[] = {
    {"ChunkStart", 0, 4096, true},
    {"EndsAtTheChunkEnd", 4080, 4096, true},  // header and size field
    {"SizeFieldInTheNextChunk", 4088, 4096, false},
    {"OffTheGrid", 12, 4096, false},  // not a multiple of 8
    {"EndsAtAShortChunksEnd", 504, 520, true},
    {"SizeFieldPastAShortChunk", 512, 520, false},
};

class NcBlockSearch : public ::testing::TestWithParam<NcbCase> {};

TEST_P(NcBlockSearch, TakesOnlyWholeHeadersOnTheGrid) {
    const NcbCase& c = GetParam();
    ncbStart = 0;
    ncbSize = 0;
    std::vector<uint8_t> chunk(c.length + 16, 0);
    std::memcpy(&chunk[c.at], "ZULNCBLK", 8);
    PutLe32(chunk, c.at + 12, 0x00012000);
    FindNcBlock(chunk.data(), 0x30000, c.length);
    EXPECT_EQ(ncbStart, c.found ? 0x30000 + c.at : 0u);
    EXPECT_EQ(ncbSize, c.found ? 0x00012000u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, NcBlockSearch, ::testing::ValuesIn(kNcbCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NcBlockSearchChunks, LaterChunkReplacesEarlierAndNoMatchKeepsIt) {
    ncbStart = 0;
    ncbSize = 0;
    std::vector<uint8_t> first(4096, 0), second(4096, 0), third(4096, 0);
    std::memcpy(&first[64], "ZULNCBLK", 8);
    PutLe32(first, 64 + 12, 0x1000);
    std::memcpy(&second[128], "ZULNCBLK", 8);
    PutLe32(second, 128 + 12, 0x2000);
    FindNcBlock(first.data(), 0, 4096);
    FindNcBlock(second.data(), 4096, 4096);
    FindNcBlock(third.data(), 8192, 4096);
    EXPECT_EQ(ncbStart, 4096u + 128);
    EXPECT_EQ(ncbSize, 0x2000u);
}

}  // namespace
