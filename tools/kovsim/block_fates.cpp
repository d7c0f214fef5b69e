#include "tools/kovsim/block_fates.h"

#include <algorithm>

#include "vpc/firmware.h"
#include "vpc/rom_builder.h"

namespace kovsim {

namespace {

constexpr uint64_t kCmdRead = 0x21, kCmdErase = 0x22, kCmdWrite = 0x23;
constexpr uint32_t kKib = 1024;

// One KiB of a block, as the commands left it.
struct Kib {
    uint32_t reads = 0;         // reads of it, from the start of the run
    uint32_t earlyReads = 1;    // reads that precede the update's verify: the comparison's, the save's, discovery's
    bool written = false;       // written since the block's last erase
    bool hasSum = false;
    uint32_t sum = 0;           // the checksum of its last write: the bytes the program wrote
    bool readBack = false;      // a read after its last write returned those bytes
    bool foundInPlace = false;  // never programmed, and a verify read returned the image's bytes
};

// A block while the log is read.
struct Track {
    BlockFate fate;
    std::vector<Kib> kibs;
    bool touched = false;            // an erase, a write or a verify read: the update reached the block
    bool programmed = false;         // an erase or a write, refused or not
    bool erased = false, written = false;  // one that succeeded
    bool attemptFailed = false;      // its last erase or write was refused
    bool commandFailed = false;      // its last command of any kind was refused
    const char* refused = "";
    bool mismatch = false;           // its last verify found other bytes, and no new attempt followed
    bool verifiedSinceErase = false;
    bool torn = false;               // the power went inside its last erase or write
    uint32_t eraseFrom = 0, eraseTo = 0;  // the last erase's range, as offsets into the block
    size_t lastCommand = 0;          // the number (from 1) of the last firmware command on it; 0: none
};

// The bytes the program meant for KiB `k` of the block: what it wrote there
// since the block's last erase, or, for a block it never programmed, the
// image's. False when they are not known.
bool expectedSum(const Track& t, size_t k, const FlashRun& run, uint32_t base, uint32_t* sum) {
    const Kib& kib = t.kibs[k];
    if (kib.written) {
        *sum = kib.sum;
        return kib.hasSum;
    }
    const uint64_t at = uint64_t(t.fate.address) - base + k * kKib;
    if (t.programmed || run.image.empty() || at + kKib > run.image.size()) return false;
    *sum = vpc::ChunkChecksum(run.image.data() + at);
    return true;
}

void onErase(Track& t, uint64_t start, uint64_t end, bool ok) {
    BlockFate& f = t.fate;
    f.erases++;
    if (t.attemptFailed || t.mismatch) f.retries++;
    t.mismatch = false;
    t.touched = t.programmed = true;
    t.attemptFailed = t.commandFailed = !ok;
    if (!ok) {
        f.failures++;
        t.refused = "erase refused";
        return;
    }
    t.erased = true;
    t.verifiedSinceErase = false;
    t.eraseFrom = static_cast<uint32_t>(std::max<uint64_t>(start, f.address) - f.address);
    t.eraseTo = static_cast<uint32_t>(std::min<uint64_t>(end, uint64_t(f.address) + f.size) - f.address);
    f.processed = start <= f.address ? t.eraseTo : 0;
    for (uint32_t k = t.eraseFrom / kKib; k < (t.eraseTo + kKib - 1) / kKib && k < t.kibs.size(); ++k) {
        t.kibs[k].written = t.kibs[k].hasSum = t.kibs[k].readBack = false;
    }
}

void onWrite(Track& t, Kib& kib, const vpc::Event& e, bool ok, bool* lateWrite) {
    BlockFate& f = t.fate;
    f.writes++;
    if (t.attemptFailed || t.mismatch) f.retries++;
    t.mismatch = false;
    // A write into a block already verified since its erase: a KiB held back
    // for the end of the update (the version records, the sentinel).
    if (t.verifiedSinceErase) *lateWrite = true;
    t.touched = t.programmed = true;
    t.attemptFailed = t.commandFailed = !ok;
    kib.readBack = false;
    if (!ok) {
        f.failures++;
        t.refused = "write refused";
        return;
    }
    t.written = true;
    kib.written = true;
    kib.hasSum = e.has("checksum");
    kib.sum = static_cast<uint32_t>(e.value("checksum"));
}

void onRead(Track& t, size_t k, const vpc::Event& e, bool ok, const FlashRun& run, uint32_t base) {
    BlockFate& f = t.fate;
    Kib& kib = t.kibs[k];
    kib.reads++;
    // Without an update every read is the save's (one it made again too).
    const bool verify = run.update && (kib.written || (!t.programmed && kib.reads > kib.earlyReads));
    t.commandFailed = !ok;
    if (!ok) {
        f.failures++;
        t.refused = "read refused";
    }
    if (!verify) return;
    f.verifyReads++;
    t.touched = true;
    t.verifiedSinceErase = true;
    // A read with a bad checksum still returns the flash's bytes, and the
    // program compares the bytes: its checksum tells nothing of them.
    bool match = ok;
    uint32_t sum = 0;
    if (ok && e.has("checksum") && e.text.find("read_bad_checksum") == std::string::npos &&
        expectedSum(t, k, run, base, &sum))
        match = static_cast<uint32_t>(e.value("checksum")) == sum;
    if (!match) {
        t.mismatch = true;
        kib.readBack = false;
    } else if (kib.written) {
        kib.readBack = true;
    } else {
        kib.foundInPlace = true;
    }
}

bool sameBytes(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, uint64_t at, uint32_t n) {
    return at + n <= a.size() && at + n <= b.size() && std::equal(a.begin() + at, a.begin() + at + n, b.begin() + at);
}

BlockContent contentOf(const BlockFate& f, const FlashRun& run, uint32_t base) {
    const uint64_t at = uint64_t(f.address) - base;
    if (at + f.size > run.after.size()) return BlockContent::Unknown;
    if (sameBytes(run.after, run.image, at, f.size)) return BlockContent::Image;
    if (sameBytes(run.after, run.before, at, f.size)) return BlockContent::Old;
    const auto begin = run.after.begin() + at;
    if (std::all_of(begin, begin + f.size, [](uint8_t v) { return v == 0xFF; })) return BlockContent::Erased;
    return BlockContent::Mixed;
}

// A KiB written since the last erase that does not hold what was written.
bool holdsOtherBytes(const Track& t, const FlashRun& run, uint32_t base) {
    for (size_t k = 0; k < t.kibs.size(); ++k) {
        const Kib& kib = t.kibs[k];
        const uint64_t at = uint64_t(t.fate.address) - base + k * kKib;
        if (kib.written && kib.hasSum && at + kKib <= run.after.size() &&
            vpc::ChunkChecksum(run.after.data() + at) != kib.sum)
            return true;
    }
    return false;
}

std::string kibs(uint32_t bytes) { return std::to_string(bytes / kKib) + " KiB"; }

// The state of a block that the update touched, or whose last command failed.
void settle(Track& t, const FlashRun& run, uint32_t base) {
    BlockFate& f = t.fate;
    f.erased = t.erased;
    f.written = t.written;
    const bool partial = f.processed != 0 && f.processed < f.size;
    if (t.torn) {
        f.state = BlockState::Failed;
        f.note = "torn by the power cut";
    } else if (t.commandFailed) {
        f.state = BlockState::Failed;
        f.note = t.refused;
    } else if (t.programmed && holdsOtherBytes(t, run, base)) {
        f.state = BlockState::Failed;
        f.note = "holds other bytes than written";
    } else if (t.mismatch) {
        f.state = BlockState::Failed;
        f.note = "verify found other bytes";
    } else if (t.programmed) {
        const uint32_t from = t.erased ? t.eraseFrom / kKib : 0;
        const uint32_t to = t.erased ? (t.eraseTo + kKib - 1) / kKib : static_cast<uint32_t>(t.kibs.size());
        uint32_t written = 0, readBack = 0;
        for (uint32_t k = from; k < to && k < t.kibs.size(); ++k) {
            written += t.kibs[k].written;
            readBack += t.kibs[k].written && t.kibs[k].readBack;
        }
        if (written == 0) {
            f.state = BlockState::Erased;
            if (partial) f.note = "the first " + kibs(f.processed);
        } else if (readBack == to - from) {
            f.state = BlockState::Verified;
            if (partial) f.note = "the first " + kibs(f.processed);
        } else {
            f.state = BlockState::Written;
            if (written < to - from) f.note = std::to_string(written) + " of " + std::to_string(to - from) + " KiB written";
        }
    } else if (!t.kibs.empty() && t.kibs[0].foundInPlace) {
        f.state = BlockState::Unchanged;
    } else {
        f.state = BlockState::Skipped;  // decided by the caller: skipped or not reached
    }
}

}  // namespace

const char* BlockStateName(BlockState s) {
    switch (s) {
    case BlockState::Skipped: return "skipped";
    case BlockState::NotReached: return "not reached";
    case BlockState::Erased: return "erased";
    case BlockState::Written: return "written, not verified";
    case BlockState::Verified: return "verified";
    case BlockState::Unchanged: return "unchanged";
    case BlockState::Failed: return "failed";
    }
    return "?";
}

const char* BlockContentName(BlockContent c) {
    switch (c) {
    case BlockContent::Unknown: return "unknown";
    case BlockContent::Image: return "the file's bytes";
    case BlockContent::Old: return "as the run found it";
    case BlockContent::Erased: return "erased";
    case BlockContent::Mixed: return "other bytes";
    }
    return "?";
}

std::string BlockWords(const BlockFate& f) {
    std::string s = BlockStateName(f.state);
    if (f.retries == 1) s += " after 1 retry";
    if (f.retries > 1) s += " after " + std::to_string(f.retries) + " retries";
    if (!f.note.empty()) s += " (" + f.note + ")";
    return s;
}

std::vector<BlockFate> BlockFates(const vpc::BoardProfile& board, const vpc::EventLog& log, const FlashRun& run) {
    std::vector<vpc::BlockSpec> blocks = board.blocks;
    if (blocks.empty()) blocks = vpc::DefaultBlocks(board.flashSizeKiB * 1024u);
    const uint32_t base = vpc::FlashBase(board);
    std::vector<Track> tracks(blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) {
        Track& t = tracks[i];
        t.fate.address = blocks[i].address;
        t.fate.size = blocks[i].size;
        t.fate.boot = i + board.bootBlockCount >= blocks.size();
        t.kibs.resize((blocks[i].size + kKib - 1) / kKib);
        // Before the update's verify, every KiB is read by the comparison
        // with the image, and by the save first when /o is given too (twice:
        // the save reads each block again to check the first read).
        for (Kib& k : t.kibs) k.earlyReads = run.save ? 3 : 1;
    }
    bool firstRead = true, lateWrite = false;
    // The held-back KiBs' writes began when a late write came and the run went
    // on after it (or was cut off there). A late write that is the run's last
    // command, at a failure's end, is the sentinel KiB that the program puts
    // back before it exits: the passes were not through.
    bool lateWritesBegan = false;
    size_t command = 0;
    Track* last = nullptr;  // the block of the last command
    for (const vpc::Event& e : log.events()) {
        if (e.kind != "flash_cmd" || !e.has("address")) continue;
        const uint64_t cmd = e.value("cmd");
        if (cmd != kCmdRead && cmd != kCmdErase && cmd != kCmdWrite) continue;
        if (lateWrite) lateWritesBegan = true;
        const uint64_t start = e.value("address"), end = start + e.value("length");
        const bool ok = e.value("status", 0) == 0;
        ++command;
        bool first = true;
        for (Track& t : tracks) {
            const BlockFate& f = t.fate;
            if (end <= f.address || start >= uint64_t(f.address) + f.size) continue;
            t.lastCommand = command;
            if (first) last = &t;
            first = false;
            if (cmd != kCmdRead) t.torn = e.text.find("torn") != std::string::npos;
            if (cmd == kCmdErase) {
                onErase(t, start, end, ok);
                continue;
            }
            const size_t k = start > f.address ? static_cast<size_t>((start - f.address) / kKib) : 0;
            if (k >= t.kibs.size()) continue;
            if (cmd == kCmdWrite) {
                onWrite(t, t.kibs[k], e, ok, &lateWrite);
            } else {
                // Discovery's trial read of the last KiB comes before all others.
                if (firstRead) t.kibs[k].earlyReads++;
                onRead(t, k, e, ok, run, base);
            }
        }
        if (cmd == kCmdRead) firstRead = false;
    }

    bool anyFailed = false;
    int reach = -1;  // the last table entry the update reached
    Track* failedLast = nullptr;  // the failed block with the latest command
    for (size_t i = 0; i < tracks.size(); ++i) {
        settle(tracks[i], run, base);
        if (tracks[i].fate.state == BlockState::Failed) {
            anyFailed = true;
            if (failedLast == nullptr || tracks[i].lastCommand > failedLast->lastCommand) failedLast = &tracks[i];
        }
        if (tracks[i].touched) reach = static_cast<int>(i);
    }
    // Where the run stopped: the machine stopped during the last command's
    // block; an exit after a failure ended on the failed block.
    Track* stop = run.stopped ? last : failedLast;
    if (stop != nullptr) stop->fate.stoppedHere = true;
    // A run that ended before its passes were through leaves the blocks after
    // the last one it reached (in table order, the order of the passes) not
    // reached. Once the held-back KiB is written, every pass was through.
    if (lateWrite && run.stopped) lateWritesBegan = true;
    const bool endedEarly = run.update && (run.stopped || anyFailed) && !lateWritesBegan;
    std::vector<BlockFate> fates;
    for (size_t i = 0; i < tracks.size(); ++i) {
        BlockFate f = tracks[i].fate;
        if (f.state == BlockState::Skipped) {
            if (endedEarly && static_cast<int>(i) > reach) {
                f.state = BlockState::NotReached;
                f.note = "the run ended";
            } else {
                f.note = !run.update ? "no update ran" : f.boot ? "boot group not run" : "left by the rules";
            }
        }
        f.now = contentOf(f, run, base);
        fates.push_back(f);
    }
    std::sort(fates.begin(), fates.end(), [](const BlockFate& a, const BlockFate& b) { return a.address < b.address; });
    return fates;
}

}  // namespace kovsim
