// The block map of a run: one cell per block of the board's block table, in
// flash address order, coloured by what the firmware commands of the event
// log did to it, with a legend. An SVG picture.
//
// failed: the last command on the block got a non-zero status; retried: a
// command failed before, or the block was erased more than once, and it ended
// well; verified: read back after its last write; written; erased; skipped:
// neither erased nor written.
#ifndef KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H
#define KOVDOS_TOOLS_KOVSIM_BLOCK_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/board.h"
#include "vpc/event_log.h"

namespace kovsim {

enum class BlockState { Skipped, Erased, Written, Verified, Retried, Failed };

struct BlockFate {
    uint32_t address = 0;
    uint32_t size = 0;
    bool boot = false;
    uint32_t erases = 0, writes = 0, reads = 0, failures = 0;
    bool readAfterWrite = false;
    bool lastFailed = false;  // the last command on the block got a non-zero status
    BlockState state = BlockState::Skipped;
};

const char* BlockStateName(BlockState s);
// The blocks in flash address order with what the log's flash_cmd events did.
std::vector<BlockFate> BlockFates(const vpc::BoardProfile& board, const vpc::EventLog& log);
std::string BlockMapSvg(const vpc::BoardProfile& board, const vpc::EventLog& log);

}  // namespace kovsim

#endif
