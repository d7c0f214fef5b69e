// A virtual PC for tests that run program code: the seam attached to a fresh
// Pc over a temporary folder (drive C:), the program's globals back at their
// start values, and helpers to run code that ends the program.
#ifndef KOVDOS_TESTS_SUPPORT_VIRTUAL_PC_FIXTURE_H
#define KOVDOS_TESTS_SUPPORT_VIRTUAL_PC_FIXTURE_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_state.h"
#include "vpc/board.h"
#include "vpc/event_log.h"
#include "vpc/pc.h"


// What ended a call into the program.
struct ProgramEnd {
    bool stopped = false;  // false: the call returned
    int exitCode = -1;     // the process exit status when it exited
    std::string kind;      // "exit", "reset", "power_loss", "fault", "timeout", "returned"
    std::string message;
};

class VirtualPcTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Builds a new virtual PC from `board` (the demo board at set-up) and
    // attaches the seam to it; the program's state is reset.
    void Boot(const vpc::BoardProfile& board);

    vpc::Pc& pc() { return *pc_; }
    const std::filesystem::path& disk() const { return dir_; }
    uint32_t nearArea() const { return nearArea_; }

    // Console text written since the PC was built.
    std::string Console() const;
    // Runs `body`; catches the end of the program.
    ProgramEnd Run(const std::function<void()>& body);
    // Runs the program's main with these arguments (after the program name).
    ProgramEnd RunMain(const std::vector<std::string>& args);

    void WriteDiskFile(const std::string& name, const std::vector<uint8_t>& bytes);
    void WriteDiskFile(const std::string& name, const std::string& text);
    std::vector<uint8_t> ReadDiskFile(const std::string& name) const;
    // Events of one kind with a given value (e.g. "int" with vector 0x15).
    std::vector<vpc::Event> Events(const std::string& kind) const;

private:
    std::filesystem::path dir_;
    std::unique_ptr<vpc::Pc> pc_;
    uint32_t nearArea_ = 0;
};

#endif
