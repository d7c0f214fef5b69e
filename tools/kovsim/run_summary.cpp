#include "tools/kovsim/run_summary.h"

#include <cstdio>

#include "tools/kovsim/ending.h"
#include "tools/kovsim/text_lines.h"

namespace kovsim {

namespace {

std::string hexAddress(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08Xh", v);
    return buf;
}

std::string count(uint32_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The blocks for which `pick` holds, adjacent ones as one range, boot blocks
// named: "000A0000h-000EFFFFh (5 blocks)", "000F0000h (boot block)",
// "000E0000h-000FFFFFh (2 blocks, 1 boot block)".
template <typename Pick>
std::string rangesOf(const std::vector<BlockFate>& blocks, Pick pick) {
    std::string out;
    for (size_t i = 0; i < blocks.size();) {
        if (!pick(blocks[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j + 1 < blocks.size() && pick(blocks[j + 1]) &&
               uint64_t(blocks[j].address) + blocks[j].size == blocks[j + 1].address)
            ++j;
        uint32_t boot = 0;
        for (size_t k = i; k <= j; ++k) boot += blocks[k].boot;
        if (!out.empty()) out += ", ";
        out += hexAddress(blocks[i].address);
        if (j > i) {
            out += "-" + hexAddress(blocks[j].address + blocks[j].size - 1) + " (" + std::to_string(j - i + 1) +
                   " blocks";
            out += boot ? ", " + count(boot, "boot block", "boot blocks") + ")" : ")";
        } else if (boot) {
            out += " (boot block)";
        }
        i = j + 1;
    }
    return out;
}

std::string addressList(const std::vector<BlockFate>& blocks, bool (*pick)(const BlockFate&)) {
    std::string out;
    for (const BlockFate& f : blocks)
        if (pick(f)) out += (out.empty() ? "" : ",") + JsonString(hexAddress(f.address));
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

bool holdsOther(const BlockFate& f) { return f.now != BlockContent::Image; }
bool isErased(const BlockFate& f) { return f.now == BlockContent::Erased; }
bool isMixed(const BlockFate& f) { return f.now == BlockContent::Mixed; }
bool isOld(const BlockFate& f) { return f.now == BlockContent::Old; }

// The blocks that differ from the file by what they hold ("erased ...",
// "other bytes ...", "as the run found it ..."); without a file to compare
// with, the blocks the run changed.
std::vector<std::string> kindsOf(const RunSummary& s) {
    std::vector<std::string> out;
    const std::string erased = rangesOf(s.blocks, isErased), mixed = rangesOf(s.blocks, isMixed);
    if (!erased.empty()) out.push_back("erased " + erased);
    if (!mixed.empty()) out.push_back("other bytes " + mixed);
    if (s.imageKnown) {
        const std::string old = rangesOf(s.blocks, isOld);
        if (!old.empty()) out.push_back("as the run found it " + old);
    }
    return out;
}

std::string fileName(const RunSummary& s) { return s.imageName.empty() ? "the /i file" : s.imageName; }

}  // namespace

std::string StopCause(const vpc::Stop& stop) {
    switch (stop.kind) {
    case vpc::Stop::PowerLoss: return "power lost";
    case vpc::Stop::Fault: return "the machine faulted";
    case vpc::Stop::Timeout: return "time-out";
    case vpc::Stop::None: return "no ending";
    case vpc::Stop::Exit:
    case vpc::Stop::Reset: break;
    }
    return "";
}

RunSummary SummarizeRun(const vpc::BoardProfile& board, const vpc::EventLog& log, const FlashRun& run,
                        uint64_t busyUs) {
    RunSummary s;
    s.blocks = BlockFates(board, log, run);
    s.busyUs = busyUs;
    for (size_t i = 0; i < s.blocks.size(); ++i) {
        const BlockFate& f = s.blocks[i];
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
        if (f.stoppedHere) s.stoppedAt = static_cast<int>(i);
    }
    s.update = run.update;
    s.imageName = run.imageName;
    s.imageRead = run.imageRead || !run.image.empty();
    s.imageSize = run.image.size();
    s.stopCause = run.stopCause;
    s.imageKnown = !run.image.empty() && run.image.size() == run.after.size();
    s.imageWasThere = s.imageKnown && run.image == run.before;
    s.now = s.imageKnown && run.after == run.image ? FlashNow::Image
            : run.after == run.before              ? FlashNow::Old
                                                   : FlashNow::Neither;
    if (s.imageKnown)
        for (const BlockFate& f : s.blocks) s.differing += holdsOther(f);
    return s;
}

std::string FlashVerdict(const RunSummary& s) {
    const std::string of = " of " + std::to_string(s.blocks.size()) + " blocks";
    if (s.imageKnown) {
        if (s.now == FlashNow::Image) return "equals the file " + fileName(s);
        return "differs from the file " + fileName(s) + " in " + std::to_string(s.differing) + of;
    }
    if (s.now == FlashNow::Old) return "is as the run found it";
    uint32_t changed = 0;
    for (const BlockFate& f : s.blocks) changed += f.now != BlockContent::Old;
    return "differs from how the run found it in " + std::to_string(changed) + of;
}

std::string DifferingBlocks(const RunSummary& s) {
    std::string out;
    for (const std::string& k : kindsOf(s)) out += (out.empty() ? "" : "; ") + k;
    return out;
}

std::vector<std::string> SummaryLines(const RunSummary& s) {
    std::vector<std::string> texts;
    std::string blocks = "blocks: " + std::to_string(s.erased) + " erased, " + std::to_string(s.written) +
                         " written, " + std::to_string(s.verified) + " verified";
    const std::pair<uint32_t, const char*> more[] = {{s.retried, " retried"},
                                                     {s.failed, " failed"},
                                                     {s.unchanged, " unchanged"},
                                                     {s.notReached, " not reached"},
                                                     {s.skipped, " skipped"}};
    for (const auto& m : more)
        if (m.first) blocks += ", " + std::to_string(m.first) + m.second;
    texts.push_back(blocks);

    // The flash against the file, and the blocks that still differ from it,
    // by what they hold, each kind on a line of its own.
    std::vector<std::string> kinds;
    if (s.update && !s.imageKnown) {
        texts.push_back(s.imageName.empty() ? "the flash cannot be compared with a file: /i names none"
                        : !s.imageRead      ? "the flash cannot be compared with " + s.imageName +
                                                 ": no file kovsim can read"
                                            : "the file " + s.imageName + " is " + std::to_string(s.imageSize) +
                                                 " bytes, not the flash's size");
    }
    if (s.imageKnown && s.now == FlashNow::Image) {
        texts.push_back("the flash " + FlashVerdict(s) + (s.imageWasThere ? ", as it did before the run" : ""));
    } else if (s.now == FlashNow::Old && !s.imageKnown) {
        texts.push_back("the flash is as the run found it");
    } else {
        texts.push_back("the flash " + FlashVerdict(s) + ":");
        kinds = kindsOf(s);
    }
    std::vector<std::string> lines;
    auto add = [&lines](const std::vector<std::string>& more) { lines.insert(lines.end(), more.begin(), more.end()); };
    for (const std::string& t : texts) add(KovsimLines(t));
    for (const std::string& k : kinds) add(KovsimLinesFrom(k, "kovsim:   "));
    if (s.stoppedAt >= 0) {
        const BlockFate& f = s.blocks[static_cast<size_t>(s.stoppedAt)];
        add(KovsimLines("the run stopped in " + hexAddress(f.address) +
                        (s.stopCause.empty() ? "" : " (" + s.stopCause + ")") + ": " + BlockWords(f)));
    }
    return lines;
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
    out += ",\"flash_erased\":" + addressList(s.blocks, isErased);
    out += ",\"flash_mixed\":" + addressList(s.blocks, isMixed);
    out += std::string(",\"boot_block_erased_or_mixed\":") + (s.bootErasedOrMixed ? "true" : "false");
    out += field("flash_busy_us", s.busyUs);
    out += ",\"image\":" + (s.update ? JsonString(s.imageName) : std::string("null"));
    out += std::string(",\"flash_equals_image\":") +
           (!s.update ? "null" : s.flashEqualsImage() ? "true" : "false");
    out += ",\"blocks_differing\":" + (s.imageKnown ? addressList(s.blocks, holdsOther) : std::string("[]"));
    out += ",\"stopped_at\":" +
           (s.stoppedAt < 0 ? std::string("null")
                            : JsonString(hexAddress(s.blocks[static_cast<size_t>(s.stoppedAt)].address)));
    return out;
}

bool UpdateDone(const vpc::Stop& stop, const RunSummary& s) {
    const bool endedWell = (stop.kind == vpc::Stop::Exit && stop.exitCode == 0 && stop.message.empty()) ||
                           stop.kind == vpc::Stop::Reset;
    return s.update && endedWell && s.flashEqualsImage();
}

}  // namespace kovsim
