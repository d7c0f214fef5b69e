// TAGCHECK's rule: which tags may name a board's files, and when a TAG.ROM
// counts as the board's save. Under DOS the program is run by UPDATE.BAT's
// DOSBox test (tests/dos/src/dosbox_guide_test.cpp).
#include <string>

#include <gtest/gtest.h>

#include "tools/tagcheck/tag_rule.h"

namespace {

struct TagCase {
    const char* name;
    const char* tag;
    bool accepted;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

const TagCase kTags[] = {
    {"Letters", "B", true},
    {"LettersAndDigits", "b017", true},
    {"EightCharacters", "BOARD123", true},
    {"NineCharacters", "BOARD1239", false},  // DOS would cut it to BOARD123's files
    {"Empty", "", false},
    {"TheImage", "NEW", false},
    {"TheImageInLowerCase", "nEw", false},
    {"LongerThanTheImage", "NEWS", true},
    {"Hyphen", "B-017", false},
    {"Path", ".\\NEW", false},
    {"Extension", "B017.X", false},
    {"Wildcard", "B0*", false},
};

class TagRule : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagRule, AcceptsOneToEightLettersOrDigitsButNew) {
    EXPECT_EQ(TagNamesFilesOfItsOwn(GetParam().tag), GetParam().accepted);
}

INSTANTIATE_TEST_SUITE_P(Table, TagRule, ::testing::ValuesIn(kTags),
                         [](const ::testing::TestParamInfo<TagCase>& i) { return std::string(i.param.name); });

TEST(SaveVerdict, OnlyASaveAsLargeAsTheImageIsKept) {
    EXPECT_EQ(SaveVerdict(false, 0, true, 524288), TAG_NO_SAVE);
    EXPECT_EQ(SaveVerdict(true, 524288, true, 524288), TAG_SAVE_KEPT);
    EXPECT_EQ(SaveVerdict(true, 5, true, 524288), TAG_SAVE_PARTIAL);
    EXPECT_EQ(SaveVerdict(true, 1048576, true, 524288), TAG_SAVE_PARTIAL);
    EXPECT_EQ(SaveVerdict(true, 0, true, 0), TAG_SAVE_PARTIAL);  // no flash is empty
    EXPECT_EQ(SaveVerdict(true, 524288, false, 0), TAG_SAVE_PARTIAL);  // no image to measure by: not kept blindly
}

}  // namespace
