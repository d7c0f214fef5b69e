// kovsim fleet: the same update rehearsed against every saved flash of a
// folder (the TAG.ROM files that UPDATE.BAT keeps, one per board), each run
// in a child process of its own, as many at a time as there are cores. One
// row per board (exit code, blocks erased, written and left, whether the boot
// block was touched, the chip's time, the whole-flash verdict) and a total;
// the status is 0 only when every board would end 00h with the flash equal
// to the image.
#ifndef KOVDOS_TOOLS_KOVSIM_FLEET_H
#define KOVDOS_TOOLS_KOVSIM_FLEET_H

#include <cstdint>
#include <string>
#include <vector>

namespace kovsim {

struct FleetOptions {
    std::string image;      // the new ROM image
    std::string boardFile;  // the board for saves without a TAG.toml of their own; empty: the demo board
    unsigned jobs = 0;      // runs at a time; 0: one per core
    std::string csv;        // the rows as CSV too
    std::string engine = "native";
    std::string program;    // cpu engine: the DOS program
    double maxSeconds = 60; // cpu engine: each run's wall-time bound
    std::string dir;        // the saves
};

// One board's rehearsal.
struct FleetRow {
    std::string tag;            // the save's name without .ROM
    std::string board;          // the profile used: "B017.toml", the --board file, "demo"
    std::string ending;         // exit, reset, power_loss, fault, timeout; "error": the run could not be made
    int exitCode = -1;          // for an exit
    int status = -1;            // kovsim's status for the run
    std::string keywords;       // the outcomes the exit code stands for
    uint32_t blocks = 0, erased = 0, written = 0, left = 0;  // left: neither erased nor written
    bool bootTouched = false;   // an erase or write of a boot block was sent
    uint64_t busyUs = 0;
    bool equalsImage = false;
    uint32_t differing = 0;     // blocks that do not hold the image
    std::string differingBlocks;  // which, by what they hold
    std::string stopped;        // where the run stopped: "00090000h: failed after 6 retries (write refused)"
    std::string message;        // the ending's message, or the error
    bool done = false;          // UpdateDone
};

// The saves of `dir`: its files named *.ROM (any case) but the image's own
// name, as (tag, path) sorted by tag.
std::vector<std::pair<std::string, std::string>> FleetSaves(const std::string& dir, const std::string& image);

// The table of rows and the total line, as printed.
std::string FleetTable(const std::vector<FleetRow>& rows, const std::string& imageName);
std::string FleetCsv(const std::vector<FleetRow>& rows);

// The verb; returns kovsim's status (196 for its own errors).
int FleetCommand(const FleetOptions& options);

}  // namespace kovsim

#endif
