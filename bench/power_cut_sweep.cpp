// The power-cut sweep: the board's update ("demo-new" image, /q /iDEMO.ROM)
// with the power lost after firmware command K, for every K (or every Nth),
// each followed by the same update from the flash that was left. Prints, per
// board, the cut-point ranges with the flash they left, whether the board
// would boot from it (its boot-block region passes the image's boot-block
// check), and what the second run did; then the totals.
//
// usage: kovdos_power_sweep [--board FILE]... [--every N] [--engine native|cpu]
//                           [--torn prefix|random|weak]... [--seed N]... [--seeds FIRST-LAST]
//                           [--fault KIND:ADDRESS:COUNT:VALUE]... [--block-record OFFSET]
//                           [--boot-record OFFSET]
//
// --torn puts the cut inside command K instead (vpc/faults.h), for every
// erase and write of the update (every Nth of them); each mode given is one
// sweep. A false success is then told apart by what the second run could
// see: "seen" when some read of it returned bytes that are not the image's,
// "unseen" when every read returned the image's bytes; each is listed with
// the command the cut fell in. --seed (repeatable) and --seeds run the sweep
// on boards with those seeds (the presets' fill, the torn cut's draws, the
// weak cells' reads); with several seeds only the totals are printed.
//
// --fault adds a fault to the board (both runs; empty fields keep the
// defaults: "write_partial:0xF0000:1:16"); --block-record and --boot-record
// move the image's "$BKINFO$" and "$BOOTSI$" records to that image offset
// (e.g. --boot-record 0xF0500 on small-blocks-1m: the records in two KiBs).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/kovsim/power_sweep.h"
#include "vpc/board.h"
#include "vpc/flash_chip.h"
#include "vpc/rom_builder.h"

namespace {

struct Options {
    uint32_t every = 1;
    std::string engine = "native";
    std::vector<std::string> torn;  // empty: the cut between commands
    std::vector<uint64_t> seeds;    // empty: the board's own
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

struct Totals {
    size_t cuts = 0, recovered = 0, noBoot = 0;
    std::vector<std::string> seen, unseen;  // the false successes, with their command
};

// One sweep of one board, seed and torn mode ("" for the cut between commands).
Totals Sweep(const std::string& boardFile, std::optional<uint64_t> seed, const std::string& torn,
             const Options& options, bool table) {
    const uint32_t every = options.every;
    const std::string& engine = options.engine;
    vpc::BoardProfile board = boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(boardFile);
    if (seed) board.seed = *seed;
    board.faults.insert(board.faults.end(), options.faults.begin(), options.faults.end());
    vpc::RomSettings settings = vpc::RomPreset("demo-new", board);
    if (options.blockRecord) settings.blockInfoOffset = options.blockRecord;
    if (options.bootRecord) settings.bootInfoOffset = options.bootRecord;
    const std::vector<uint8_t> image = vpc::BuildRom(settings);
    char templ[] = "/tmp/kovdos-sweep-XXXXXX";
    if (!mkdtemp(templ)) throw std::runtime_error("no temporary folder");
    const std::string work = templ;
    kovsim::PowerSweep sweep(board, image, "DEMO.ROM", {"/q", "/iDEMO.ROM"}, work);
    const uint32_t total = sweep.clean().commands;
    std::vector<uint32_t> points;
    if (torn.empty()) {
        for (uint32_t k = 1; k <= total; k += every) points.push_back(k);
    } else {
        const std::vector<uint32_t> changing = sweep.changingCommands();
        for (size_t i = 0; i < changing.size(); i += every) points.push_back(changing[i]);
    }
    std::vector<kovsim::CutPoint> cuts;
    for (uint32_t k : points) cuts.push_back(sweep.run(k, engine, torn));
    Totals t;
    t.cuts = cuts.size();
    for (const kovsim::CutPoint& c : cuts) {
        t.noBoot += !c.boots;
        t.recovered += c.recovered();
        const std::string where = "K " + std::to_string(c.cut) + " (" + c.command +
                                  (c.lastWrite ? ", the update's last write" : "") + ")";
        if (c.seenFalseSuccess()) t.seen.push_back(where);
        if (c.unseenFalseSuccess()) t.unseen.push_back(where);
    }
    if (table) {
        std::printf("board %s, seed %llu%s: %u firmware commands; records window K %u-%u (first erase of a block "
                    "holding a version record to the last write)\n",
                    board.name.c_str(), static_cast<unsigned long long>(board.seed),
                    torn.empty() ? "" : (", torn " + torn).c_str(), total, sweep.windowFirst(), sweep.windowLast());
        std::printf("\n| cut %s command K | blocks after the cut (table order) | boots | second run |\n",
                    torn.empty() ? "after" : "inside");
        std::printf("|---|---|---|---|\n");
        for (const kovsim::SweepRow& r : kovsim::GroupCuts(cuts))
            std::printf("| %u-%u | %s | %s | %s |\n", r.first, r.last, r.sample.blocks.c_str(),
                        r.sample.boots ? "yes" : "**no**", kovsim::OutcomeText(r.sample).c_str());
        std::printf("\n");
    }
    std::filesystem::remove_all(work);
    return t;
}

void PrintTotals(const std::string& what, const Totals& t, uint32_t every, bool torn) {
    std::printf("%s: %zu cut points (%severy %u): %zu recovered by the second run, %zu false successes (%zu seen, "
                "%zu unseen), %zu after which the board would not boot\n",
                what.c_str(), t.cuts, torn ? "erases and writes, " : "", every, t.recovered,
                t.seen.size() + t.unseen.size(), t.seen.size(), t.unseen.size(), t.noBoot);
    for (const std::string& s : t.seen) std::printf("    seen:   %s\n", s.c_str());
    for (const std::string& s : t.unseen) std::printf("    unseen: %s\n", s.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> boards;
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        vpc::TornMode mode;
        unsigned long long first = 0, last = 0;
        if (a == "--board" && more) boards.push_back(argv[++i]);
        else if (a == "--every" && more) options.every = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--engine" && more) options.engine = argv[++i];
        else if (a == "--torn" && more && vpc::TornModeFromName(argv[i + 1], &mode)) options.torn.push_back(argv[++i]);
        else if (a == "--seed" && more) options.seeds.push_back(std::strtoull(argv[++i], nullptr, 0));
        else if (a == "--seeds" && more && std::sscanf(argv[i + 1], "%llu-%llu", &first, &last) == 2 && first <= last) {
            for (unsigned long long s = first; s <= last; ++s) options.seeds.push_back(s);
            ++i;
        }
        else if (a == "--fault" && more) options.faults.push_back(ParseFault(argv[++i]));
        else if (a == "--block-record" && more) options.blockRecord = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else if (a == "--boot-record" && more) options.bootRecord = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 0));
        else {
            std::fprintf(stderr,
                         "usage: %s [--board FILE]... [--every N] [--engine native|cpu] [--torn prefix|random|weak]... "
                         "[--seed N]... [--seeds FIRST-LAST] [--fault KIND:ADDRESS:COUNT:VALUE]... [--block-record "
                         "OFFSET] [--boot-record OFFSET]\n",
                         argv[0]);
            return 2;
        }
    }
    if (options.every == 0) options.every = 1;
    if (boards.empty()) boards.push_back("");
    std::vector<std::string> modes = options.torn;
    if (modes.empty()) modes.push_back("");
    std::vector<std::optional<uint64_t>> seeds;
    for (uint64_t s : options.seeds) seeds.push_back(s);
    if (seeds.empty()) seeds.push_back(std::nullopt);
    const bool table = seeds.size() == 1;
    int status = 0;
    for (const std::string& b : boards) {
        const std::string name = b.empty() ? "demo" : std::filesystem::path(b).stem().string();
        for (const std::string& torn : modes) {
            Totals all;
            for (const std::optional<uint64_t>& seed : seeds) {
                const Totals t = Sweep(b, seed, torn, options, table);
                std::string what = name + (torn.empty() ? "" : ", torn " + torn);
                if (seed) what += ", seed " + std::to_string(*seed);
                PrintTotals(what, t, options.every, !torn.empty());
                all.cuts += t.cuts;
                all.recovered += t.recovered;
                all.noBoot += t.noBoot;
                for (const std::string& s : t.seen) all.seen.push_back(s);
                for (const std::string& s : t.unseen) all.unseen.push_back(s);
                if (!t.seen.empty() || !t.unseen.empty() || t.recovered != t.cuts) status = 1;
            }
            if (seeds.size() > 1) {
                std::printf("%s%s, seeds %llu-%llu in all: %zu cut points, %zu recovered, %zu false successes "
                            "(%zu seen, %zu unseen)\n",
                            name.c_str(), torn.empty() ? "" : (", torn " + torn).c_str(),
                            static_cast<unsigned long long>(*seeds.front()),
                            static_cast<unsigned long long>(*seeds.back()), all.cuts, all.recovered,
                            all.seen.size() + all.unseen.size(), all.seen.size(), all.unseen.size());
            }
            std::printf("\n");
            std::fflush(stdout);
        }
    }
    return status;
}
