// A virtual PC built from a board profile over a temporary folder, and
// shorthands for the four doors.
#ifndef KOVDOS_TESTS_VPC_PC_FIXTURE_H
#define KOVDOS_TESTS_VPC_PC_FIXTURE_H

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "vpc/board.h"
#include "vpc/pc.h"
#include "vpc/regs.h"

// Gives each test a virtual PC over its own temporary folder, named after the process and the
// test. A test calls boot before any other helper, since those dereference pc_, which is null
// until then. TearDown destroys the machine before it removes the folder.
class PcTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("vpc-test-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        pc_.reset();
        std::error_code ec;
        // The error_code overload does not throw, so a failed removal does not fail the test.
        std::filesystem::remove_all(dir_, ec);
    }

    // The demo board, changed by `edit`.
    vpc::Pc& boot(const std::function<void(vpc::BoardProfile&)>& edit = {}) {
        vpc::BoardProfile b = vpc::DemoBoard();
        if (edit) edit(b);
        // Destroys the old machine first; the assignment alone would build the new one while the
        // old still held the folder.
        pc_.reset();
        pc_ = std::make_unique<vpc::Pc>(b, dir_.string());
        return *pc_;
    }
    vpc::Pc& pc() { return *pc_; }

    vpc::Regs call(uint8_t vector, uint32_t eax, uint32_t ebx = 0, uint32_t ecx = 0, uint32_t edx = 0) {
        vpc::Regs r;
        r.eax = eax;
        r.ebx = ebx;
        r.ecx = ecx;
        r.edx = edx;
        pc_->interrupt(vector, r);
        return r;
    }
    void out(uint16_t port, uint8_t value) { pc_->portOut(port, value, vpc::Regs{}); }
    uint8_t in(uint16_t port) { return pc_->portIn(port); }

    std::filesystem::path dir_;
    std::unique_ptr<vpc::Pc> pc_;
};

#endif
