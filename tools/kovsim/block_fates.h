// What a run did to each block of the flash, read from the firmware commands
// of the event log and from the flash contents before and after the run: the
// final state of the block in the words that kovsim's summary and block map
// use, its retries, and what it holds now.
#ifndef KOVDOS_TOOLS_KOVSIM_BLOCK_FATES_H
#define KOVDOS_TOOLS_KOVSIM_BLOCK_FATES_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/board.h"
#include "vpc/event_log.h"

namespace kovsim {

// The final state of a block (docs/kovsim.md defines each).
enum class BlockState { Skipped, NotReached, Erased, Written, Verified, Unchanged, Failed };

// What the block holds after the run.
enum class BlockContent { Unknown, Image, Old, Erased, Mixed };

struct BlockFate {
    uint32_t address = 0;
    uint32_t size = 0;
    bool boot = false;
    uint32_t erases = 0, writes = 0;  // commands on the block, refused ones too
    uint32_t verifyReads = 0;         // reads that checked what the run had written (or found in place)
    uint32_t failures = 0;            // commands on the block refused by the firmware
    uint32_t retries = 0;             // attempts that failed and were made again
    bool erased = false, written = false;  // an erase, a write of the block succeeded
    uint32_t processed = 0;           // bytes from the block's start that its last erase covered
    BlockState state = BlockState::Skipped;
    std::string note;                 // why it failed, was skipped, how much was written...
    BlockContent now = BlockContent::Unknown;
    // The run stopped here: the block of the last firmware command when the
    // machine stopped in mid-run (a power cut, a fault, a time-out), else the
    // failed block the run ended on.
    bool stoppedHere = false;
};

// The run as the analysis needs it besides the log.
struct FlashRun {
    std::vector<uint8_t> before;  // the board's flash at the start (empty: unknown)
    std::vector<uint8_t> after;   // and after the run (empty: unknown)
    std::vector<uint8_t> image;   // the ROM image given with /i (empty: none, or unreadable)
    bool update = false;          // the program was given /i
    bool save = false;            // and /o: the save reads every block before the update does
    bool stopped = false;         // the machine stopped in mid-run: power loss, fault or time-out
    std::string stopCause;        // how it stopped: "power lost", "the machine faulted", "time-out"
    std::string imageName;        // the /i file as the program was given it
    bool imageRead = false;       // kovsim could read it (image holds its bytes)
};

const char* BlockStateName(BlockState s);
const char* BlockContentName(BlockContent c);
// The state with its retries and note: "verified after 2 retries",
// "failed after 6 retries (erase refused)", "not reached (the run ended)".
std::string BlockWords(const BlockFate& f);

// The blocks of the board's block table in flash address order.
std::vector<BlockFate> BlockFates(const vpc::BoardProfile& board, const vpc::EventLog& log, const FlashRun& run);

}  // namespace kovsim

#endif
