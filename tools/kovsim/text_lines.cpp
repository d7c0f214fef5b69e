#include "tools/kovsim/text_lines.h"

namespace kovsim {

std::vector<std::string> WrapWords(const std::string& words, size_t width) {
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
        if (!word.empty()) line += (line.empty() ? "" : " ") + word;
        at = end + 1;
    }
    if (!line.empty()) lines.push_back(line);
    return lines;
}

std::vector<std::string> KovsimLines(const std::string& text, size_t columns) {
    return KovsimLinesFrom(text, "kovsim: ", columns);
}

std::vector<std::string> KovsimLinesFrom(const std::string& text, const std::string& first, size_t columns) {
    const std::string next = "kovsim:   ";
    std::vector<std::string> words;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        if (end > at) words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> lines;
    size_t w = 0;
    std::string prefix = first;
    while (w < words.size() || lines.empty()) {
        // As many words as fit; a word longer than a line stands alone.
        size_t end = w, width = prefix.size();
        while (end < words.size() && (end == w || width + 1 + words[end].size() <= columns)) {
            width += (end == w ? 0 : 1) + words[end].size();
            ++end;
        }
        // Rather after a colon or semicolon, else after a comma, past the
        // first third of the line.
        if (end < words.size()) {
            size_t best = end, bestRank = 0;
            for (size_t k = end - 1, len = width; k > w; len -= words[k].size() + 1, --k) {
                if (len - words[k].size() - 1 < (prefix.size() + columns) / 3) break;
                const char last = words[k - 1].back();
                const size_t rank = last == ':' || last == ';' ? 2 : last == ',' ? 1 : 0;
                if (rank > bestRank) {
                    best = k;
                    bestRank = rank;
                }
            }
            end = best;
        }
        std::string line = prefix;
        for (size_t k = w; k < end; ++k) line += (k == w ? "" : " ") + words[k];
        lines.push_back(line);
        w = end;
        prefix = next;
    }
    return lines;
}

}  // namespace kovsim
