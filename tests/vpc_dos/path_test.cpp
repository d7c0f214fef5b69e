// DOS names made canonical as DOS makes them, their resolution against the
// folder of drive C:, and what it refuses.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vpc/dos.h"

namespace fs = std::filesystem;

namespace {

class DosPathTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kovdos-path-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        root_ = templ;
        outside_ = root_.string() + "-outside";
        fs::create_directories(root_ / "SUB");
        fs::create_directories(root_ / "LONGNAME");
        fs::create_directories(outside_);
        std::ofstream(root_ / "NEW.ROM") << "x";
        std::ofstream(root_ / "lower.bin") << "x";
        std::ofstream(root_ / "SUB" / "Inner.TXT") << "x";
        std::ofstream(outside_ / "SECRET.ROM") << "x";
        fs::create_symlink(outside_ / "SECRET.ROM", root_ / "LINK.ROM");
        fs::create_directory_symlink(outside_, root_ / "OUT");
    }
    void TearDown() override {
        fs::remove_all(root_);
        fs::remove_all(outside_);
    }
    fs::path root_, outside_;
};

TEST_F(DosPathTest, Table) {
    struct Case {
        const char* name;
        uint16_t error;
        const char* host;  // relative to the folder; empty: not checked
        bool exists;
        const char* device = "";  // the device the name opens
    } cases[] = {
        // Found, in any case and spelling of the drive and separators.
        {"NEW.ROM", 0, "NEW.ROM", true},
        {"new.rom", 0, "NEW.ROM", true},
        {"C:NEW.ROM", 0, "NEW.ROM", true},
        {"c:\\new.rom", 0, "NEW.ROM", true},
        {"\\NEW.ROM", 0, "NEW.ROM", true},
        {"/NEW.ROM", 0, "NEW.ROM", true},
        {"LOWER.BIN", 0, "lower.bin", true},
        {"sub\\inner.txt", 0, "SUB/Inner.TXT", true},
        {"SUB/INNER.TXT", 0, "SUB/Inner.TXT", true},
        {"SUB", 0, "SUB", true},
        // Not there yet: the name as given, for creating it.
        {"SAVE.ROM", 0, "SAVE.ROM", false},
        {"sub\\Save.Rom", 0, "SUB/Save.Rom", false},
        {"CONFIG.SYS", 0, "CONFIG.SYS", false},
        {"COM0", 0, "COM0", false},
        {"NOSUCH\\X.ROM", vpc::kDosPathNotFound, "", false},
        {"NEW.ROM\\X", vpc::kDosPathNotFound, "", false},
        // Ways out of the folder.
        {"..\\NEW.ROM", vpc::kDosPathNotFound, "", false},
        {"SUB\\..\\..\\X", vpc::kDosPathNotFound, "", false},
        {"..", vpc::kDosPathNotFound, "", false},
        {".", vpc::kDosPathNotFound, "", false},  // the root itself is no file
        {"D:NEW.ROM", vpc::kDosInvalidDrive, "", false},
        {"a:\\NEW.ROM", vpc::kDosInvalidDrive, "", false},
        {"1:NEW.ROM", vpc::kDosPathNotFound, "", false},
        {"\\\\server\\share", vpc::kDosPathNotFound, "", false},
        {"/etc/passwd", vpc::kDosPathNotFound, "", false},  // \ETC\PASSWD on C:, not the host's
        {"LINK.ROM", vpc::kDosAccessDenied, "", false},
        {"OUT\\SECRET.ROM", vpc::kDosAccessDenied, "", false},
        // Empty names and components.
        {"", vpc::kDosPathNotFound, "", false},
        {"C:", vpc::kDosPathNotFound, "", false},
        {"\\", vpc::kDosPathNotFound, "", false},
        {"SUB\\", vpc::kDosPathNotFound, "", false},
        {"SUB\\\\INNER.TXT", vpc::kDosPathNotFound, "", false},
        // "." and ".." inside the folder, as DOS resolves them.
        {"SUB\\..\\NEW.ROM", 0, "NEW.ROM", true},
        {".\\NEW.ROM", 0, "NEW.ROM", true},
        {"C:\\SUB\\.\\INNER.TXT", 0, "SUB/Inner.TXT", true},
        {"NOSUCH\\..\\NEW.ROM", 0, "NEW.ROM", true},  // by name alone, as DOS does
        // Each component cut to 8.3; a new name keeps the case given.
        {"NEW.ROMX", 0, "NEW.ROM", true},
        {"new.romantic", 0, "NEW.ROM", true},
        {"NewFile123.Text", 0, "NewFile1.Tex", false},
        {"LONGNAMES\\X.BIN", 0, "LONGNAME/X.BIN", false},
        {"SUB.DIRS\\INNER.TXT", vpc::kDosPathNotFound, "", false},  // SUB.DIR, not SUB
        // Devices: in any folder that exists, with any extension.
        {"CON", 0, "", false, "CON"},
        {"nul", 0, "", false, "NUL"},
        {"PRN.TXT", 0, "", false, "PRN"},
        {"com1", 0, "", false, "COM1"},
        {"COM4", 0, "", false, "COM4"},
        {"lpt3.rom", 0, "", false, "LPT3"},
        {"SUB\\AUX", 0, "", false, "AUX"},
        {"C:\\NUL.TXTX", 0, "", false, "NUL"},
        {"NODIR\\NUL", vpc::kDosPathNotFound, "", false},
        {"CLOCK$", vpc::kDosAccessDenied, "", false},  // a device this DOS does not offer
        // Names DOS has no device for.
        {"COM5", 0, "COM5", false},
        {"LPT9.ROM", 0, "LPT9.ROM", false},
        {"NULL", 0, "NULL", false},
        {"CONFIG", 0, "CONFIG", false},
        // Characters and dots DOS does not allow.
        {"A*B", vpc::kDosPathNotFound, "", false},
        {"A?.ROM", vpc::kDosPathNotFound, "", false},
        {"A B", vpc::kDosPathNotFound, "", false},
        {"A;B", vpc::kDosPathNotFound, "", false},
        {"A\"B", vpc::kDosPathNotFound, "", false},
        {"AB:C", vpc::kDosPathNotFound, "", false},
        {"A\tB", vpc::kDosPathNotFound, "", false},
        {"\x81X.ROM", vpc::kDosPathNotFound, "", false},
        {"A.B.C", vpc::kDosPathNotFound, "", false},
        {"NAME.", vpc::kDosPathNotFound, "", false},
        {".HIDDEN", vpc::kDosPathNotFound, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        vpc::DosPath p = vpc::ResolveDosPath(root_.string(), c.name);
        EXPECT_EQ(c.error, p.error);
        if (c.error != 0) continue;
        EXPECT_EQ(c.device, p.device);
        if (*c.device != 0) continue;
        EXPECT_EQ(c.exists, p.exists);
        EXPECT_EQ((root_ / c.host).string(), p.hostPath);
    }
}

TEST_F(DosPathTest, RelativeNamesStartAtTheCurrentDirectory) {
    const std::vector<std::string> sub{"SUB"};
    EXPECT_EQ((root_ / "SUB" / "Inner.TXT").string(), vpc::ResolveDosPath(root_.string(), sub, "inner.txt").hostPath);
    EXPECT_EQ((root_ / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), sub, "..\\NEW.ROM").hostPath);
    EXPECT_EQ((root_ / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), sub, "C:\\NEW.ROM").hostPath);
    EXPECT_EQ((root_ / "SUB" / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), sub, "C:NEW.ROM").hostPath);
    EXPECT_EQ(vpc::kDosPathNotFound, vpc::ResolveDosPath(root_.string(), sub, "..\\..\\NEW.ROM").error);
}

// The canonical names of TRUENAME: only the name and the current directory
// count, no folder is looked at.
TEST(DosName, TrueNames) {
    struct Case {
        std::vector<std::string> cwd;
        const char* name;
        const char* trueName;  // empty: refused with path not found
    } cases[] = {
        {{}, "new.rom", "C:\\NEW.ROM"},
        {{}, "C:NEW.ROM", "C:\\NEW.ROM"},
        {{}, "c:/new.rom", "C:\\NEW.ROM"},
        {{"SUB"}, "new.rom", "C:\\SUB\\NEW.ROM"},
        {{"SUB"}, "\\new.rom", "C:\\NEW.ROM"},
        {{"SUB"}, "..\\new.rom", "C:\\NEW.ROM"},
        {{"A", "B"}, "..\\..\\X\\.\\Y.Z", "C:\\X\\Y.Z"},
        {{}, "LongFileName.Text", "C:\\LONGFILE.TEX"},
        {{}, "directory.tree/subdirectory/x", "C:\\DIRECTOR.TRE\\SUBDIREC\\X"},
        {{}, "\\", "C:\\"},
        {{"SUB"}, ".", "C:\\SUB"},
        {{"SUB"}, "..", "C:\\"},
        // A device without a directory is reported with a forward slash.
        {{}, "nul", "C:/NUL"},
        {{"SUB"}, "C:con", "C:/CON"},
        {{}, "NUL.TXT", "C:/NUL.TXT"},
        {{}, "prn.listing", "C:/PRN.LIS"},
        {{"SUB"}, ".\\NUL", "C:\\SUB\\NUL"},
        {{}, "\\NUL", "C:\\NUL"},
        {{}, "SUB\\AUX", "C:\\SUB\\AUX"},
        {{}, "COM5", "C:\\COM5"},
        // Wildcards in the last component become '?' to the end of their part.
        {{}, "A*.ROM", "C:\\A???????.ROM"},
        {{}, "*.*", "C:\\????????.???"},
        {{}, "AB?.R*", "C:\\AB?.R??"},
        // Refused.
        {{}, "", ""},
        {{}, "C:", ""},
        {{}, "..", ""},
        {{"SUB"}, "..\\..", ""},
        {{}, "D:NEW.ROM", ""},
        {{}, "\\\\server\\share", ""},
        {{}, "A\\\\B", ""},
        {{}, "A*\\B.ROM", ""},
        {{}, "A.B.C", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("name \"") + c.name + "\"");
        vpc::DosName n = vpc::ParseDosName(c.cwd, c.name);
        if (*c.trueName == 0) {
            EXPECT_NE(0, n.error);
            continue;
        }
        ASSERT_EQ(0, n.error);
        EXPECT_EQ(c.trueName, vpc::TrueName(n));
    }
}

TEST_F(DosPathTest, ExactSpellingWinsOverOtherCases) {
    std::ofstream(root_ / "new.rom") << "y";
    EXPECT_EQ((root_ / "new.rom").string(), vpc::ResolveDosPath(root_.string(), "new.rom").hostPath);
    EXPECT_EQ((root_ / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), "NEW.ROM").hostPath);
    EXPECT_EQ((root_ / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), "New.Rom").hostPath);
}

}  // namespace
