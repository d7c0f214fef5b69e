// Power cut at every point of an update: the update runs with the power lost
// after firmware command K (or, torn, inside it: vpc/faults.h), then the same
// update runs again from the flash that was left, weak cells and all, as a
// technician would after switching the board back on. A sweep says, for each
// K, what the flash held after the cut, whether the board would boot from it,
// and what the second run made of it.
#ifndef KOVDOS_TOOLS_KOVSIM_POWER_SWEEP_H
#define KOVDOS_TOOLS_KOVSIM_POWER_SWEEP_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kovsim/run.h"
#include "vpc/board.h"
#include "vpc/stop.h"
#include "vpc/weak_cells.h"

namespace kovsim {

// One run of the program in a child process of its own (the native engine's
// program state starts afresh only once per process).
struct IsolatedRun {
    vpc::Stop::Kind ending = vpc::Stop::None;
    int exitCode = -1;
    std::string message;
    uint32_t commands = 0;             // firmware commands the run sent
    std::vector<uint8_t> flash;        // the flash afterwards
    std::vector<vpc::WeakCell> weak;   // the flash's weak cells afterwards
    std::vector<uint8_t> commandBytes; // the command byte of each firmware command, in order
    std::vector<uint32_t> erases;      // command number (from 1) of each erase, by block address
    std::vector<uint32_t> eraseAddress;
    std::vector<uint32_t> writes;      // command number of each write, by address
    std::vector<uint32_t> writeAddress;
    uint32_t lastWrite = 0;            // command number of the last write
    // With a reference image: the reads the firmware answered with data that
    // differs from it somewhere (vpc::Firmware::watchReads).
    uint32_t readsDiffering = 0;
};

// `reference`: the image the run's reads are compared with (none: not compared).
IsolatedRun RunIsolated(const vpc::BoardProfile& board, const std::string& disk, const RunOptions& options,
                        const std::vector<uint8_t>* reference = nullptr);

// What one cut point led to.
struct CutPoint {
    uint32_t cut = 0;                // power lost after (torn: inside) this firmware command
    std::string torn;                // "" or the torn mode
    std::string command;             // that command of the update without a cut: "write 000F0400h"
    bool lastWrite = false;          // it is the update's last write
    std::string blocks;              // per block in table order: N image, O old, E erased, X mixed,
                                     // W the image's bytes with weak cells
    bool boots = true;               // the flash's boot-block region passes the image's boot-block check
    size_t weakAfterCut = 0;         // weak cells the cut left
    IsolatedRun second;              // the same update again from that flash (its flash not kept)
    bool secondIsImage = false;      // the flash after the second run equals the image, with no weak cell
    // The one outcome that must never happen: exit 00h over a flash that is not the image.
    bool falseSuccess() const { return second.ending == vpc::Stop::Exit && second.exitCode == 0 && !secondIsImage; }
    bool recovered() const { return second.ending == vpc::Stop::Exit && second.exitCode == 0 && secondIsImage; }
    // A false success the program could have seen: some read of the second
    // run returned bytes that are not the image's. Otherwise every read
    // returned the image's bytes (a weak cell that read right every time).
    bool seenFalseSuccess() const { return falseSuccess() && second.readsDiffering > 0; }
    bool unseenFalseSuccess() const { return falseSuccess() && second.readsDiffering == 0; }
};

class PowerSweep {
public:
    // `image` is the ROM file's bytes, `imageName` its name on the disk given
    // with /i in `args` (e.g. {"/q", "/iDEMO.ROM"}).
    PowerSweep(const vpc::BoardProfile& board, const std::vector<uint8_t>& image, const std::string& imageName,
               const std::vector<std::string>& args, const std::string& workDir);

    // The update without a cut.
    const IsolatedRun& clean() const { return clean_; }
    // The cut points that matter most: from the first erase of a block that
    // holds a version record in the image to the last write of the update.
    uint32_t windowFirst() const { return windowFirst_; }
    // The board's blocks in table order.
    const std::vector<vpc::BlockSpec>& blocks() const { return blocks_; }
    uint32_t windowLast() const { return windowLast_; }

    // The erase and write commands of the update without a cut, in order: the
    // cut points of a torn sweep.
    std::vector<uint32_t> changingCommands() const;
    // What command K of the update without a cut is: "write 000F0400h", "read", ...
    std::string commandText(uint32_t k) const;

    // The first half alone: the update with the power lost after command
    // `cut`, or inside it in the torn mode `torn`.
    IsolatedRun cutRun(uint32_t cut, const std::string& engine = "native", const std::string& torn = "") const;
    // Both halves. `torn`: "" the cut after command `cut`, else inside it (a torn mode).
    CutPoint run(uint32_t cut, const std::string& engine = "native", const std::string& torn = "") const;
    // The second half alone: the update from `flash` and its weak cells (cut 0).
    CutPoint runAgainOver(const std::vector<uint8_t>& flash, const std::string& engine = "native",
                          const std::vector<vpc::WeakCell>& weak = {}) const;

    std::string blockStates(const std::vector<uint8_t>& flash, const std::vector<vpc::WeakCell>& weak = {}) const;
    bool bootRegionSound(const std::vector<uint8_t>& flash) const;

private:
    vpc::BoardProfile board_;
    std::vector<vpc::BlockSpec> blocks_;
    std::vector<uint8_t> image_, initial_;
    std::vector<std::string> args_;
    std::string work_, disk_;
    IsolatedRun clean_;
    uint32_t windowFirst_ = 0, windowLast_ = 0;
};

// Consecutive cut points with the same block states, boot verdict and second
// run outcome, as one row: "K1-K2  states  boots  outcome".
struct SweepRow {
    uint32_t first = 0, last = 0;
    CutPoint sample;
};
std::vector<SweepRow> GroupCuts(const std::vector<CutPoint>& cuts);
std::string OutcomeText(const CutPoint& c);

}  // namespace kovsim

#endif
