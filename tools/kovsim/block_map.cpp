#include "tools/kovsim/block_map.h"

#include <cstdio>

#include "tools/kovsim/text_lines.h"

namespace kovsim {

// The fills lie far apart in lightness, and the textures tell apart those
// that print alike in grey.
MapLook MapLookOf(BlockState s) {
    switch (s) {
    case BlockState::Failed: return {"#8e0018", "cross", "#ffffff"};
    case BlockState::Verified: return {"#1b7837", "", "#ffffff"};
    case BlockState::Erased: return {"#6baed6", "ruled", "#000000"};
    case BlockState::Written: return {"#fdb863", "stripes", "#000000"};
    case BlockState::Unchanged: return {"#c7e9c0", "", "#000000"};
    case BlockState::NotReached: return {"#ffffff", "hatch", "#000000"};
    case BlockState::Skipped: return {"#ffffff", "dots", "#000000"};
    }
    return {"#ffffff", "", "#000000"};
}

namespace {

const char* const kPatterns =
    "<defs>\n"
    "<pattern id=\"cross\" width=\"10\" height=\"10\" patternUnits=\"userSpaceOnUse\">"
    "<path d=\"M0,0 L10,10 M10,0 L0,10\" stroke=\"#ffffff\" stroke-opacity=\"0.4\" stroke-width=\"1\"/></pattern>\n"
    "<pattern id=\"ruled\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<path d=\"M0,4 L8,4\" stroke=\"#ffffff\" stroke-width=\"1.5\"/></pattern>\n"
    "<pattern id=\"stripes\" width=\"12\" height=\"12\" patternUnits=\"userSpaceOnUse\">"
    "<path d=\"M-1,13 L13,-1 M-1,1 L1,-1 M11,13 L13,11\" stroke=\"#8c510a\" stroke-width=\"1.5\"/></pattern>\n"
    "<pattern id=\"hatch\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<path d=\"M0,0 L8,8 M-1,7 L1,9 M7,-1 L9,1\" stroke=\"#9e9e9e\" stroke-width=\"1\"/></pattern>\n"
    "<pattern id=\"dots\" width=\"8\" height=\"8\" patternUnits=\"userSpaceOnUse\">"
    "<circle cx=\"4\" cy=\"4\" r=\"1.2\" fill=\"#9e9e9e\"/></pattern>\n"
    "</defs>\n";

std::string hex8(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%08X", v);
    return buf;
}

std::string escaped(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else if (c == '"') out += "&quot;";
        else out += c;
    }
    return out;
}

std::string num(int v) { return std::to_string(v); }

std::string text(int x, int y, const std::string& s, const std::string& extra = "") {
    return "<text x=\"" + num(x) + "\" y=\"" + num(y) + "\"" + extra + ">" + escaped(s) + "</text>";
}

std::string rect(int x, int y, int w, int h, const std::string& fill, const std::string& extra = "") {
    return "<rect x=\"" + num(x) + "\" y=\"" + num(y) + "\" width=\"" + num(w) + "\" height=\"" + num(h) +
           "\" fill=\"" + fill + "\"" + extra + "/>";
}

// A swatch or a cell: the fill, then its texture.
std::string filled(int x, int y, int w, int h, const MapLook& look, const std::string& stroke) {
    std::string s = rect(x, y, w, h, look.fill, stroke);
    if (*look.pattern) s += rect(x, y, w, h, std::string("url(#") + look.pattern + ")");
    return s;
}

}  // namespace

std::string BlockMapSvg(const MapCaption& caption, const RunSummary& summary) {
    const std::vector<BlockFate>& fates = summary.blocks;
    constexpr int columns = 8, cellW = 196, cellH = 140, gap = 6, margin = 16, line = 15;
    constexpr int width = margin * 2 + columns * (cellW + gap) - gap;
    constexpr size_t wordsWidth = 27;  // characters of 11 px monospace (6.6 px each) in a cell
    constexpr size_t captionWidth = static_cast<size_t>((width - 2 * margin) / 7.8);  // 13 px monospace

    // The caption: what ran, how it ended, what the flash holds.
    uint32_t flashKiB = 0;
    for (const BlockFate& f : fates) flashKiB += f.size / 1024;
    std::vector<std::string> captionLines;
    auto add = [&captionLines](const std::string& label, const std::string& words) {
        bool first = true;
        for (const std::string& l : WrapWords(words, captionWidth - label.size())) {
            captionLines.push_back((first ? label : std::string(label.size(), ' ')) + l);
            first = false;
        }
    };
    add("board:     ", caption.boardName + ", " + std::to_string(fates.size()) + " blocks, " +
                           std::to_string(flashKiB) + " KiB");
    add("command:   ", "KOVDOS " + caption.arguments);
    add("image:     ", summary.update ? (summary.imageName.empty() ? "(/i without a name)" : summary.imageName)
                                      : "none (no /i)");
    add("ended:     ", caption.ending);
    std::string flash = "the flash " + FlashVerdict(summary);
    const std::string which = DifferingBlocks(summary);
    if (!which.empty()) flash += ": " + which;
    add("flash:     ", flash);
    if (summary.stoppedAt >= 0) {
        const BlockFate& f = fates[static_cast<size_t>(summary.stoppedAt)];
        add("stopped:   ", "in block " + hex8(f.address) + "h" +
                               (summary.stopCause.empty() ? "" : " (" + summary.stopCause + ")") + ": " +
                               BlockWords(f));
    }

    const int bandH = 40;
    const int captionY = margin + bandH + 22;
    const int cellsY = captionY + static_cast<int>(captionLines.size()) * 18 + 8;
    const int rows = static_cast<int>((fates.size() + columns - 1) / columns);
    const int legendY = cellsY + rows * (cellH + gap) + 12;
    const int height = legendY + 2 * 24 + 30;

    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + num(width) + "\" height=\"" + num(height) +
         "\" font-family=\"DejaVu Sans Mono, monospace\" font-size=\"11\">\n";
    s += kPatterns;
    s += rect(0, 0, width, height, "#ffffff") + "\n";

    // The band: done, failed, or no update at all.
    const char* bandFill = caption.done ? "#1b5e20" : summary.update ? "#8e0018" : "#424242";
    std::string verdict = caption.done      ? "UPDATE DONE: the flash " + FlashVerdict(summary)
                          : summary.update ? "UPDATE FAILED: " + caption.ending
                                           : "NO UPDATE (no /i): " + caption.ending;
    s += rect(margin, margin, width - 2 * margin, bandH, bandFill);
    // A failed update's band wears the failure's texture, for a grey print.
    if (!caption.done && summary.update) s += rect(margin, margin, width - 2 * margin, bandH, "url(#cross)");
    s += "\n";
    s += text(margin + 12, margin + 26, verdict,
              std::string(" font-size=\"18\" font-weight=\"bold\" fill=\"#ffffff\" stroke=\"") + bandFill +
                  "\" stroke-width=\"4\" stroke-linejoin=\"round\" paint-order=\"stroke\"") +
         "\n";
    for (size_t i = 0; i < captionLines.size(); ++i)
        s += text(margin, captionY + static_cast<int>(i) * 18, captionLines[i], " font-size=\"13\" xml:space=\"preserve\"") + "\n";

    for (size_t i = 0; i < fates.size(); ++i) {
        const BlockFate& f = fates[i];
        const std::string words = BlockWords(f);
        const int x = margin + static_cast<int>(i % columns) * (cellW + gap);
        const int y = cellsY + static_cast<int>(i / columns) * (cellH + gap);
        // The block where the run stopped is drawn as the failure, whatever its state.
        const MapLook look = MapLookOf(f.stoppedHere ? BlockState::Failed : f.state);
        // The text stands on a rim of the fill, clear of the texture.
        const std::string ink = std::string(" fill=\"") + look.ink + "\" stroke=\"" + look.fill +
                                "\" stroke-width=\"4\" stroke-linejoin=\"round\" paint-order=\"stroke\"";
        s += "<g><title>" +
             escaped(hex8(f.address) + "h, " + std::to_string(f.size / 1024) + " KiB" + (f.boot ? ", boot block" : "") +
                     ": " + words + "; now " + BlockContentName(f.now) + (f.stoppedHere ? "; the run stopped here" : "") +
                     " (erases " + std::to_string(f.erases) + ", writes " + std::to_string(f.writes) +
                     ", verify reads " + std::to_string(f.verifyReads) + ", refused " + std::to_string(f.failures) +
                     ")") +
             "</title>";
        if (f.stoppedHere) s += rect(x - 4, y - 4, cellW + 8, cellH + 8, "#000000");
        s += filled(x, y, cellW, cellH, look,
                    f.boot ? " stroke=\"#000000\" stroke-width=\"4\"" : " stroke=\"#555555\" stroke-width=\"1\"");
        int ty = y + 16;
        s += text(x + 6, ty, hex8(f.address) + "h", ink + " font-weight=\"bold\"");
        s += text(x + 6, ty += line, std::to_string(f.size / 1024) + " KiB" + (f.boot ? " boot block" : ""), ink);
        if (f.stoppedHere)
            s += text(x + 6, ty += line,
                      "STOPPED HERE" + (summary.stopCause.empty() ? std::string() : ": " + summary.stopCause),
                      ink + " font-weight=\"bold\"");
        for (const std::string& l : WrapWords(words, wordsWidth)) s += text(x + 6, ty += line, l, ink);
        if (f.now != BlockContent::Unknown)
            s += text(x + 6, y + cellH - 8 - line, std::string("now: ") + BlockContentName(f.now), ink);
        s += text(x + 6, y + cellH - 8,
                  "E" + std::to_string(f.erases) + " W" + std::to_string(f.writes) + " R" +
                      std::to_string(f.verifyReads) + (f.failures ? " F" + std::to_string(f.failures) : std::string()),
                  ink);
        s += "</g>\n";
    }

    // The legend: two rows of swatches, then the key to the borders and counts.
    const BlockState legend[] = {BlockState::Verified, BlockState::Unchanged,  BlockState::Written,
                                 BlockState::Erased,   BlockState::Failed,     BlockState::NotReached,
                                 BlockState::Skipped};
    int x = margin, y = legendY;
    for (BlockState st : legend) {
        s += filled(x, y, 28, 18, MapLookOf(st), " stroke=\"#555555\"");
        s += text(x + 36, y + 13, std::string(BlockStateName(st)) +
                                      (st == BlockState::Failed ? ", or where the run stopped" : ""),
                  " font-size=\"12\"") +
             "\n";
        x += st == BlockState::Failed ? 2 * (cellW + gap) : cellW + gap;
        if (x + cellW > width) {
            x = margin;
            y += 24;
        }
    }
    s += text(margin, legendY + 2 * 24 + 14,
              "thick border: boot block; black frame: the block where the run stopped; "
              "E W R F: erases, writes, verify reads, commands the firmware refused",
              " font-size=\"12\"") +
         "\n";
    s += "</svg>\n";
    return s;
}

}  // namespace kovsim
