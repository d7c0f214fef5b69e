/*
 * Gives a test its own PC over a temporary folder and turns the ways a program can end into a
 * ProgramEnd value. SetUp makes the folder and calls Boot, which builds the PC, reserves a PSP and
 * a near area in its DOS memory, attaches the seam and then resets the program's globals. Run and
 * RunMain start from whatever state is there, so a second run in one test sees the globals the
 * first one left unless Boot is called between them. The folder outlives a Boot, so disk files
 * carry over to the next PC.
 */
#include "tests/support/virtual_pc_fixture.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/rom_file.h"
#include "platform/libc/kstdio.h"
#include "platform/virtual/program_entry.h"
#include "platform/virtual/virtual_machine.h"
#include "vpc/dos.h"

void VirtualPcTest::SetUp() {
    // Must be a writable string, since mkdtemp replaces the six X characters in place.
    std::string templ = (std::filesystem::temp_directory_path() / "kovdos-test-XXXXXX").string();
    char* made = mkdtemp(templ.data());
    ASSERT_NE(made, nullptr);
    dir_ = made;
    Boot(vpc::DemoBoard());
}

void VirtualPcTest::TearDown() {
    // Detach before destroying the PC, so the seam is not left holding a dangling pointer.
    VirtualMachineAttach(nullptr, 0);
    pc_.reset();
    // The error_code form keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

void VirtualPcTest::Boot(const vpc::BoardProfile& board) {
    // The old PC is detached and destroyed before its successor is built, so two PCs never share
    // the folder.
    VirtualMachineAttach(nullptr, 0);
    pc_.reset();
    pc_ = std::make_unique<vpc::Pc>(board, dir_.string());
    // A PSP, as DOS starts a program: the vectors it keeps are put back at the exit.
    const uint16_t psp = pc_->dos().allocate(0x10, 0x0008);
    ASSERT_NE(psp, 0) << "no room for the PSP";
    pc_->dos().enterProgram(psp);
    // Sizes are in 16-byte paragraphs: 0x1000 of them make 64 KiB, owned by the PSP entered above.
    uint16_t segment = pc_->dos().allocate(0x1000, pc_->dos().currentPsp());
    ASSERT_NE(segment, 0) << "no room for the near area";
    // Segment to linear address: segment 0x1234 gives 0x12340.
    nearArea_ = uint32_t(segment) << 4;
    VirtualMachineAttach(pc_.get(), nearArea_);
    ResetProgramState();
}

std::string VirtualPcTest::Console() const { return pc_->dos().console(); }

ProgramEnd VirtualPcTest::Run(const std::function<void()>& body) {
    ProgramEnd end;
    try {
        body();
        end.kind = "returned";
    } catch (const VirtualMachineStopped& s) {
        end.stopped = true;
        end.message = s.stop.message;
        // The exit case alone sets exitCode; for the other kinds it stays at -1.
        switch (s.stop.kind) {
        case vpc::Stop::Exit: end.kind = "exit"; end.exitCode = s.stop.exitCode; break;
        case vpc::Stop::Reset: end.kind = "reset"; break;
        case vpc::Stop::PowerLoss: end.kind = "power_loss"; break;
        case vpc::Stop::Fault: end.kind = "fault"; break;
        case vpc::Stop::Timeout: end.kind = "timeout"; break;
        default: end.kind = "none"; break;
        }
    }
    return end;
}

ProgramEnd VirtualPcTest::RunMain(const std::vector<std::string>& args) {
    std::vector<std::string> storage{"KOVDOS.EXE"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into the strings of storage, so storage must be complete before this loop
    // and must not grow afterwards. The closing null is not counted in argc.
    for (auto& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    return Run([&] { KovdosMain(static_cast<int>(storage.size()), argv.data()); });
}

void VirtualPcTest::WriteDiskFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::ofstream out(dir_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void VirtualPcTest::WriteDiskFile(const std::string& name, const std::string& text) {
    WriteDiskFile(name, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> VirtualPcTest::ReadDiskFile(const std::string& name) const {
    std::ifstream in(dir_ / name, std::ios::binary);
    // A file that can't be opened yields an empty vector, the same as an empty file.
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<vpc::Event> VirtualPcTest::Events(const std::string& kind) const {
    return pc_->log().ofKind(kind);
}
