// Whether two names lead to one file as DOS resolves them.
#include <gtest/gtest.h>

#include "driver/save_target.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

class SameFile : public VirtualPcTest {};

// The variants of one name are the scenario rows' business; here what is not
// one file: another folder, and names DOS refuses (left to the open or create
// to report, so never taken for the same file).
TEST_F(SameFile, OnlyNamesDosResolvesToOneFile) {
    struct Case {
        const char* a;
        const char* b;
        uint16_t same;
    } cases[] = {
        {"NEW.ROM", "c:\\sub\\..\\new.rom", 1},
        {"SUB\\NEW.ROM", "NEW.ROM", 0},
        {"NEW.ROM", "NEW.RO", 0},
        {"D:NEW.ROM", "D:NEW.ROM", 0},
        {"A\\\\B.ROM", "A\\\\B.ROM", 0},
        {"..\\NEW.ROM", "..\\NEW.ROM", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(SameDosFile(c.a, c.b), c.same);
    }
}

}  // namespace
