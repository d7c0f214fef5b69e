#include "tools/kovsim/block_map.h"

#include <cstdio>

namespace kovsim {

namespace {

const char* colourOf(BlockState s) {
    switch (s) {
    case BlockState::Skipped: return "#d9d9d9";
    case BlockState::NotReached: return "#f5f5f5";
    case BlockState::Erased: return "#9ecae1";
    case BlockState::Written: return "#fdd835";
    case BlockState::Verified: return "#66bb6a";
    case BlockState::Unchanged: return "#a5d6a7";
    case BlockState::Failed: return "#e53935";
    }
    return "#ffffff";
}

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

// Words cut into lines of at most `width` characters, at blanks.
std::vector<std::string> wrapped(const std::string& words, size_t width) {
    std::vector<std::string> lines;
    std::string line;
    size_t at = 0;
    while (at < words.size()) {
        size_t end = words.find(' ', at);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(at, end - at);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            lines.push_back(line);
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::string text(int x, int y, const std::string& s, const char* extra = "") {
    return "<text x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\"" + extra + ">" + escaped(s) +
           "</text>";
}

}  // namespace

std::string BlockMapSvg(const std::string& boardName, const std::vector<BlockFate>& fates, const std::string& ending) {
    const int columns = 8, cellW = 196, cellH = 126, gap = 6, margin = 16, line = 15;
    const size_t wordsWidth = 27;  // characters of 11 px monospace (6.6 px each) in a cell
    const int rows = static_cast<int>((fates.size() + columns - 1) / columns);
    const int legendY = margin + 28 + rows * (cellH + gap) + 10;
    const int width = margin * 2 + columns * (cellW + gap);
    const int height = legendY + 40;
    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + std::to_string(width) + "\" height=\"" +
         std::to_string(height) + "\" font-family=\"monospace\" font-size=\"11\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += text(margin, margin + 12,
              "Flash blocks of board " + boardName + " (" + std::to_string(fates.size()) + " blocks), run ended: " +
                  ending,
              " font-size=\"14\"") +
         "\n";
    for (size_t i = 0; i < fates.size(); ++i) {
        const BlockFate& f = fates[i];
        const std::string words = BlockWords(f);
        const int x = margin + static_cast<int>(i % columns) * (cellW + gap);
        const int y = margin + 28 + static_cast<int>(i / columns) * (cellH + gap);
        s += "<g><title>" +
             escaped(hex8(f.address) + "h, " + std::to_string(f.size / 1024) + " KiB" + (f.boot ? ", boot block" : "") +
                     ": " + words + "; now " + BlockContentName(f.now) + " (erases " + std::to_string(f.erases) +
                     ", writes " + std::to_string(f.writes) + ", verify reads " + std::to_string(f.verifyReads) +
                     ", refused " + std::to_string(f.failures) + ")") +
             "</title>";
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
             std::to_string(cellW) + "\" height=\"" + std::to_string(cellH) + "\" fill=\"" + colourOf(f.state) +
             "\" stroke=\"" + (f.boot ? "#000000\" stroke-width=\"3" : "#555555\" stroke-width=\"1") + "\"/>";
        int ty = y + 16;
        s += text(x + 6, ty, hex8(f.address) + "h");
        s += text(x + 6, ty += line, std::to_string(f.size / 1024) + " KiB" + (f.boot ? " boot block" : ""));
        for (const std::string& l : wrapped(words, wordsWidth)) s += text(x + 6, ty += line, l);
        if (f.now != BlockContent::Unknown) s += text(x + 6, y + cellH - 8 - line, std::string("now: ") + BlockContentName(f.now));
        s += text(x + 6, y + cellH - 8,
                  "E" + std::to_string(f.erases) + " W" + std::to_string(f.writes) + " R" +
                      std::to_string(f.verifyReads) + (f.failures ? " F" + std::to_string(f.failures) : std::string()),
                  " fill=\"#333333\"");
        s += "</g>\n";
    }
    const BlockState legend[] = {BlockState::Skipped,  BlockState::NotReached, BlockState::Erased,
                                 BlockState::Written,  BlockState::Verified,   BlockState::Unchanged,
                                 BlockState::Failed};
    int x = margin;
    for (BlockState st : legend) {
        s += "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(legendY) +
             "\" width=\"14\" height=\"14\" fill=\"" + colourOf(st) + "\" stroke=\"#555555\"/>";
        s += text(x + 20, legendY + 11, BlockStateName(st)) + "\n";
        x += 196;
    }
    s += text(margin, legendY + 32,
              "thick border: boot block; E W R F: erases, writes, verify reads, commands the firmware refused") +
         "\n";
    s += "</svg>\n";
    return s;
}

}  // namespace kovsim
