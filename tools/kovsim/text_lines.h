// kovsim's own lines on standard error: "kovsim: " and the text, cut at
// blanks to fit an 80-column terminal, the continuation lines indented.
#ifndef KOVDOS_TOOLS_KOVSIM_TEXT_LINES_H
#define KOVDOS_TOOLS_KOVSIM_TEXT_LINES_H

#include <string>
#include <vector>

namespace kovsim {

constexpr size_t kTerminalColumns = 80;

// "kovsim: " + text in lines of at most `columns` characters, the second and
// later ones starting "kovsim:   ". A word longer than a line stands alone.
// The cut falls after the last colon or semicolon past the first third of the
// line, else after the last comma there, else at the last blank that fits.
std::vector<std::string> KovsimLines(const std::string& text, size_t columns = kTerminalColumns);
// The same with another prefix for the first line (the continuation's, for
// a text that goes on from the line before).
std::vector<std::string> KovsimLinesFrom(const std::string& text, const std::string& first,
                                         size_t columns = kTerminalColumns);

// Words cut into lines of at most `width` characters, at blanks.
std::vector<std::string> WrapWords(const std::string& words, size_t width);

}  // namespace kovsim

#endif
