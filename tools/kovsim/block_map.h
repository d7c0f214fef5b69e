// The block map of a run: one cell per block of the board's block table, in
// flash address order, coloured by what the firmware commands of the event
// log did to it, with a legend. An SVG picture.
//
// failed: the last command on the block got a non-zero status, or (when the
// ROM image is known) the block was programmed and its contents afterwards
// differ from the image; retried: a command failed before, or the block was
// erased more than once, and it ended well; verified: read back after its last
// write; written; erased; unchanged: neither erased nor written but read back
// in full after the read of the flash (it held the image already); skipped:
// neither erased nor written, with the reason
// the log shows (a boot block whose group did not run, no update at all, or
// the update rules). A block erased over less than its size is marked partial.
#ifndef KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H
#define KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/board.h"
#include "vpc/event_log.h"

namespace kovsim {

enum class BlockState { Skipped, Erased, Written, Verified, Retried, Failed, Unchanged };

struct BlockFate {
    uint32_t address = 0;
    uint32_t size = 0;
    bool boot = false;
    uint32_t erases = 0, writes = 0, reads = 0, failures = 0;
    uint32_t allReads = 0;    // read commands on the block, before its writes too
    bool readAfterWrite = false;
    bool lastFailed = false;  // the last command on the block got a non-zero status
    uint32_t processed = 0;   // the longest erase of the block, from its start
    bool differs = false;     // programmed, yet different from the image afterwards
    BlockState state = BlockState::Skipped;
    std::string note;         // why it was skipped or failed, "partial", ...
};

// What the block map compares the flash with after the run: the flash
// contents and the ROM image the program was given (empty when unknown).
struct BlockMapInputs {
    std::vector<uint8_t> flash;
    std::vector<uint8_t> image;
};

const char* BlockStateName(BlockState s);
// The blocks in flash address order with what the log's flash_cmd events did.
std::vector<BlockFate> BlockFates(const vpc::BoardProfile& board, const vpc::EventLog& log,
                                  const BlockMapInputs& inputs = {});
std::string BlockMapSvg(const vpc::BoardProfile& board, const vpc::EventLog& log,
                        const BlockMapInputs& inputs = {});

}  // namespace kovsim

#endif
