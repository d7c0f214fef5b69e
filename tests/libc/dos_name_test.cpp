// TRUENAME through the machine seam: both buffers, and what gives no name.
#include <string>

#include <gtest/gtest.h>

#include "platform/libc/kdosname.h"
#include "tests/support/virtual_pc_fixture.h"

namespace {

class TrueName : public VirtualPcTest {};

TEST_F(TrueName, NameAndRefusals) {
    char out[KTRUENAME_SIZE];
    ASSERT_EQ(ktruename("sub\\..\\new.rom", out), 0);
    EXPECT_STREQ(out, "C:\\NEW.ROM");
    ASSERT_EQ(ktruename("nul.txt", out), 0);
    EXPECT_STREQ(out, "C:/NUL.TXT");

    // Refused by DOS, too long to pass, or too long a result: no name.
    std::string deep;
    for (int i = 0; i < 18; ++i) deep += "ABCDEF\\";  // with "X", 127 characters: "C:\\" makes 130
    const std::string refused[] = {"D:NEW.ROM", "", std::string(KTRUENAME_SIZE, 'A'),
                                   deep + "X"};
    for (const std::string& name : refused) {
        SCOPED_TRACE(name);
        out[0] = 'x';
        EXPECT_EQ(ktruename(name.c_str(), out), -1);
        EXPECT_STREQ(out, "");
    }
}

}  // namespace
