// The image's block sums, taken chunk by chunk as the file is read: a block
// brought back whole matches; one with a flipped bit, with two KiBs that
// changed places, or with flips that cancel in a plain dword sum does not.
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "base/flash_layout.h"
#include "base/update_state.h"
#include "driver/image_sums.h"
#include "tests/flash/flash_fixture.h"

namespace {

class ImageSums : public FlashTest {
protected:
    void SetUp() override {
        FlashTest::SetUp();
        // Blocks of 8 and 4 KiB besides 64 KiB ones: chunks of 4 KiB that fill
        // parts of a block and whole blocks.
        BootAndDiscover(vpc::LoadBoardProfile(std::string(KOVDOS_SOURCE_DIR) + "/boards/small-blocks-1m.toml"));
        image = Pattern(flashSize, 7);
        StageImage(image);
        ImageSumsBegin();
        for (uint32_t offset = 0; offset < flashSize; offset += 4096) {
            ToWindow(offset, 4096);
            ImageSumsAddChunk(offset, 4096);
        }
    }
    void TearDown() override {
        ImageSumsEnd();
        FlashTest::TearDown();
    }
    void ToWindow(uint32_t offset, uint32_t length) {
        std::memcpy(pc().memory().data() + FarToLinear(window), image.data() + offset, length);
    }
    // Block `index` of the image into the window, changed by `edit`.
    uint16_t IntactAfter(uint16_t index, const std::function<void(uint8_t*)>& edit) {
        ToWindow(BlockEntryAddress(index) - flashBase, BlockEntrySize(index));
        edit(pc().memory().data() + FarToLinear(window));
        return ImageBlockIntact(index);
    }
    std::vector<uint8_t> image;
};

TEST_F(ImageSums, BlocksOfEverySizeMatchAndChangesShow) {
    for (uint16_t i = 0; i < BlockCount(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(IntactAfter(i, [](uint8_t*) {}));
        EXPECT_FALSE(IntactAfter(i, [](uint8_t* b) { b[1000] ^= 0x10; }));
        // A bit set in one KiB and the same bit cleared in the next at the
        // same place: a plain dword sum stays the same.
        EXPECT_FALSE(IntactAfter(i, [](uint8_t* b) {
            size_t p = 0;
            while ((b[p] & 0x10) == (b[p + 1024] & 0x10)) ++p;
            b[p] ^= 0x10;
            b[p + 1024] ^= 0x10;
        }));
        EXPECT_FALSE(IntactAfter(i, [](uint8_t* b) { std::swap_ranges(b, b + 1024, b + 1024); }));
    }
}

}  // namespace
