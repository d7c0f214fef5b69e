// kovsim's lines cut to 80 columns.
#include <gtest/gtest.h>

#include "tools/kovsim/text_lines.h"

namespace {

struct CutCase {
    const char* name;
    std::string text;
    std::vector<std::string> lines;
};

void PrintTo(const CutCase& c, std::ostream* os) { *os << c.name; }

class KovsimLines : public ::testing::TestWithParam<CutCase> {};

TEST_P(KovsimLines, FitTheColumnsAndCutWhereTheWordsAllow) {
    const CutCase& c = GetParam();
    EXPECT_EQ(kovsim::KovsimLines(c.text, 40), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KovsimLines,
    ::testing::Values(
        CutCase{"fits", "the flash equals the file", {"kovsim: the flash equals the file"}},
        CutCase{"after_the_colon_rather_than_the_comma",
                "the run stopped (power lost): written, not verified",
                {"kovsim: the run stopped (power lost):", "kovsim:   written, not verified"}},
        CutCase{"at_a_blank_without_punctuation",
                "aaaa bbbb cccc dddd eeee ffff gggg hhhh iiii",
                {"kovsim: aaaa bbbb cccc dddd eeee ffff", "kovsim:   gggg hhhh iiii"}},
        // A word longer than a line stands alone, and the rest goes on.
        CutCase{"word_longer_than_a_line",
                "see " + std::string(50, 'x') + " there",
                {"kovsim: see", "kovsim:   " + std::string(50, 'x'), "kovsim:   there"}}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

}  // namespace
