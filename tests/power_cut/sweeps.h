// The sweeps of the power-cut tests: one set-up per board and process (the
// image on a disk, the update without a cut), shared by the tests of both
// files.
#ifndef KOVDOS_TESTS_POWER_CUT_SWEEPS_H
#define KOVDOS_TESTS_POWER_CUT_SWEEPS_H

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/kovsim/power_sweep.h"
#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace power_cut {

class Sweeps {
protected:
    // One sweep set-up (the image on a disk, the clean run) per board and process.
    static kovsim::PowerSweep& SweepFor(const std::string& boardFile) {
        static std::map<std::string, std::unique_ptr<kovsim::PowerSweep>> sweeps;
        auto& s = sweeps[boardFile];
        if (!s) {
            vpc::BoardProfile board = boardFile.empty()
                                          ? vpc::DemoBoard()
                                          : vpc::LoadBoardProfile(std::string(KOVDOS_SOURCE_DIR) + "/boards/" + boardFile);
            // Less extended memory than the board has: the image needs 1 MiB at
            // most, and each run sets up the machine's memory afresh.
            board.extendedKiB = 2048;
            board.e820.clear();
            const std::vector<uint8_t> image = vpc::BuildRom(vpc::RomPreset("demo-new", board));
            const std::string work = (std::filesystem::temp_directory_path() /
                                      ("kovdos-power-" + std::to_string(::getpid()) + "-" +
                                       std::to_string(sweeps.size())))
                                         .string();
            s = std::make_unique<kovsim::PowerSweep>(board, image, "DEMO.ROM", std::vector<std::string>{"/q", "/iDEMO.ROM"},
                                                     work);
        }
        return *s;
    }
};

}  // namespace power_cut

#endif
