// Console text: banner, usage, error lines and the progress line, byte for byte.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/build_settings.h"
#include "base/command_line.h"
#include "base/console.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

// Tests call the printing functions on the virtual PC and compare what Console() captured with the
// exact text. The printers depend on globals such as optQuiet and engineeringBuild, so a test sets
// these before it prints. The fixture puts engineeringBuild back afterwards, so one test's build
// kind does not carry into the next.
class ConsoleText : public VirtualPcTest {
protected:
    // This override replaces the base teardown, so it has to call it itself.
    void TearDown() override {
        engineeringBuild = savedEngineering_;
        VirtualPcTest::TearDown();
    }
    // Read when the fixture object is built, which gtest does anew for each test, before the body
    // can change the global.
    uint16_t savedEngineering_ = engineeringBuild;
};

// The engineering build shows ES after the version and the release build does not. The third call
// runs quiet and must add nothing, hence two banners in the expected text.
TEST_F(ConsoleText, BannerCarriesTheBuildTag) {
    engineeringBuild = 1;
    PrintBanner();
    engineeringBuild = 0;
    PrintBanner();
    optQuiet = 1;
    PrintBanner();
    std::string notice = std::string(bannerNotice);
    EXPECT_EQ(Console(),
              "ZUL Firmware Update Utility - Version 1.19(VELD V2.36ES(07.08.31BA))\n" + notice +
                  "ZUL Firmware Update Utility - Version 1.19(VELD V2.36(07.08.31BA))\n" + notice);
    // An assertion that ends the test, because size() - 2 on a shorter string would wrap and make
    // substr throw.
    ASSERT_GE(notice.size(), 2u);
    EXPECT_EQ(notice.substr(notice.size() - 2), "\n\n");
}

TEST_F(ConsoleText, UsageIsPrintedEvenWhenQuiet) {
    optQuiet = 1;
    PrintUsage();
    EXPECT_EQ(Console(), " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n");
}

// errorText holds the formatted message alone; the console adds "ERROR: " on a fresh line before
// it and two newlines after it. A message ending in its own newline is therefore followed by three
// in the output.
TEST_F(ConsoleText, ErrorLinesHoldTheLongestMessagesWhole) {
    std::string name(127, 'N');
    ErrorLine("Cannot open %s\n", name.c_str());
    EXPECT_EQ(std::string(errorText), "Cannot open " + name + "\n");
    const char* report =
        "Block data does not match file: 0x%08lX ,\n       Maybe your flash write protection "
        "fuction is enable in BIOS\n";
    // The ul suffix matches %08lX, which takes an unsigned long; the width pads 0xF0000 to
    // 000F0000.
    ErrorLine(report, 0x000F0000ul);
    std::string expectedReport =
        "Block data does not match file: 0x000F0000 ,\n       Maybe your flash write protection "
        "fuction is enable in BIOS\n";
    EXPECT_EQ(std::string(errorText), expectedReport);
    optQuiet = 1;  // error lines are never silenced
    ErrorLine("Out of memory\n");
    EXPECT_EQ(Console(), "\nERROR: Cannot open " + name + "\n\n\n" + "\nERROR: " + expectedReport +
                             "\n\n" + "\nERROR: Out of memory\n\n\n");
}

TEST_F(ConsoleText, OverlongMessageIsCutToTheBuffer) {
    std::string longText(400, 'x');
    // Cleared first, so that strlen below measures this message and not the remains of an earlier
    // one.
    std::memset(errorText, 0, sizeof errorText);
    ErrorLine("%s", longText.c_str());
    // One byte of the buffer is kept for the terminating null.
    EXPECT_EQ(std::strlen(errorText), size_t(ERROR_TEXT_SIZE - 1));
    EXPECT_EQ(Console(), "\nERROR: " + std::string(ERROR_TEXT_SIZE - 1, 'x') + "\n\n");
}

// For PROGRESS_START the second value is not a total but the base address from which later
// positions are counted.
struct ProgressCall {
    uint32_t position;
    uint32_t total;
};

struct ProgressCase {
    const char* name;
    std::vector<ProgressCall> calls;
    uint16_t quiet;
    std::string expected;  // with L standing for the label
};

// Contains no capital L, and neither does the other expected text, so L can stand for the label in
// the table.
const char* const kLabel = " Reading file ...... ";

// The percentage is (position - base) * 100 / total in 32-bit arithmetic, of which the low 16 bits
// are printed as a signed number. From base 0x80000, position 0xC0000 of 0x80000 gives 50.
// Position 400 of total 1 gives 40000, which prints as -25536. A total of zero prints 0% instead
// of dividing.
const ProgressCase kProgressCases[] = {
    {"Start", {{PROGRESS_START, 0}}, 0, "L\r"},
    {"FirstChunk", {{PROGRESS_START, 0}, {0, 524288}}, 0, "L\rL0x00000000 (0%) \r"},
    {"Truncates", {{PROGRESS_START, 0}, {0x7FFFF, 0x80000}}, 0, "L\rL0x0007FFFF (99%) \r"},
    {"FromFlashBase", {{PROGRESS_START, 0x80000}, {0xC0000, 0x80000}}, 0, "L\rL0x000C0000 (50%) \r"},
    {"Done", {{PROGRESS_START, 0}, {PROGRESS_DONE, 0x80000}}, 0, "L\rLdone              \n"},
    {"TotalZero", {{PROGRESS_START, 0}, {0x1000, 0}}, 0, "L\rL0x00001000 (0%) \r"},
    {"LowSixteenBitsSigned", {{PROGRESS_START, 0}, {400, 1}}, 0, "L\rL0x00000190 (-25536%) \r"},
    {"MostNegative", {{PROGRESS_START, 0}, {0x2000, 1}}, 0, "L\rL0x00002000 (-32768%) \r"},
    {"FiveDigits", {{PROGRESS_START, 0}, {100, 1}}, 0, "L\rL0x00000064 (10000%) \r"},
    {"AllHexDigits", {{PROGRESS_START, 0xFEDCBA98}, {0xFEDCBA98, 0x1000}}, 0, "L\rL0xFEDCBA98 (0%) \r"},
    // Below the base the difference wraps modulo 2^32 (no caller does this).
    {"BelowTheBase", {{PROGRESS_START, 0x80000}, {0x7FC00, 0x80000}}, 0, "L\rL0x0007FC00 (8191%) \r"},
    {"Hundred", {{PROGRESS_START, 0}, {0x80000, 0x80000}}, 0, "L\rL0x00080000 (100%) \r"},
    {"Quiet", {{PROGRESS_START, 0}, {0, 0x1000}, {PROGRESS_DONE, 0x1000}}, 1, ""},
};

// ConsoleText already brings the gtest base class, so only the parameter interface is added;
// TestWithParam would bring in a second one.
class Progress : public ConsoleText, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, Line) {
    const ProgressCase& c = GetParam();
    optQuiet = c.quiet;
    // The calls run in order on one console, because the base given at the start call is used by
    // those after it.
    for (const ProgressCall& call : c.calls) ProgressReadingFile(call.position, call.total);
    std::string expected;
    for (char ch : c.expected) {
        if (ch == 'L')
            expected += kLabel;
        else
            expected += ch;
    }
    EXPECT_EQ(Console(), expected);
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Long runs of lines, as the passes print them: every line is what the
// formatted printing of the label and "0x%08lX (%d%%) \r" gives, whichever
// digits and percentages change from one line to the next, and across
// changes of label, start and done lines.
TEST_F(ConsoleText, ProgressLinesInARowAreTheFormattedText) {
    // base goes out with the start call; count lines follow from first, step apart, measured
    // against total.
    struct Step {
        ProgressFn fn;
        const char* label;
        uint32_t base, first, step, count, total;
    } const steps[] = {
        {ProgressReadingFlash, " Reading flash ..... ", 0x80000, 0x80000, 0x400, 512, 0x80000},
        {ProgressWritingFlash, " Writing flash ..... ", 0, 0xFFFFF000, 0x400, 8, 0x1000000},  // wraps to 0
        {ProgressVerifyingFlash, " Verifying flash ... ", 0, 0x00FFC000, 0x400, 20, 0x1000000},
        {ProgressReadingFlash, " Reading flash ..... ", 0x10, 0x12345678, 0x11111111, 9, 7},
        // The same percentage on every line (0), all digits changing.
        {ProgressReadingFlash, " Reading flash ..... ", 0, 0x12345678, 0x11111111, 9, 0xFFFFFFFF},
        {ProgressReadingFile, " Reading file ...... ", 0, 0, 0x1000, 40, 0x20000},
    };
    std::string expected;
    for (const Step& st : steps) {
        st.fn(PROGRESS_START, st.base);
        expected += std::string(st.label) + "\r";
        uint32_t position = st.first;
        // position is unsigned and may wrap: from 0xFFFFF000 in steps of 0x400, the fifth line is
        // at 0.
        for (uint32_t i = 0; i < st.count; ++i, position += st.step) {
            st.fn(position, st.total);
            // The multiplication wraps at 32 bits like the printed value; the casts further down
            // then keep the signed low 16 bits. With base and first at 0x80000, the line at
            // 0xC0000 gives 50.
            const uint32_t percent = ((position - st.base) * 100u) / st.total;
            // The longest line is 43 characters, with a percentage such as -32768.
            char text[64];
            std::snprintf(text, sizeof text, "%s0x%08X (%d%%) \r", st.label, position,
                          int(int16_t(uint16_t(percent))));
            expected += text;
            // A line of another label between two of this one.
            if (i == st.count / 2) {
                // This operation had no start call of its own, yet its percentage is expected from
                // st.base: the base is shared between the operations, not kept for each label. The
                // next line must then bring back the first label in full.
                ProgressErasingFlash(position, st.total);
                std::snprintf(text, sizeof text, " Erasing flash ..... 0x%08X (%d%%) \r", position,
                              int(int16_t(uint16_t(percent))));
                expected += text;
            }
        }
        // Progress lines end in a carriage return, so the blanks after "done" cover the address
        // and percentage still on the screen.
        st.fn(PROGRESS_DONE, st.total);
        expected += std::string(st.label) + "done              \n";
    }
    EXPECT_EQ(Console(), expected);
}

TEST_F(ConsoleText, EachProgressOperationShowsItsLabel) {
    struct {
        ProgressFn fn;
        const char* label;
    } const ops[] = {
        {ProgressReadingFile, " Reading file ...... "},
        {ProgressReadingFlash, " Reading flash ..... "},
        {ProgressWritingFlash, " Writing flash ..... "},
        {ProgressErasingFlash, " Erasing flash ..... "},
        {ProgressVerifyingFlash, " Verifying flash ... "},
        {ProgressErasingBootBlock, " Erasing BootBlock ... "},
        {ProgressWritingBootBlock, " Writing BootBlock ... "},
        {ProgressVerifyingBootBlock, " Verifying BootBlock ... "},
    };
    std::string expected;
    for (const auto& op : ops) {
        // Needs no start call before it, since the done line shows neither position nor
        // percentage.
        op.fn(PROGRESS_DONE, 0);
        expected += std::string(op.label) + "done              \n";
    }
    EXPECT_EQ(Console(), expected);
}

}  // namespace
