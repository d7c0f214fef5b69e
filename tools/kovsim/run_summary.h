// What a run did, told at its end: how many blocks were erased, written,
// verified, retried, failed and left unchanged; whether the flash now holds
// the old contents, the image or neither (and which blocks are erased or
// mixed); the chip's busy time. kovsim prints it on standard error and puts it
// into the status file.
#ifndef KOVDOS_TOOLS_KOVSIM_RUN_SUMMARY_H
#define KOVDOS_TOOLS_KOVSIM_RUN_SUMMARY_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/kovsim/block_fates.h"

namespace kovsim {

// The whole flash after the run.
enum class FlashNow { Old, Image, Neither };

struct RunSummary {
    std::vector<BlockFate> blocks;  // flash address order
    // Blocks the run erased (an erase that succeeded), wrote (a write that
    // succeeded), retried; and blocks whose final state is verified, failed,
    // unchanged, not reached, skipped.
    uint32_t erased = 0, written = 0, retried = 0;
    uint32_t verified = 0, failed = 0, unchanged = 0, notReached = 0, skipped = 0;
    FlashNow now = FlashNow::Old;
    bool imageKnown = false;
    bool imageWasThere = false;     // the image equals the old contents
    bool bootErasedOrMixed = false;
    uint64_t busyUs = 0;            // the flash chip's busy time on the virtual clock
};

RunSummary SummarizeRun(const vpc::BoardProfile& board, const vpc::EventLog& log, const FlashRun& run,
                        uint64_t busyUs);

// kovsim's lines on standard error: the blocks, then the flash.
std::vector<std::string> SummaryLines(const RunSummary& s);
// The summary as status-file fields, each with its leading comma.
std::string SummaryJsonFields(const RunSummary& s);

}  // namespace kovsim

#endif
