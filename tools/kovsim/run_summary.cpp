#include "tools/kovsim/run_summary.h"

#include <cstdio>

#include "tools/kovsim/ending.h"

namespace kovsim {

namespace {

std::string hexAddress(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08Xh", v);
    return buf;
}

// The blocks holding `content`, adjacent ones as one range:
// "000A0000h-000EFFFFh (5 blocks)", "00090000h".
std::string rangesOf(const std::vector<BlockFate>& blocks, BlockContent content) {
    std::string out;
    for (size_t i = 0; i < blocks.size();) {
        if (blocks[i].now != content) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < blocks.size() && blocks[j + 1].now == content &&
               uint64_t(blocks[j].address) + blocks[j].size == blocks[j + 1].address)
            ++j;
        if (!out.empty()) out += ", ";
        out += hexAddress(blocks[i].address);
        if (j > i)
            out += "-" + hexAddress(blocks[j].address + blocks[j].size - 1) + " (" + std::to_string(j - i + 1) +
                   " blocks)";
        i = j + 1;
    }
    return out;
}

std::string addressList(const std::vector<BlockFate>& blocks, BlockContent content) {
    std::string out;
    for (const BlockFate& f : blocks)
        if (f.now == content) out += (out.empty() ? "" : ",") + JsonString(hexAddress(f.address));
    return "[" + out + "]";
}

const char* flashNowName(FlashNow n) {
    switch (n) {
    case FlashNow::Old: return "old";
    case FlashNow::Image: return "image";
    case FlashNow::Neither: return "neither";
    }
    return "?";
}

std::string field(const char* name, uint64_t value) { return std::string(",\"") + name + "\":" + std::to_string(value); }

}  // namespace

RunSummary SummarizeRun(const vpc::BoardProfile& board, const vpc::EventLog& log, const FlashRun& run,
                        uint64_t busyUs) {
    RunSummary s;
    s.blocks = BlockFates(board, log, run);
    s.busyUs = busyUs;
    for (const BlockFate& f : s.blocks) {
        s.erased += f.erased;
        s.written += f.written;
        s.retried += f.retries > 0;
        s.verified += f.state == BlockState::Verified;
        s.failed += f.state == BlockState::Failed;
        s.unchanged += f.state == BlockState::Unchanged;
        s.notReached += f.state == BlockState::NotReached;
        s.skipped += f.state == BlockState::Skipped;
        s.bootErasedOrMixed =
            s.bootErasedOrMixed || (f.boot && (f.now == BlockContent::Erased || f.now == BlockContent::Mixed));
    }
    s.imageKnown = !run.image.empty() && run.image.size() == run.after.size();
    s.imageWasThere = s.imageKnown && run.image == run.before;
    s.now = s.imageKnown && run.after == run.image ? FlashNow::Image
            : run.after == run.before              ? FlashNow::Old
                                                   : FlashNow::Neither;
    return s;
}

std::vector<std::string> SummaryLines(const RunSummary& s) {
    std::string blocks = "kovsim: blocks: " + std::to_string(s.erased) + " erased, " + std::to_string(s.written) +
                         " written, " + std::to_string(s.verified) + " verified, " + std::to_string(s.retried) +
                         " retried, " + std::to_string(s.failed) + " failed, " + std::to_string(s.unchanged) +
                         " unchanged";
    if (s.notReached) blocks += ", " + std::to_string(s.notReached) + " not reached";
    if (s.skipped) blocks += ", " + std::to_string(s.skipped) + " skipped";
    blocks += " (of " + std::to_string(s.blocks.size()) + ")";

    std::string flash;
    if (s.now == FlashNow::Image) {
        flash = s.imageWasThere ? "kovsim: the flash holds the image, as before the run" : "kovsim: the flash holds the image";
    } else if (s.now == FlashNow::Old) {
        flash = "kovsim: the flash holds the old contents";
    } else {
        flash = s.imageKnown ? "kovsim: the flash holds neither the old contents nor the image: "
                             : "kovsim: the flash differs from the old contents: ";
        const std::string erased = rangesOf(s.blocks, BlockContent::Erased);
        const std::string mixed = rangesOf(s.blocks, BlockContent::Mixed);
        if (!erased.empty()) flash += "erased " + erased;
        if (!mixed.empty()) flash += (erased.empty() ? "mixed " : "; mixed ") + mixed;
        if (erased.empty() && mixed.empty()) {
            uint32_t image = 0, old = 0;
            for (const BlockFate& f : s.blocks) {
                image += f.now == BlockContent::Image;
                old += f.now == BlockContent::Old;
            }
            flash += std::to_string(image) + (image == 1 ? " block holds" : " blocks hold") + " the image, " +
                     std::to_string(old) + " the old contents";
        } else {
            flash += s.bootErasedOrMixed ? "; a boot block among them" : "; no boot block among them";
        }
    }
    return {blocks, flash};
}

std::string SummaryJsonFields(const RunSummary& s) {
    std::string out = field("blocks", s.blocks.size()) + field("blocks_erased", s.erased) +
                      field("blocks_written", s.written) + field("blocks_verified", s.verified) +
                      field("blocks_retried", s.retried) + field("blocks_failed", s.failed) +
                      field("blocks_unchanged", s.unchanged) + field("blocks_not_reached", s.notReached) +
                      field("blocks_skipped", s.skipped);
    out += ",\"block_states\":[";
    for (size_t i = 0; i < s.blocks.size(); ++i)
        out += (i ? "," : "") + JsonString(hexAddress(s.blocks[i].address) + " " + BlockWords(s.blocks[i]));
    out += "]";
    out += ",\"flash_now\":" + JsonString(flashNowName(s.now));
    out += ",\"flash_erased\":" + addressList(s.blocks, BlockContent::Erased);
    out += ",\"flash_mixed\":" + addressList(s.blocks, BlockContent::Mixed);
    out += std::string(",\"boot_block_erased_or_mixed\":") + (s.bootErasedOrMixed ? "true" : "false");
    out += field("flash_busy_us", s.busyUs);
    return out;
}

}  // namespace kovsim
