// Console text: banner, usage, error lines and the progress line, byte for byte.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driver/build_settings.h"
#include "driver/command_line.h"
#include "driver/console.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

class ConsoleText : public VirtualPcTest {
protected:
    // engineeringBuild is a global that outlives the test, so the value has to go back before the
    // next one runs.
    void TearDown() override {
        engineeringBuild = savedEngineering_;
        VirtualPcTest::TearDown();
    }
    // Taken when the fixture is constructed, before a test body can change it.
    uint16_t savedEngineering_ = engineeringBuild;
};

TEST_F(ConsoleText, BannerCarriesTheBuildTag) {
    engineeringBuild = 1;
    PrintBanner();
    engineeringBuild = 0;
    PrintBanner();
    // The third call must add nothing: the expected text holds two banners.
    optQuiet = 1;
    PrintBanner();
    std::string notice = std::string(bannerNotice);
    EXPECT_EQ(Console(),
              "ZUL Firmware Update Utility - Version 1.19(VELD V2.36ES(07.08.31BA))\n" + notice +
                  "ZUL Firmware Update Utility - Version 1.19(VELD V2.36(07.08.31BA))\n" + notice);
    ASSERT_GE(notice.size(), 2u);
    EXPECT_EQ(notice.substr(notice.size() - 2), "\n\n");
}

TEST_F(ConsoleText, UsageIsPrintedEvenWhenQuiet) {
    optQuiet = 1;
    PrintUsage();
    EXPECT_EQ(Console(), " Usage: kovdos /i<ROM filename> [/o<save ROM filename>]\n\n");
}

TEST_F(ConsoleText, ErrorLinesHoldTheLongestMessagesWhole) {
    std::string name(127, 'N');
    ErrorLine("Cannot open %s\n", name.c_str());
    EXPECT_EQ(std::string(errorText), "Cannot open " + name + "\n");
    const char* report =
        "Block data does not match file: 0x%08lX ,\n       Maybe your flash write protection "
        "fuction is enable in BIOS\n";
    // The argument is unsigned long to match the %08lX in the format.
    ErrorLine(report, 0x000F0000ul);
    std::string expectedReport =
        "Block data does not match file: 0x000F0000 ,\n       Maybe your flash write protection "
        "fuction is enable in BIOS\n";
    EXPECT_EQ(std::string(errorText), expectedReport);
    optQuiet = 1;  // error lines are never silenced
    ErrorLine("Out of memory\n");
    // ErrorLine puts "\nERROR: " before the text and two line ends after it. Each message brings
    // its own line end, hence three in a row for the short ones.
    EXPECT_EQ(Console(), "\nERROR: Cannot open " + name + "\n\n\n" + "\nERROR: " + expectedReport +
                             "\n\n" + "\nERROR: Out of memory\n\n\n");
}

TEST_F(ConsoleText, OverlongMessageIsCutToTheBuffer) {
    std::string longText(400, 'x');
    // Clears what earlier messages left, so the length below measures this call alone.
    std::memset(errorText, 0, sizeof errorText);
    ErrorLine("%s", longText.c_str());
    // One byte of the buffer goes to the terminator. The cut also loses any line end of the
    // message, so only the two added ones follow it on the console.
    EXPECT_EQ(std::strlen(errorText), size_t(ERROR_TEXT_SIZE - 1));
    EXPECT_EQ(Console(), "\nERROR: " + std::string(ERROR_TEXT_SIZE - 1, 'x') + "\n\n");
}

// position is either a place in the data or one of the markers PROGRESS_START and PROGRESS_DONE.
// With PROGRESS_START, total carries the base that later positions are measured from.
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

const char* const kLabel = " Reading file ...... ";

// The percentage is (position - base) * 100 / total, cut to a whole number and shown as a signed
// 16-bit value. From base 80000h, position C0000h of 80000h gives 50. 400 of 1 gives 40000, shown
// as 40000 - 65536 = -25536. A total of 0 shows 0%. Below the base, the product wraps too: -400h *
// 100 modulo 2^32, divided by 80000h, gives 8191.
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

// Takes the console and the restored globals from ConsoleText, and adds only the parameter.
class Progress : public ConsoleText, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(Progress, Line) {
    const ProgressCase& c = GetParam();
    optQuiet = c.quiet;
    // The base given at the start has to survive between calls, so the calls of a case run in
    // order within one test.
    for (const ProgressCall& call : c.calls) ProgressReadingFile(call.position, call.total);
    std::string expected;
    for (char ch : c.expected) {
        // A capital L occurs in the expected strings only as the placeholder, so replacing each
        // one is unambiguous.
        if (ch == 'L')
            expected += kLabel;
        else
            expected += ch;
    }
    EXPECT_EQ(Console(), expected);
}

INSTANTIATE_TEST_SUITE_P(Table, Progress, ::testing::ValuesIn(kProgressCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
        // PROGRESS_DONE prints the finished line without a start before it and with a total of 0.
        // The blanks after "done" cover the address and percentage that a longer line may have
        // left there.
        op.fn(PROGRESS_DONE, 0);
        expected += std::string(op.label) + "done              \n";
    }
    EXPECT_EQ(Console(), expected);
}

}  // namespace
