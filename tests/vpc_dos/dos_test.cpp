// The virtual PC's INT 21h: files and handles, console capture, the memory
// arena with its fault, versions, vectors, exit.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vpc/board.h"
#include "vpc/dos.h"
#include "vpc/pc.h"

namespace fs = std::filesystem;
using vpc::Regs;

namespace {

// Issues INT 21h calls on a virtual PC whose drive C is a temporary host folder, and checks
// registers, guest memory and host files. The helpers pass names and data through one scratch
// buffer at 0800:0000 and read results back from it, so a later helper overwrites what an earlier
// one left there. Boot replaces the whole machine, with its open handles and memory arena. A
// derived fixture adds injected faults and the program's own handlers, to follow Ctrl-C and disk
// errors to their end.
constexpr uint16_t kScratch = 0x0800;  // guest buffer for names and data

// A literal with NUL bytes in it, all of it.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
    // N counts the literal's closing NUL, so N - 1 keeps the embedded ones: "\r\n\0x" gives 4
    // characters. Building from the bare pointer would stop at the first NUL, after 2.
    return std::string(s, N - 1);
}

class DosTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "kovdos-dos-XXXXXX").string();
        // mkdtemp fills in the X characters in place, which is why the template is a writable
        // string.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        Boot(vpc::DemoBoard());
    }
    void TearDown() override {
        pc_.reset();
        fs::remove_all(dir_);
    }
    void Boot(const vpc::BoardProfile& board) {
        // The old machine goes before the new one is built, so two never work on the folder at
        // once.
        pc_.reset();
        pc_ = std::make_unique<vpc::Pc>(board, dir_.string());
    }
    vpc::Dos& dos() { return pc_->dos(); }

    // Takes the registers by value; the interrupt changes this copy, and the caller gets it back
    // as the result.
    Regs Call(Regs r) {
        pc_->interrupt(0x21, r);
        return r;
    }
    // The defaults leave DS:DX at 0800:0000, the scratch buffer, so a call that takes a name or
    // data needs nothing beyond a Put before it.
    Regs Call(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, uint16_t ds = kScratch,
              uint16_t es = 0) {
        Regs r;
        r.eax = ax;
        r.ebx = bx;
        r.ecx = cx;
        r.edx = dx;
        r.ds = ds;
        r.es = es;
        return Call(r);
    }
    // Adds no terminator. Callers that pass a name append the NUL themselves.
    void Put(const std::string& bytes) {
        pc_->memory().write(uint32_t(kScratch) << 4, bytes.data(), uint32_t(bytes.size()));
    }
    std::string Get(uint32_t n) {
        std::string s(n, '\0');
        pc_->memory().read(uint32_t(kScratch) << 4, s.data(), n);
        return s;
    }
    // The low byte of AX is the access mode: 0 read, 1 write, 2 both. On failure AX holds the
    // error code instead of a handle, so tests that use ax() directly count on success.
    Regs Open(const std::string& name, uint8_t al) {
        Put(name + '\0');
        return Call(0x3D00 | al);
    }
    Regs Create(const std::string& name) {
        Put(name + '\0');
        return Call(0x3C00);
    }
    // The count travels in CX, 16 bits, so this cannot write 64 KiB or more in one call. An empty
    // string becomes a write of zero bytes, which sets the file's length.
    Regs Write(uint16_t h, const std::string& bytes) {
        Put(bytes);
        return Call(0x4000, h, uint16_t(bytes.size()));
    }
    // Returns as many bytes as AX reports, not as many as were asked for. An error and the end of
    // the file both give an empty string, so a test that must tell them apart passes `out` and
    // looks at the carry.
    std::string Read(uint16_t h, uint16_t n, Regs* out = nullptr) {
        Regs r = Call(0x3F00, h, n);
        if (out) *out = r;
        return r.carry() ? std::string() : Get(r.ax());
    }
    // Splits the signed offset over CX:DX: -3 is FFFFFFFDh, so CX = FFFFh and DX = FFFDh. The
    // origin is 0 for the start, 1 for the current position and 2 for the end.
    Regs Seek(uint16_t h, uint8_t how, int32_t offset) {
        return Call(0x4200 | how, h, uint16_t(uint32_t(offset) >> 16), uint16_t(offset));
    }
    void WriteHost(const std::string& name, const std::string& text) {
        // The stream is a temporary, closed at the end of the statement, so the bytes are in the
        // file before the guest opens it.
        std::ofstream(dir_ / name, std::ios::binary) << text;
    }
    std::string ReadHost(const std::string& name) {
        std::ifstream in(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    static uint32_t Pos(const Regs& r) { return uint32_t(r.dx()) << 16 | r.ax(); }

    fs::path dir_;
    std::unique_ptr<vpc::Pc> pc_;
};

// --- Files -----------------------------------------------------------------------

TEST_F(DosTest, CreateWriteSeekReadClose) {
    Regs r = Create("c:\\save.rom");
    ASSERT_FALSE(r.carry());
    uint16_t h = r.ax();
    EXPECT_GE(h, 3);  // 0-2 are the standard handles
    EXPECT_EQ(10, Write(h, "0123456789").ax());
    EXPECT_EQ(0u, Pos(Seek(h, 0, 0)));
    EXPECT_EQ("0123", Read(h, 4));
    // The read left the position at 4, and 2 further is 6.
    EXPECT_EQ(6u, Pos(Seek(h, 1, 2)));
    EXPECT_EQ("67", Read(h, 2));
    // Three back from the end of ten bytes is 7, so the next read finds 3 bytes although it asks
    // for 100.
    EXPECT_EQ(7u, Pos(Seek(h, 2, -3)));
    Regs rr;
    EXPECT_EQ("789", Read(h, 100, &rr));
    EXPECT_EQ(3, rr.ax());
    EXPECT_EQ("", Read(h, 100, &rr));  // at the end: nothing, no error
    EXPECT_FALSE(rr.carry());
    EXPECT_FALSE(Call(0x3E00, h).carry());
    EXPECT_EQ("0123456789", ReadHost("save.rom"));
    // The handle is gone after the close.
    r = Call(0x3F00, h, 1);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(vpc::kDosInvalidHandle, r.ax());
}

// Reads come from bytes the DOS fetched ahead: a write or a truncation
// through another handle must show in the next read, and reads large and
// small must follow on from one another.
TEST_F(DosTest, ReadsSeeWhatOtherHandlesChanged) {
    WriteHost("F.BIN", "0123456789");
    uint16_t a = Open("F.BIN", 0).ax();
    EXPECT_EQ(Read(a, 2), "01");
    uint16_t b = Open("F.BIN", 2).ax();
    EXPECT_EQ(4u, Pos(Seek(b, 0, 4)));
    EXPECT_EQ(2, Write(b, "AB").ax());
    EXPECT_EQ(Read(a, 4), "23AB");
    EXPECT_EQ(0, Write(b, "").ax());  // the file ends at b's position, 6
    EXPECT_EQ(Read(a, 4), "");
    EXPECT_EQ(6u, Pos(Seek(a, 2, 0)));
    Call(0x3E00, a);
    Call(0x3E00, b);

    std::string big(0x9000 + 0x100, '\0');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 23);
    WriteHost("BIG.BIN", big);
    uint16_t h = Open("BIG.BIN", 0).ax();
    EXPECT_EQ(Read(h, 0x10), big.substr(0, 0x10));
    EXPECT_EQ(Read(h, 0x9000), big.substr(0x10, 0x9000));
    EXPECT_EQ(Read(h, 0x200), big.substr(0x9010));
    Call(0x3E00, h);
}

// A read or write buffer whose offset runs past FFFFh goes on at offset 0 of
// its segment, as a real-mode address wraps; one above 1 MiB lands where the
// A20 gate puts it.
TEST_F(DosTest, BuffersWrapAtTheirSegmentEnd) {
    struct Case {
        const char* name;
        uint16_t ds, dx;
        bool a20;
    } cases[] = {{"offset_past_ffff", 0x2000, 0xFFF8, false},
                 {"above_1mib_a20_on", 0xFFFF, 0x0008, true},
                 {"above_1mib_a20_off", 0xFFFF, 0x0008, false}};
    const std::string text = "0123456789ABCDEF";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Boot(vpc::DemoBoard());
        pc_->memory().setA20(c.a20);
        WriteHost("IN.BIN", text);
        uint16_t in = Open("IN.BIN", 0).ax();
        Regs r = Call(0x3F00, in, 16, c.dx, c.ds);
        ASSERT_FALSE(r.carry());
        ASSERT_EQ(r.ax(), 16);
        const vpc::Memory& m = pc_->memory();
        for (uint32_t i = 0; i < 16; i++) {
            uint32_t linear = (uint32_t(c.ds) << 4) + ((c.dx + i) & 0xFFFFu);
            EXPECT_EQ(char(m.data()[m.physical(linear)]), text[i]) << i;
        }
        uint16_t out = Create("OUT.BIN").ax();
        EXPECT_EQ(Call(0x4000, out, 16, c.dx, c.ds).ax(), 16);
        Call(0x3E00, out);
        Call(0x3E00, in);
        EXPECT_EQ(ReadHost("OUT.BIN"), text);
    }
}

TEST_F(DosTest, PositionsBeyondSixtyFourKiBAndTheEnd) {
    WriteHost("BIG.ROM", std::string(0x30000, 'a') + "XYZ");
    uint16_t h = Open("BIG.ROM", 0).ax();
    // The file is 30003h bytes long. 30001h skips the X, and the position needs more than 16 bits,
    // so DX has to carry the 3.
    Regs r = Seek(h, 0, 0x30001);
    EXPECT_EQ(0x30001u, Pos(r));
    EXPECT_EQ(0x0003, r.dx());
    EXPECT_EQ("YZ", Read(h, 2));
    EXPECT_EQ(0x30003u, Pos(Seek(h, 2, 0)));
    EXPECT_EQ(0x40000u, Pos(Seek(h, 0, 0x40000)));  // past the end is allowed
    EXPECT_EQ("", Read(h, 16));
    // From the start, -1 would be a position before the file, which is an error, unlike one past
    // its end.
    r = Seek(h, 0, -1);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(vpc::kDosSeekError, r.ax());
    r = Seek(h, 3, 0);
    EXPECT_EQ(vpc::kDosInvalidFunction, r.ax());
}

TEST_F(DosTest, CreateTruncatesAndZeroLengthWriteCutsAtPosition) {
    WriteHost("OLD.ROM", "old contents");
    uint16_t h = Create("old.rom").ax();
    // The truncation is visible on the host before the handle is closed, and the lower-case name
    // reached the existing file.
    EXPECT_EQ("", ReadHost("OLD.ROM"));
    Write(h, "abcdefgh");
    Seek(h, 0, 3);
    // With CX = 0 the write sets the length to the current position, 3, so "defgh" is cut off.
    Regs r = Call(0x4000, h, 0);
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(0, r.ax());
    Call(0x3E00, h);
    EXPECT_EQ("abc", ReadHost("OLD.ROM"));
    // A write of nothing past the end extends the file to the position.
    h = Open("OLD.ROM", 2).ax();
    Seek(h, 0, 6);
    Call(0x4000, h, 0);
    Call(0x3E00, h);
    // The length is given because the expected text holds NULs: the three bytes from the old end
    // at 3 up to position 6 read as zero.
    EXPECT_EQ(std::string("abc\0\0\0", 6), ReadHost("OLD.ROM"));
}

TEST_F(DosTest, AccessModesAndOpenErrors) {
    WriteHost("FILE.BIN", "data");
    WriteHost("RDONLY.TXT", "keep");
    // Without write permission on the host, the guest sees the file as read-only.
    fs::permissions(dir_ / "RDONLY.TXT", fs::perms::owner_read | fs::perms::group_read);
    fs::create_directory(dir_ / "DIR");
    uint16_t ro = Open("FILE.BIN", 0).ax();
    Regs r = Write(ro, "x");
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(vpc::kDosAccessDenied, r.ax());
    uint16_t wo = Open("FILE.BIN", 1).ax();
    Read(wo, 1, &r);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(vpc::kDosAccessDenied, r.ax());
    EXPECT_EQ(1, Write(wo, "D").ax());
    // The refused write did not move this handle's position, so it reads from 0 and already sees
    // the D written through the other handle.
    EXPECT_EQ("Data", Read(ro, 4));

    struct Case {
        const char* name;
        // AH picks open (3Dh) or create (3Ch), and AL is the access mode of an open. 3D03h asks
        // for a mode that does not exist.
        uint16_t ax;
        uint16_t error;
    } cases[] = {
        {"MISSING.ROM", 0x3D00, vpc::kDosFileNotFound},
        {"NODIR\\X.ROM", 0x3D00, vpc::kDosPathNotFound},
        {"DIR", 0x3D00, vpc::kDosAccessDenied},
        {"DIR", 0x3C00, vpc::kDosAccessDenied},
        {"..\\FILE.BIN", 0x3D00, vpc::kDosPathNotFound},
        {"..\\ESCAPE.BIN", 0x3C00, vpc::kDosPathNotFound},
        {"E:FILE.BIN", 0x3D00, vpc::kDosInvalidDrive},
        {"FILE.BIN", 0x3D03, vpc::kDosInvalidAccess},
        {"RDONLY.TXT", 0x3D02, vpc::kDosAccessDenied},  // the read-only attribute
        {"rdonly.txt", 0x3D01, vpc::kDosAccessDenied},
        {"RDONLY.TXT", 0x3C00, vpc::kDosAccessDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(std::string(c.name) + '\0');
        r = Call(c.ax);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(c.error, r.ax());
    }
    // The folder is the root of the guest's drive, so a create through ".." must leave nothing
    // beside it on the host.
    EXPECT_FALSE(fs::exists(dir_.parent_path() / "ESCAPE.BIN"));
    EXPECT_EQ("keep", ReadHost("RDONLY.TXT"));
    EXPECT_FALSE(Open("RDONLY.TXT", 0).carry());
    // A name without its terminator within DOS's path length.
    Put(std::string(200, 'A'));
    // Put adds no NUL, so the name runs on into whatever follows the 200 bytes. The test therefore
    // asks for a failure without naming the error.
    r = Call(0x3D00);
    EXPECT_TRUE(r.carry());
}

TEST_F(DosTest, TwentyHandlesPerProcess) {
    WriteHost("F.BIN", "x");
    std::vector<uint16_t> handles;
    for (;;) {
        Regs r = Open("F.BIN", 0);
        if (r.carry()) {
            EXPECT_EQ(vpc::kDosTooManyOpenFiles, r.ax());
            break;
        }
        handles.push_back(r.ax());
        // Ends the loop if the limit on handles should ever stop working.
        ASSERT_LT(handles.size(), 100u);
    }
    EXPECT_EQ(17u, handles.size());  // 20 less stdin, stdout, stderr
    EXPECT_EQ(17u, dos().openFiles().size());
    Call(0x3E00, handles[4]);
    // The other slots are all taken at this point, so the one just closed is the lowest free.
    EXPECT_EQ(handles[4], Open("F.BIN", 0).ax());  // the lowest free handle comes back
    // Handles run from 0 to 19, which makes 20 the first number past the table.
    for (uint16_t bad : {uint16_t(20), uint16_t(0xFFFF)}) {
        Regs r = Call(0x3E00, bad);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(vpc::kDosInvalidHandle, r.ax());
    }
}

TEST_F(DosTest, DeviceInformation) {
    for (uint16_t h : {0, 1, 2}) {
        Regs r = Call(0x4400, h);
        EXPECT_FALSE(r.carry());
        EXPECT_TRUE(r.dx() & 0x80) << "handle " << h << " is a character device";
    }
    WriteHost("F.BIN", "x");
    Regs r = Call(0x4400, Open("F.BIN", 0).ax());
    EXPECT_FALSE(r.carry());
    // Bit 7 of DX tells a device from a file and is clear here.
    EXPECT_FALSE(r.dx() & 0x80);
    EXPECT_EQ(vpc::kDosInvalidHandle, Call(0x4400, 9).ax());
}

// --- Devices ------------------------------------------------------------------------

// Every standard device opens by name, whatever the folder, extension, case
// or open function; none becomes a file of the folder.
TEST_F(DosTest, DevicesOpenByNameAndMakeNoFile) {
    fs::create_directory(dir_ / "SUB");
    struct Case {
        const char* name;
        uint16_t ax;    // 3D02h open, 3C00h create
        // Bit 7 marks a device. On top of that, bit 2 marks NUL (8084h), and bits 0 and 1 mark the
        // console's input and output (80D3h).
        uint16_t info;  // AX=4400h's device information
    } cases[] = {
        {"NUL", 0x3D02, 0x8084},      {"nul.txt", 0x3C00, 0x8084}, {"C:\\SUB\\NUL", 0x3D00, 0x8084},
        {"CON", 0x3D02, 0x80D3},      {"AUX", 0x3D02, 0x80C0},     {"COM1.ROM", 0x3C00, 0x80C0},
        {"com4", 0x3D01, 0x80C0},     {"PRN", 0x3D01, 0xA0C0},     {"LPT1", 0x3C00, 0xA0C0},
        {"lpt3.x", 0x3D02, 0xA0C0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Put(std::string(c.name) + '\0');
        Regs r = Call(c.ax);
        ASSERT_FALSE(r.carry());
        uint16_t h = r.ax();
        Regs info = Call(0x4400, h);
        EXPECT_FALSE(info.carry());
        EXPECT_EQ(c.info, info.dx());
        // A seek to the end of a device succeeds and reports position 0.
        EXPECT_EQ(0u, Pos(Seek(h, 2, 0)));
        EXPECT_FALSE(Call(0x3E00, h).carry());
    }
    EXPECT_EQ(1, std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));  // SUB only
    // A device name does not excuse a missing folder: the path before it must exist.
    Put(std::string("NODIR\\NUL") + '\0');
    EXPECT_EQ(vpc::kDosPathNotFound, Call(0x3D00).ax());
}

TEST_F(DosTest, NulReadsEmptyAndConShowsWrites) {
    uint16_t nul = Open("NUL", 2).ax();
    Regs r;
    EXPECT_EQ("", Read(nul, 512, &r));
    EXPECT_FALSE(r.carry());
    EXPECT_EQ(0, r.ax());
    // NUL accepts all 6 bytes and keeps none. The console check below would show them if they had
    // gone there.
    EXPECT_EQ(6, Write(nul, "gone\r\n").ax());
    uint16_t con = Open("CON", 1).ax();
    EXPECT_EQ(4, Write(con, "seen").ax());
    EXPECT_EQ("seen", dos().console());
    EXPECT_EQ(vpc::Stop::None, pc_->stop().kind);
    EXPECT_EQ(2u, dos().openFiles().size());
    // The exit has to close both handles, since the test never does.
    Call(0x4C00);
    EXPECT_TRUE(dos().openFiles().empty());
}

// Where DOS would wait for ever (a key, or an answer at its critical-error
// prompt), the run stops as a time-out that names the device.
TEST_F(DosTest, DeviceInputAndOutputThatNeverEndStopTheRun) {
    struct Case {
        const char* name;
        bool read;
    } cases[] = {{"CON", true}, {"con.txt", true}, {"AUX", true}, {"COM2", true}, {"AUX", false},
                 {"COM1", false}, {"PRN", false}, {"LPT2.LST", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.read ? " read" : " write"));
        // A stopped run stays stopped, so each case needs a fresh machine to show its own stop.
        Boot(vpc::DemoBoard());
        // Opened for reading and writing, so the access mode cannot be what refuses the transfer.
        uint16_t h = Open(c.name, 2).ax();
        if (c.read)
            Read(h, 1);
        else
            Write(h, "x");
        EXPECT_EQ(vpc::Stop::Timeout, pc_->stop().kind);
        // The message must hold the name as the case spells it, "con.txt" included.
        EXPECT_NE(std::string::npos, pc_->stop().message.find(c.name)) << pc_->stop().message;
    }
}

// --- Directories and canonical names ---------------------------------------------------

TEST_F(DosTest, CurrentDirectoryAndTrueName) {
    fs::create_directories(dir_ / "SUB" / "DEEP");
    WriteHost("SUB/IN.BIN", "in");
    // 1000h bytes above the scratch buffer, so the canonical name cannot overwrite the name it is
    // made from.
    constexpr uint16_t kOut = 0x0900;  // ES:DI buffer
    auto trueName = [&](const std::string& name, Regs* out = nullptr) {
        // The filling shows whether the call touched the buffer: after a refusal the helper
        // returns its first four bytes, which must still be "####".
        pc_->memory().fill(uint32_t(kOut) << 4, '#', 128);
        Put(name + '\0');
        Regs r;
        r.eax = 0x6000;
        r.ds = kScratch;
        r.esi = 0;
        r.es = kOut;
        r.edi = 0;
        r = Call(r);
        if (out) *out = r;
        std::string s(128, '\0');
        pc_->memory().read(uint32_t(kOut) << 4, s.data(), 128);
        return r.carry() ? s.substr(0, 4) : s.substr(0, s.find('\0'));
    };
    // Drive 0 is the current one, 3 is C and 4 is D. The path comes back without drive letter or
    // leading backslash, so the root gives an empty string.
    auto cwd = [&](uint8_t drive, Regs* out = nullptr) {
        Regs r = Call(0x4700, 0, 0, drive);  // DS:SI = the scratch buffer
        if (out) *out = r;
        return r.carry() ? std::string() : Get(64).substr(0, Get(64).find('\0'));
    };
    Regs r;
    EXPECT_EQ("C:\\SUB\\IN.BIN", trueName("sub/in.bin", &r));
    // 5Ch is the code of the backslash. For a device the name is written with a slash, and AX is
    // that character's code, 2Fh.
    EXPECT_EQ(0x005C, r.ax());
    EXPECT_EQ("C:/NUL", trueName("nul", &r));
    EXPECT_EQ(0x002F, r.ax());
    EXPECT_EQ("####", trueName("..\\X", &r));  // refused: the buffer is left alone
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(vpc::kDosPathNotFound, r.ax());
    EXPECT_EQ("", cwd(0));

    Put(std::string("sub\\deep") + '\0');
    EXPECT_FALSE(Call(0x3B00).carry());
    EXPECT_EQ((std::vector<std::string>{"SUB", "DEEP"}), dos().currentDirectory());
    EXPECT_EQ("SUB\\DEEP", cwd(3));
    EXPECT_EQ("C:\\SUB\\DEEP\\X.ROM", trueName("x.rom"));
    // The name is taken relative to SUB\DEEP, so ".." leads to SUB and not to the root.
    EXPECT_EQ("C:\\SUB\\IN.BIN", trueName("..\\IN.BIN"));
    EXPECT_EQ("in", Read(Open("..\\in.bin", 0).ax(), 2));  // opens start there too
    EXPECT_EQ(vpc::kDosInvalidDrive, Call(0x4700, 0, 0, 4).ax());
    // Among these, "..\IN.BIN" exists but is a file, and three steps up from SUB\DEEP would leave
    // the root, which is two steps away.
    for (const char* bad : {"NOSUCH", "..\\IN.BIN", "..\\..\\..", "NUL", ""}) {
        SCOPED_TRACE(bad);
        Put(std::string(bad) + '\0');
        r = Call(0x3B00);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(vpc::kDosPathNotFound, r.ax());
    }
    // The refused changes left the current directory as it was.
    EXPECT_EQ("SUB\\DEEP", cwd(0));
    Put(std::string("\\") + '\0');
    EXPECT_FALSE(Call(0x3B00).carry());
    EXPECT_EQ("", cwd(0));
}

// --- Console ------------------------------------------------------------------------

TEST_F(DosTest, ConsoleTextInOrderAsItComes) {
    std::vector<std::string> pieces;
    // The callback gets the text of one call at a time, so the pieces show how output is split,
    // while console() shows it joined.
    dos().onConsole = [&](const std::string& t) { pieces.push_back(t); };
    Write(1, "out ");
    Write(2, "err ");
    Call(0x0200, 0, 0, 'c');
    Put("dollar$ignored");
    // Function 09h prints up to the dollar sign and leaves the sign and the rest out.
    Call(0x0900);
    Put(Bytes("\r\n\0x"));
    Call(0x4000, 1, 4);
    // CR LF shows as "\n"; a lone CR (a progress line redrawn) stays.
    Write(1, "\r50%\r\r\n");
    // In the last write the first two CRs stay and the third joins its LF: "\r50%\r\r\n" becomes
    // "\r50%\r\n".
    EXPECT_EQ(Bytes("out err cdollar\n\0x\r50%\r\n"), dos().console());
    EXPECT_EQ((std::vector<std::string>{"out ", "err ", "c", "dollar", Bytes("\n\0x"),
                                        "\r50%\r\n"}),
              pieces);
    // The scratch buffer still holds the progress line, so its first four bytes, "\r50%", are
    // written once more.
    EXPECT_EQ(4, Call(0x4000, 1, 4).ax());
    // The raw bytes keep the CR of each CR LF pair that console() folds away.
    EXPECT_EQ(Bytes("out err cdollar\r\n\0x\r50%\r\r\n\r50%"), dos().consoleBytes());
    // Closing stdout makes handle 1 invalid, as on DOS.
    Call(0x3E00, 1);
    EXPECT_EQ(vpc::kDosInvalidHandle, Write(1, "lost").ax());
}

// --- Memory arena ---------------------------------------------------------------------

// Two blocks one after the other (the second's bookkeeping paragraph between
// them): a range counts only when one block holds all of it.
TEST_F(DosTest, ArenaTellsWhetherOneBlockHoldsARange) {
    const uint32_t a = uint32_t(dos().allocate(0x10, 8)) << 4;
    const uint32_t b = uint32_t(dos().allocate(0x10, 8)) << 4;
    ASSERT_EQ(b, a + 0x110);
    struct Case {
        const char* name;
        uint32_t linear, length;
        bool inside;
    } cases[] = {{"whole_first_block", a, 0x100, true},
                 {"last_byte", a + 0xFF, 1, true},
                 {"one_byte_past", a + 0xFF, 2, false},
                 {"bookkeeping_between", a + 0x100, 1, false},
                 {"across_both", a + 0x80, 0x100, false},
                 {"second_block", b, 0x100, true},
                 {"below_the_arena", 0x400, 4, false},
                 {"above_the_last", b + 0x100, 1, false}};
    for (const Case& c : cases) EXPECT_EQ(dos().insideBlock(c.linear, c.length), c.inside) << c.name;
}

TEST_F(DosTest, ArenaAllocateFreeResize) {
    // Measured before anything is allocated, to compare with the arena after everything has been
    // freed.
    uint16_t total = dos().largest();
    // The arena ends below the firmware's info segment of the demo board.
    EXPECT_LE(uint32_t(dos().arenaEnd()), pc_->board().infoSegment);
    EXPECT_GE(dos().arenaStart(), vpc::kDosArenaFirstSegment);
    Regs a = Call(0x4800, 0x100);
    Regs b = Call(0x4800, 0x200);
    Regs c = Call(0x4800, 0x100);
    ASSERT_FALSE(a.carry() || b.carry() || c.carry());
    EXPECT_GT(b.ax(), a.ax() + 0x100 - 1);
    EXPECT_GT(c.ax(), b.ax() + 0x200 - 1);
    EXPECT_LT(uint32_t(c.ax()) + 0x100, uint32_t(dos().arenaEnd()) + 1);

    // Too much: AX=8 and BX = the largest block there is.
    Regs big = Call(0x4800, 0xFFFF);
    EXPECT_TRUE(big.carry());
    EXPECT_EQ(vpc::kDosInsufficientMemory, big.ax());
    EXPECT_EQ(dos().largest(), big.bx());
    EXPECT_FALSE(Call(0x4800, big.bx()).carry());  // and that much can be had
    // The tail of the arena is now taken as well, so the hole made below is the one place where
    // the next block can go.
    EXPECT_EQ(0, dos().largest());

    // Freeing b leaves a hole that a smaller request fills.
    EXPECT_FALSE(Call(0x4900, 0, 0, 0, 0, b.ax()).carry());
    Regs d = Call(0x4800, 0x80);
    EXPECT_EQ(b.ax(), d.ax());

    // Resize: growing into the free space after the block works up to its edge.
    // b's hole was 200h paragraphs up to c's bookkeeping paragraph.
    Regs grow = Call(0x4A00, 0x201, 0, 0, 0, d.ax());
    EXPECT_TRUE(grow.carry());
    EXPECT_EQ(vpc::kDosInsufficientMemory, grow.ax());
    EXPECT_EQ(0x200, grow.bx());
    EXPECT_FALSE(Call(0x4A00, 0x200, 0, 0, 0, d.ax()).carry());
    EXPECT_FALSE(Call(0x4A00, 0x10, 0, 0, 0, d.ax()).carry());  // shrinking always works

    // Segments that do not start a block.
    for (uint16_t seg : {uint16_t(a.ax() + 1), uint16_t(0), uint16_t(0xB800)}) {
        // The first segment lies inside block a, the second is zero and the third is outside the
        // arena. Both free and resize must turn them down.
        EXPECT_EQ(vpc::kDosInvalidBlock, Call(0x4900, 0, 0, 0, 0, seg).ax());
        EXPECT_EQ(vpc::kDosInvalidBlock, Call(0x4A00, 1, 0, 0, 0, seg).ax());
    }
    // Everything freed: the whole arena is one block again.
    for (const vpc::Dos::Block& blk : dos().blocks()) EXPECT_TRUE(dos().release(blk.segment));
    // Matches the start only if neighbouring free pieces are joined again; left as separate
    // pieces, the largest would be smaller.
    EXPECT_EQ(total, dos().largest());
}

TEST_F(DosTest, ArenaKeepsClearOfTheInfoSegment) {
    for (uint16_t info : {uint16_t(0x7000), uint16_t(0x9FC0), uint16_t(0xA000), uint16_t(0xE000)}) {
        vpc::BoardProfile board = vpc::DemoBoard();
        board.infoSegment = info;
        Boot(board);
        // Below the info segment, and never into the extended BIOS data area.
        uint16_t top = info < 0x9FC0 ? info : 0x9FC0;
        EXPECT_EQ(top, dos().arenaEnd());
        uint16_t seg = dos().allocate(dos().largest(), 0);
        ASSERT_NE(0, seg);
        // The block's last paragraph touches the top, so no memory is lost between the arena and
        // the limit.
        EXPECT_EQ(top, uint32_t(seg) + dos().blocks().back().paragraphs) << std::hex << info;
    }
}

TEST_F(DosTest, InjectedAllocationFailure) {
    vpc::BoardProfile board = vpc::DemoBoard();
    vpc::FaultSpec fault;
    fault.kind = "dos_alloc_fail";
    // One allocation passes, the next two fail, and the fourth succeeds again.
    fault.after = 1;
    fault.count = 2;
    board.faults.push_back(fault);
    Boot(board);
    EXPECT_FALSE(Call(0x4800, 0x40).carry());
    for (int i = 0; i < 2; ++i) {
        Regs r = Call(0x4800, 0x40);
        EXPECT_TRUE(r.carry());
        EXPECT_EQ(vpc::kDosInsufficientMemory, r.ax());
    }
    EXPECT_FALSE(Call(0x4800, 0x40).carry());
    // The loader's own allocations are not DOS calls and never refused.
    EXPECT_NE(0, dos().allocate(0x10, 0));
}

// --- Versions, vectors, exit, the rest ----------------------------------------------------

TEST_F(DosTest, VersionsFromTheBoard) {
    struct Case {
        uint8_t major, minor;
        bool high;  // DOS=HIGH: AX=3306h sets DH bit 4
    } cases[] = {{6, 22, false}, {8, 0, false}, {7, 10, true}, {4, 1, false}};
    for (const Case& c : cases) {
        vpc::BoardProfile board = vpc::DemoBoard();
        board.dosMajor = c.major;
        board.dosMinor = c.minor;
        board.dosHigh = c.high;
        Boot(board);
        Regs v = Call(0x3000);
        EXPECT_EQ(c.major, v.al());
        EXPECT_EQ(c.minor, v.ah());
        // BX goes in as ABCDh, so that a DOS without this call can be seen to leave it alone.
        Regs t = Call(0x3306, 0xABCD);
        if (c.major >= 5) {
            EXPECT_EQ(c.major, t.bl());
            EXPECT_EQ(c.minor, t.bx() >> 8);
            EXPECT_EQ(c.high ? 0x10 : 0x00, t.dh());
        } else {
            EXPECT_EQ(0xFF, t.al()) << "DOS before 5 has no true-version call";
            EXPECT_EQ(0xABCD, t.bx());
        }
    }
}

TEST_F(DosTest, VectorsLiveInTheIvt) {
    // A vector is a dword at four times its number, so 0Dh lies at 34h, with the offset in the low
    // word and the segment in the high one.
    uint32_t before = pc_->memory().read32(0x0D * 4);
    Regs g = Call(0x350D);
    EXPECT_EQ(before, uint32_t(g.es) << 16 | g.bx());
    // DX = 1234h and DS = 5678h: this call uses DS for the new vector's segment, not for the
    // scratch buffer.
    EXPECT_FALSE(Call(0x250D, 0, 0, 0x1234, 0x5678).carry());
    EXPECT_EQ(0x56781234u, pc_->memory().read32(0x0D * 4));
    g = Call(0x350D);
    EXPECT_EQ(0x5678, g.es);
    EXPECT_EQ(0x1234, g.bx());
}

TEST_F(DosTest, ExitStopsTheRunAndClosesFiles) {
    uint16_t h = Create("LEFT.BIN").ax();
    Write(h, "kept");
    // AL is the exit code. The file was not closed, so the exit has to bring its data to the host.
    Call(0x4C07);
    EXPECT_EQ(vpc::Stop::Exit, pc_->stop().kind);
    EXPECT_EQ(7, pc_->stop().exitCode);
    EXPECT_TRUE(dos().openFiles().empty());
    EXPECT_EQ("kept", ReadHost("LEFT.BIN"));
}

TEST_F(DosTest, UnknownFunctionsFailAndEveryCallIsLogged) {
    Regs r = Call(0x5700, 5);
    EXPECT_TRUE(r.carry());
    EXPECT_EQ(vpc::kDosInvalidFunction, r.ax());
    Call(0x3000);
    std::vector<vpc::Event> events = pc_->log().ofKind("dos");
    // The refused call is logged like the successful one, and booting adds no entry of this kind.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(0x57u, events[0].value("ah"));
    EXPECT_EQ(1u, events[0].value("carry"));
    EXPECT_NE(std::string::npos, events[0].text.find("unsupported"));
    EXPECT_EQ(0x30u, events[1].value("ah"));
    EXPECT_EQ(0u, events[1].value("carry"));
}

}  // namespace

// --- Breaks and critical errors -------------------------------------------------------------

// A board whose DOS has one fault and BREAK as given, a program started on it
// (its PSP keeps the vectors) and, unless `answer` is empty, the program's own
// handler on `vector` with that answer (the native engine's way).
class DosHandlerTest : public DosTest {
protected:
    static constexpr uint32_t kHandler = 0x12340010;  // where the program's handler stands
    // The vectors are read before the program is entered, because the AH=25h at the end changes
    // one of them and the tests compare against the earlier values. That call is itself a DOS
    // call: with BREAK ON it checks for Ctrl-C and uses up one of the fault's `after` passes.
    void Start(const vpc::FaultSpec& fault, bool breakOn, uint8_t vector, std::optional<uint8_t> answer) {
        vpc::BoardProfile board = vpc::DemoBoard();
        board.faults.push_back(fault);
        board.dosBreak = breakOn;
        Boot(board);
        found23_ = pc_->memory().read32(0x23 * 4);
        found24_ = pc_->memory().read32(0x24 * 4);
        const uint16_t psp = dos().allocate(0x10, 0x0008);
        ASSERT_NE(0, psp);
        dos().enterProgram(psp);
        // Without an answer the vector keeps the handler it had, the shell's.
        if (!answer) return;
        // The answer is tied to the handler's address, and the call below points the vector at
        // 1234:0010, so both must use kHandler.
        dos().setNativeHandler(vector, kHandler, *answer);
        Call(uint16_t(0x2500 | vector), 0, 0, uint16_t(kHandler), uint16_t(kHandler >> 16));
    }
    // `after` is how many matching calls pass before the fault starts and `count` how many then
    // meet it, with -1 for no end. `value` matters to disk errors, where it selects the device
    // error.
    static vpc::FaultSpec Fault(const char* kind, uint32_t after, int32_t count, uint32_t value = 0) {
        vpc::FaultSpec f;
        f.kind = kind;
        f.after = after;
        f.count = count;
        f.value = value;
        return f;
    }
    // The program's end put INT 23h and INT 24h back as it found them.
    void ExpectVectorsAsFound() {
        EXPECT_EQ(found23_, pc_->memory().read32(0x23 * 4));
        EXPECT_EQ(found24_, pc_->memory().read32(0x24 * 4));
    }
    uint32_t found23_ = 0, found24_ = 0;
};

TEST_F(DosHandlerTest, CtrlCIsSeenByTheCallsThatCheckAndGoesToInt23h) {
    struct Case {
        const char* what;
        bool breakOn;
        std::optional<uint8_t> answer;  // the program's INT 23h: 0 IRET, 1 RETF with carry set
        bool seekFirst;                 // a create and a seek of a file come before the console write
        uint32_t after;                 // checking calls that pass before the key press
        int32_t count;                  // key presses
        std::string consoleBytes;       // after the console write "ab"
        vpc::Stop::Kind stop;
    } cases[] = {
        {"the shell's handler ends the program, errorlevel 0", false, std::nullopt, false, 0, 1,
         "^C\r\n", vpc::Stop::Exit},
        {"the program's IRET: DOS does the write after the echo", false, 0, false, 0, 1, "^C\r\nab",
         vpc::Stop::None},
        {"the program's RETF with carry: DOS ends the program", false, 1, false, 0, 1, "^C\r\n", vpc::Stop::Exit},
        {"BREAK OFF: a seek does not check, the write does", false, 0, true, 0, 1, "^C\r\nab", vpc::Stop::None},
        // The handler's AH=25h and the create check first.
        {"BREAK ON: the seek sees it, the write is clean", true, 0, true, 2, 1, "^C\r\nab", vpc::Stop::None},
        {"a key held down goes round until the bound", false, 0, false, 0, -1, "", vpc::Stop::Timeout},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(Fault("ctrl_break", c.after, c.count), c.breakOn, 0x23, c.answer);
        if (c.seekFirst) {
            uint16_t h = Create("F.BIN").ax();
            Regs s = Seek(h, 0, 0);
            EXPECT_FALSE(s.carry());
            // With BREAK ON the echo already stands here, before any console write, which ties the
            // key press to the seek.
            EXPECT_EQ(c.breakOn ? "^C\r\n" : "", dos().consoleBytes());
        }
        Write(1, "ab");
        EXPECT_EQ(c.stop, pc_->stop().kind);
        if (c.stop == vpc::Stop::Timeout) {
            // Every round echoes "^C\r\n", 4 bytes. The handler's IRET starts the call again,
            // which meets the held key again, until kMaxRounds stops the run and "ab" is never
            // written.
            EXPECT_EQ(vpc::Dos::kMaxRounds * 4, dos().consoleBytes().size());
            continue;
        }
        EXPECT_EQ(c.consoleBytes, dos().consoleBytes());
        if (c.stop == vpc::Stop::Exit) {
            EXPECT_EQ(0, pc_->stop().exitCode);
            EXPECT_NE(std::string::npos, pc_->stop().message.find("Ctrl-C")) << pc_->stop().message;
            ExpectVectorsAsFound();
        }
    }
}

TEST_F(DosHandlerTest, BreakFlagFollowsTheBoardAndAx3301) {
    // One key press is waiting from the start. Whichever call checks first takes it, so the
    // console text shows which one did.
    Start(Fault("ctrl_break", 0, 1), false, 0x23, 0);
    Call(0x3000);  // BREAK OFF: the version call does not check
    EXPECT_EQ(0, Call(0x3300).dl());
    Call(0x3301, 0, 0, 0x0001);
    // Had this call checked, the key press would be gone and the echo would already be on the
    // console.
    EXPECT_EQ(1, Call(0x3300).dl());  // AH=33h never checks
    EXPECT_EQ("", dos().consoleBytes());
    Call(0x3000);  // BREAK ON: now it does
    EXPECT_EQ("^C\r\n", dos().consoleBytes());
}

TEST_F(DosHandlerTest, CriticalErrorOnAFileReadOrWrite) {
    struct Case {
        const char* what;
        bool write;
        uint32_t value;                 // the device error (0: read or write fault)
        int32_t count;
        // 0 is ignore, 1 retry, 2 abort and 3 fail. No value leaves the shell's handler in place,
        // which prints its prompt and waits.
        std::optional<uint8_t> answer;  // the program's INT 24h: its AL
        vpc::Stop::Kind stop;
        bool failed;                    // the call returned carry set, AX = 53h
        std::string console;            // consoleBytes afterwards
    } cases[] = {
        {"the shell's handler waits for an answer", true, 0, 1, std::nullopt, vpc::Stop::Timeout, false,
         "\r\nWrite fault error writing drive C\r\nAbort, Retry, Fail?"},
        {"the shell's handler on a read, not ready", false, 2, 1, std::nullopt, vpc::Stop::Timeout, false,
         "\r\nNot ready error reading drive C\r\nAbort, Retry, Fail?"},
        {"fail: the write returns 53h", true, 0, 1, 3, vpc::Stop::None, true, ""},
        {"fail: the read returns 53h", false, 0, 1, 3, vpc::Stop::None, true, ""},
        {"ignore is not allowed: fail", true, 0, 1, 0, vpc::Stop::None, true, ""},
        {"retry: the second try goes through", true, 0, 1, 1, vpc::Stop::None, false, ""},
        {"retry for ever goes round until the bound", true, 0, -1, 1, vpc::Stop::Timeout, false, ""},
        {"abort: DOS ends the program, errorlevel 0", false, 0, 1, 2, vpc::Stop::Exit, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(Fault("disk_error", 0, c.count, c.value), false, 0x24, c.answer);
        // The folder outlives each Start, and an earlier case may have left "new" in the file, so
        // the contents are set again.
        WriteHost("F.BIN", "old");
        const uint16_t h = Open("F.BIN", 2).ax();
        // Both texts are 3 bytes long, so a completed transfer returns 3 in either direction.
        Regs r = c.write ? Write(h, "new") : Call(0x3F00, h, 3);
        EXPECT_EQ(c.stop, pc_->stop().kind);
        EXPECT_EQ(c.console, dos().consoleBytes());
        if (c.stop == vpc::Stop::None) {
            EXPECT_EQ(c.failed, r.carry());
            if (c.failed) EXPECT_EQ(vpc::kDosFailOnInt24, r.ax());
            if (!c.failed) EXPECT_EQ(3, r.ax());
            Call(0x3E00, h);
            // A failed write must leave the old contents whole, and so must a read. Just the
            // retried write replaces them.
            EXPECT_EQ(c.write && !c.failed ? "new" : "old", ReadHost("F.BIN"));
        }
        if (c.stop == vpc::Stop::Exit) {
            EXPECT_EQ(0, pc_->stop().exitCode);
            // The abort ends the program inside its own handler, so DOS has to put the vectors
            // back on this way out too.
            ExpectVectorsAsFound();
        }
    }
}
