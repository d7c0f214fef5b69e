// The text of one progress line, built without the formatted printing: the
// same bytes as the label followed by "\r" (start), "done              \n"
// with its line end as CR LF (done), or "0x%08lX (%d%%) \r" (a position).
#ifndef KOVDOS_BASE_PROGRESS_LINE_H
#define KOVDOS_BASE_PROGRESS_LINE_H

#include <stdint.h>

// The positions that begin and end a progress line.
enum : uint32_t { PROGRESS_START = 0xFFFFFFFEu, PROGRESS_DONE = 0xFFFFFFFFu };

// The longest line: a label of up to 40 characters and the position's text.
enum { PROGRESS_LINE_SIZE = 64, PROGRESS_LABEL_MAX = 40 };

// The line for `position` (PROGRESS_START, PROGRESS_DONE or another) in a
// module-level buffer, which *line receives; `percent` is what a position
// line shows, as a 16-bit signed value. Returns the line's length. The buffer
// keeps the previous line, so `label` must be a fixed text (the same pointer
// always holds the same characters).
uint16_t ProgressLineText(char** line, const char* label, uint32_t position, int16_t percent);

#endif
