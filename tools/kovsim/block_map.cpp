#include "tools/kovsim/block_map.h"

#include <algorithm>
#include <cstdio>

#include "vpc/rom_builder.h"

namespace kovsim {

namespace {

constexpr uint64_t kCmdRead = 0x21, kCmdErase = 0x22, kCmdWrite = 0x23;

const char* colourOf(BlockState s) {
    switch (s) {
    case BlockState::Skipped: return "#d9d9d9";
    case BlockState::Erased: return "#9ecae1";
    case BlockState::Written: return "#fdd835";
    case BlockState::Verified: return "#66bb6a";
    case BlockState::Retried: return "#ffa726";
    case BlockState::Failed: return "#e53935";
    case BlockState::Unchanged: return "#a5d6a7";
    }
    return "#ffffff";
}

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

}  // namespace

const char* BlockStateName(BlockState s) {
    switch (s) {
    case BlockState::Skipped: return "skipped";
    case BlockState::Erased: return "erased";
    case BlockState::Written: return "written";
    case BlockState::Verified: return "verified";
    case BlockState::Retried: return "retried";
    case BlockState::Failed: return "failed";
    case BlockState::Unchanged: return "unchanged";
    }
    return "?";
}

std::vector<BlockFate> BlockFates(const vpc::BoardProfile& board, const vpc::EventLog& log,
                                  const BlockMapInputs& inputs) {
    std::vector<vpc::BlockSpec> blocks = board.blocks;
    if (blocks.empty()) blocks = vpc::DefaultBlocks(board.flashSizeKiB * 1024u);
    std::vector<BlockFate> fates;
    for (size_t i = 0; i < blocks.size(); ++i) {
        BlockFate f;
        f.address = blocks[i].address;
        f.size = blocks[i].size;
        f.boot = i + board.bootBlockCount >= blocks.size();
        fates.push_back(f);
    }
    for (const vpc::Event& e : log.events()) {
        if (e.kind != "flash_cmd" || !e.has("address")) continue;
        const uint64_t cmd = e.value("cmd");
        const uint64_t start = e.value("address"), end = start + e.value("length");
        const bool ok = e.value("status", 0) == 0;
        for (BlockFate& f : fates) {
            if (end <= f.address || start >= uint64_t(f.address) + f.size) continue;
            if (cmd == kCmdErase || cmd == kCmdWrite || cmd == kCmdRead) {
                if (!ok) f.failures++;
                f.lastFailed = !ok;
            }
            if (cmd == kCmdErase) {
                if (ok && start == f.address) f.processed = std::max<uint32_t>(f.processed, uint32_t(end - start));
                f.erases++;
                f.readAfterWrite = false;
            } else if (cmd == kCmdWrite) {
                f.writes++;
                f.readAfterWrite = false;
            } else if (cmd == kCmdRead) {
                f.allReads++;
                if (f.writes) {
                    f.reads++;
                    f.readAfterWrite = true;
                }
            }
        }
    }
    bool anyErase = false;
    for (const BlockFate& f : fates) anyErase = anyErase || f.erases > 0;
    const uint32_t base = vpc::FlashBase(board);
    const bool compare = !inputs.image.empty() && inputs.image.size() == inputs.flash.size();
    for (BlockFate& f : fates) {
        if (compare && f.writes) {
            const uint32_t length = f.processed ? std::min(f.processed, f.size) : f.size;
            const uint64_t offset = uint64_t(f.address) - base;
            if (offset + length <= inputs.flash.size())
                f.differs = !std::equal(inputs.flash.begin() + offset, inputs.flash.begin() + offset + length,
                                        inputs.image.begin() + offset);
        }
        if (f.lastFailed) {
            f.state = BlockState::Failed;
            f.note = "command refused";
        } else if (f.differs) {
            f.state = BlockState::Failed;
            f.note = "differs from image";
        } else if (f.erases > 1 || f.failures) {
            f.state = BlockState::Retried;
        } else if (f.writes && f.readAfterWrite) {
            f.state = BlockState::Verified;
        } else if (f.writes) {
            f.state = BlockState::Written;
        } else if (f.erases) {
            f.state = BlockState::Erased;
        } else if (f.allReads > f.size / 1024) {
            // Read in full by the comparison, then by a verify pass: the
            // program found the image's bytes there already.
            f.state = BlockState::Unchanged;
            f.note = "held the image";
        } else {
            f.state = BlockState::Skipped;
            f.note = !anyErase ? "no update ran" : f.boot ? "boot group not run" : "left by the rules";
        }
        if (f.note.empty() && f.processed && f.processed < f.size)
            f.note = "partial " + std::to_string(f.processed / 1024) + " KiB";
    }
    std::sort(fates.begin(), fates.end(), [](const BlockFate& a, const BlockFate& b) { return a.address < b.address; });
    return fates;
}

std::string BlockMapSvg(const vpc::BoardProfile& board, const vpc::EventLog& log,
                        const BlockMapInputs& inputs) {
    const std::vector<BlockFate> fates = BlockFates(board, log, inputs);
    const int columns = 8, cellW = 146, cellH = 84, gap = 6, margin = 16;
    const int rows = static_cast<int>((fates.size() + columns - 1) / columns);
    const int legendY = margin + 28 + rows * (cellH + gap) + 10;
    const int width = margin * 2 + columns * (cellW + gap);
    const int height = legendY + 40;
    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" font-family=\"monospace\" font-size=\"11\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(margin + 12) +
         "\" font-size=\"14\">Flash blocks of board " + board.name + " (" + std::to_string(fates.size()) +
         " blocks)</text>\n";
    for (size_t i = 0; i < fates.size(); ++i) {
        const BlockFate& f = fates[i];
        const int x = margin + static_cast<int>(i % columns) * (cellW + gap);
        const int y = margin + 28 + static_cast<int>(i / columns) * (cellH + gap);
        s += "<g><title>" + hex8(f.address) + "h, " + std::to_string(f.size / 1024) + " KiB: " +
             BlockStateName(f.state) + " (erases " + std::to_string(f.erases) + ", writes " +
             std::to_string(f.writes) + ", reads " + std::to_string(f.reads) + ", failures " +
             std::to_string(f.failures) + ")</title>";
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
             std::to_string(cellW) + "\" height=\"" + std::to_string(cellH) + "\" fill=\"" + colourOf(f.state) +
             "\" stroke=\"" + (f.boot ? "#000000\" stroke-width=\"3" : "#555555\" stroke-width=\"1") + "\"/>";
        s += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 16) + "\">" + hex8(f.address) +
             "</text>";
        s += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 31) + "\">" +
             std::to_string(f.size / 1024) + " KiB" + (f.boot ? " boot" : "") + "</text>";
        s += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 46) + "\">" +
             BlockStateName(f.state) + "</text>";
        if (!f.note.empty())
            s += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 61) + "\">" + f.note +
                 "</text>";
        s += "<text x=\"" + std::to_string(x + 6) + "\" y=\"" + std::to_string(y + 76) +
             "\" fill=\"#333333\">E" + std::to_string(f.erases) + " W" + std::to_string(f.writes) + " R" +
             std::to_string(f.reads) + (f.failures ? " F" + std::to_string(f.failures) : std::string()) +
             "</text></g>\n";
    }
    const BlockState legend[] = {BlockState::Skipped, BlockState::Erased,  BlockState::Written,
                                 BlockState::Verified, BlockState::Retried, BlockState::Failed,
                                 BlockState::Unchanged};
    int x = margin;
    for (BlockState st : legend) {
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(legendY) +
             "\" width=\"14\" height=\"14\" fill=\"" + colourOf(st) + "\" stroke=\"#555555\"/>";
        s += "<text x=\"" + std::to_string(x + 20) + "\" y=\"" + std::to_string(legendY + 11) + "\">" +
             BlockStateName(st) + "</text>\n";
        x += 146;
    }
    s += "<text x=\"" + std::to_string(margin) + "\" y=\"" + std::to_string(legendY + 32) +
         "\">thick border: boot block; E W R F: erases, writes, reads after a write, refused commands</text>\n";
    s += "</svg>\n";
    return s;
}

}  // namespace kovsim
