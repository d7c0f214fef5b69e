// The power-cut sweep: the board's update ("demo-new" image, /q /iDEMO.ROM)
// with the power lost after firmware command K, for every K (or every Nth),
// each followed by the same update from the flash that was left. Prints, per
// board, the cut-point ranges with the flash they left, whether the board
// would boot from it (its boot-block region passes the image's boot-block
// check), and what the second run did; then the totals.
//
// usage: kovdos_power_sweep [--board FILE]... [--every N] [--engine native|cpu]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/kovsim/power_sweep.h"
#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace {

int Sweep(const std::string& boardFile, uint32_t every, const std::string& engine) {
    const vpc::BoardProfile board = boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(boardFile);
    const std::vector<uint8_t> image = vpc::BuildRom(vpc::RomPreset("demo-new", board));
    char templ[] = "/tmp/kovdos-sweep-XXXXXX";
    if (!mkdtemp(templ)) return 2;
    const std::string work = templ;
    kovsim::PowerSweep sweep(board, image, "DEMO.ROM", {"/q", "/iDEMO.ROM"}, work);
    const uint32_t total = sweep.clean().commands;
    std::printf("board %s: %u firmware commands; records window K %u-%u (first erase of a block holding a "
                "version record to the last write)\n",
                board.name.c_str(), total, sweep.windowFirst(), sweep.windowLast());
    std::vector<kovsim::CutPoint> cuts;
    for (uint32_t k = 1; k <= total; k += every) cuts.push_back(sweep.run(k, engine));
    uint32_t noBoot = 0, falseSuccess = 0, recovered = 0;
    for (const kovsim::CutPoint& c : cuts) {
        noBoot += !c.boots;
        falseSuccess += c.falseSuccess();
        recovered += c.recovered();
    }
    std::printf("\n| cut after command K | blocks after the cut (table order) | boots | second run |\n");
    std::printf("|---|---|---|---|\n");
    for (const kovsim::SweepRow& r : kovsim::GroupCuts(cuts))
        std::printf("| %u-%u | %s | %s | %s |\n", r.first, r.last, r.sample.blocks.c_str(),
                    r.sample.boots ? "yes" : "**no**", kovsim::OutcomeText(r.sample).c_str());
    std::printf("\n%zu cut points (every %u): %u recovered by the second run, %u false successes, "
                "%u after which the board would not boot\n\n",
                cuts.size(), every, recovered, falseSuccess, noBoot);
    std::filesystem::remove_all(work);
    return falseSuccess == 0 && recovered == cuts.size() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> boards;
    uint32_t every = 1;
    std::string engine = "native";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--board" && i + 1 < argc) boards.push_back(argv[++i]);
        else if (a == "--every" && i + 1 < argc) every = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--engine" && i + 1 < argc) engine = argv[++i];
        else {
            std::fprintf(stderr, "usage: %s [--board FILE]... [--every N] [--engine native|cpu]\n", argv[0]);
            return 2;
        }
    }
    if (every == 0) every = 1;
    if (boards.empty()) boards.push_back("");
    int status = 0;
    for (const std::string& b : boards) status |= Sweep(b, every, engine);
    return status;
}
