// The power-cut sweep: the board's update ("demo-new" image, /q /iDEMO.ROM)
// with the power lost after firmware command K, for every K (or every Nth),
// each followed by the same update from the flash that was left. Prints, per
// board, the cut-point ranges with the flash they left, whether the board
// would boot from it (its boot-block region passes the image's boot-block
// check), and what the second run did; then the totals.
//
// usage: kovdos_power_sweep [--board FILE]... [--every N] [--engine native|cpu]
//                           [--fault KIND:ADDRESS:COUNT:VALUE]... [--block-record OFFSET]
//                           [--boot-record OFFSET]
//
// --fault adds a fault to the board (both runs; empty fields keep the
// defaults: "write_partial:0xF0000:1:16"); --block-record and --boot-record
// move the image's "$BKINFO$" and "$BOOTSI$" records to that image offset
// (e.g. --boot-record 0xF0500 on small-blocks-1m: the records in two KiBs).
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

struct Options {
    uint32_t every = 1;
    std::string engine = "native";
    std::vector<vpc::FaultSpec> faults;
    uint32_t blockRecord = 0, bootRecord = 0;
};

// "KIND:ADDRESS:COUNT:VALUE", later fields optional.
vpc::FaultSpec ParseFault(const std::string& text) {
    std::vector<std::string> f;
    for (size_t at = 0;;) {
        const size_t colon = text.find(':', at);
        f.push_back(text.substr(at, colon == std::string::npos ? std::string::npos : colon - at));
        if (colon == std::string::npos) break;
        at = colon + 1;
    }
    vpc::FaultSpec fault;
    fault.kind = f[0];
    if (f.size() > 1 && !f[1].empty()) fault.address = static_cast<uint32_t>(std::strtoul(f[1].c_str(), nullptr, 0));
    if (f.size() > 2 && !f[2].empty()) fault.count = static_cast<int32_t>(std::strtol(f[2].c_str(), nullptr, 0));
    if (f.size() > 3 && !f[3].empty()) fault.value = static_cast<uint32_t>(std::strtoul(f[3].c_str(), nullptr, 0));
    return fault;
}

int Sweep(const std::string& boardFile, const Options& options) {
    const uint32_t every = options.every;
    const std::string& engine = options.engine;
    vpc::BoardProfile board = boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(boardFile);
    board.faults.insert(board.faults.end(), options.faults.begin(), options.faults.end());
    vpc::RomSettings settings = vpc::RomPreset("demo-new", board);
    if (options.blockRecord) settings.blockInfoOffset = options.blockRecord;
    if (options.bootRecord) settings.bootInfoOffset = options.bootRecord;
    const std::vector<uint8_t> image = vpc::BuildRom(settings);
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
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--board" && more) boards.push_back(argv[++i]);
        else if (a == "--every" && more) options.every = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--engine" && more) options.engine = argv[++i];
        else if (a == "--fault" && more) options.faults.push_back(ParseFault(argv[++i]));
        else if (a == "--block-record" && more) options.blockRecord = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--boot-record" && more) options.bootRecord = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else {
            std::fprintf(stderr,
                         "usage: %s [--board FILE]... [--every N] [--engine native|cpu] "
                         "[--fault KIND:ADDRESS:COUNT:VALUE]... [--block-record OFFSET] [--boot-record OFFSET]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.every == 0) options.every = 1;
    if (boards.empty()) boards.push_back("");
    int status = 0;
    for (const std::string& b : boards) status |= Sweep(b, options);
    return status;
}
