// Resolution of DOS names against the folder of drive C:, and what it refuses.
#include <filesystem>
#include <fstream>
#include <string>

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
        {"SUB\\..\\NEW.ROM", vpc::kDosPathNotFound, "", false},
        {"SUB\\..\\..\\X", vpc::kDosPathNotFound, "", false},
        {"..", vpc::kDosPathNotFound, "", false},
        {".", vpc::kDosPathNotFound, "", false},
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
        // Devices.
        {"CON", vpc::kDosAccessDenied, "", false},
        {"nul", vpc::kDosAccessDenied, "", false},
        {"PRN.TXT", vpc::kDosAccessDenied, "", false},
        {"com1", vpc::kDosAccessDenied, "", false},
        {"LPT9.ROM", vpc::kDosAccessDenied, "", false},
        {"SUB\\AUX", vpc::kDosAccessDenied, "", false},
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
        EXPECT_EQ(c.exists, p.exists);
        EXPECT_EQ((root_ / c.host).string(), p.hostPath);
    }
}

TEST_F(DosPathTest, ExactSpellingWinsOverOtherCases) {
    std::ofstream(root_ / "new.rom") << "y";
    EXPECT_EQ((root_ / "new.rom").string(), vpc::ResolveDosPath(root_.string(), "new.rom").hostPath);
    EXPECT_EQ((root_ / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), "NEW.ROM").hostPath);
    EXPECT_EQ((root_ / "NEW.ROM").string(), vpc::ResolveDosPath(root_.string(), "New.Rom").hostPath);
}

}  // namespace
