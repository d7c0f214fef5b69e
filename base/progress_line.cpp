// One progress line in a near buffer, digit by digit: a progress line is
// printed for every KiB the flash passes move, so it must cost little. The
// buffer keeps the previous line: the label is copied only when it changes,
// and a line with the same label and percentage as the one before differs
// from it only in the hexadecimal digits that the position changed.
#include "base/progress_line.h"

namespace {

const char hexDigits[] = "0123456789ABCDEF";
enum { HEX_DIGITS = 8 };

char progressLine[PROGRESS_LINE_SIZE];
const char* lineLabel = 0;  // the label now at the start of progressLine
uint16_t labelLength = 0;
// The position line now in the buffer after the label (valid: 1).
uint16_t positionLine = 0;
uint32_t linePosition = 0;
int16_t linePercent = 0;
uint16_t lineLength = 0;

}  // namespace

uint16_t ProgressLineText(char** line, const char* label, uint32_t position, int16_t percent) {
    *line = progressLine;
    if (label != lineLabel) {
        uint16_t n = 0;
        while (label[n] != 0 && n < PROGRESS_LABEL_MAX) {
            progressLine[n] = label[n];
            ++n;
        }
        lineLabel = label;
        labelLength = n;
        positionLine = 0;
    }
    char* p = progressLine + labelLength;
    if (position == PROGRESS_START || position == PROGRESS_DONE) {
        positionLine = 0;
        if (position == PROGRESS_START) {
            *p++ = '\r';
        } else {
            static const char done[] = "done              \r\n";
            for (uint16_t i = 0; i < sizeof done - 1; ++i) *p++ = done[i];
        }
        return (uint16_t)(p - progressLine);
    }
    if (positionLine && percent == linePercent) {
        // Only the digits from the highest one that changed downwards.
        uint32_t changed = position ^ linePosition;
        linePosition = position;
        char* digit = p + 2 + HEX_DIGITS;
        while (changed != 0) {
            *--digit = hexDigits[position & 0x0Fu];
            position >>= 4;
            changed >>= 4;
        }
        return lineLength;
    }
    linePosition = position;
    linePercent = percent;
    positionLine = 1;
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = hexDigits[(position >> shift) & 0x0Fu];
    *p++ = ' ';
    *p++ = '(';
    uint16_t value = (uint16_t)percent;
    if (percent < 0) {
        *p++ = '-';
        value = (uint16_t)(0u - value);
    }
    char digits[5];
    uint16_t n = 0;
    do {
        digits[n++] = (char)('0' + value % 10u);
        value = (uint16_t)(value / 10u);
    } while (value != 0);
    while (n != 0) *p++ = digits[--n];
    *p++ = '%';
    *p++ = ')';
    *p++ = ' ';
    *p++ = '\r';
    lineLength = (uint16_t)(p - progressLine);
    return lineLength;
}
