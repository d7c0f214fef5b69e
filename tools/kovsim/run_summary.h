// What a run did, told at its end: how many blocks were erased, written,
// verified, retried, failed and left unchanged; whether the flash now equals
// the /i file, and which blocks still differ from it (erased, other bytes, or
// as the run found them); the block where the run stopped; the chip's busy
// time. kovsim prints it on standard error, puts it into the status file and
// the block map's caption, and the fleet's rows.
#ifndef KOVDOS_TOOLS_KOVSIM_RUN_SUMMARY_H
#define KOVDOS_TOOLS_KOVSIM_RUN_SUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kovsim/block_fates.h"
#include "vpc/stop.h"

namespace kovsim {

// The whole flash after the run, against its contents at the start.
enum class FlashNow { Old, Image, Neither };

struct RunSummary {
    std::vector<BlockFate> blocks;  // flash address order
    // Blocks the run erased (an erase that succeeded), wrote (a write that
    // succeeded), retried; and blocks whose final state is verified, failed,
    // unchanged, not reached, skipped.
    uint32_t erased = 0, written = 0, retried = 0;
    uint32_t verified = 0, failed = 0, unchanged = 0, notReached = 0, skipped = 0;
    FlashNow now = FlashNow::Old;
    bool update = false;            // the program was given /i
    std::string imageName;          // its file, as given
    bool imageKnown = false;        // the file was read, and it is the flash's size
    uint64_t imageSize = 0;         // its size (when read)
    bool imageRead = false;         // kovsim could read it
    bool imageWasThere = false;     // the image equals the flash at the start
    bool bootErasedOrMixed = false;
    uint32_t differing = 0;         // blocks that do not hold the image (when known)
    int stoppedAt = -1;             // index into blocks of the block where the run stopped
    std::string stopCause;          // "power lost", ... for a run the machine stopped
    uint64_t busyUs = 0;            // the flash chip's busy time on the virtual clock

    // The flash equals the /i file.
    bool flashEqualsImage() const { return imageKnown && now == FlashNow::Image; }
};

RunSummary SummarizeRun(const vpc::BoardProfile& board, const vpc::EventLog& log, const FlashRun& run,
                        uint64_t busyUs);

// The words for how the machine stopped in mid-run ("power lost"), "" for an
// exit or a reset.
std::string StopCause(const vpc::Stop& stop);

// kovsim's lines on standard error, "kovsim: " each and at most 80 columns:
// the blocks, the flash against the file, the block where the run stopped.
std::vector<std::string> SummaryLines(const RunSummary& s);
// The whole-flash verdict in a few words: "equals the file DEMO.ROM",
// "differs from the file DEMO.ROM in 7 of 8 blocks", "is as the run found
// it", "differs from how the run found it in 2 of 8 blocks".
std::string FlashVerdict(const RunSummary& s);
// Each block that still differs from the file, by what it holds, adjacent
// ones as one range: "erased 00090000h-000EFFFFh (6 blocks); as the run found
// it 000F0000h (boot block)".
std::string DifferingBlocks(const RunSummary& s);
// The summary as status-file fields, each with its leading comma.
std::string SummaryJsonFields(const RunSummary& s);

// The update did what it was for: the program was given /i, ended with 00h
// (or the reset the image asks for), and the flash equals the file.
bool UpdateDone(const vpc::Stop& stop, const RunSummary& s);

}  // namespace kovsim

#endif
