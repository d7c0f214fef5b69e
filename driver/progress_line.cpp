// One progress line in a near buffer, digit by digit: a progress line is
// printed for every KiB the flash passes move, so it must cost little.
#include "driver/progress_line.h"

#include "driver/console.h"

namespace {

char progressLine[PROGRESS_LINE_SIZE];
const char* lineLabel = 0;  // the label now at the start of progressLine
uint16_t labelLength = 0;

}  // namespace

uint16_t ProgressLineText(char** line, const char* label, uint32_t position, int16_t percent) {
    if (label != lineLabel) {
        uint16_t n = 0;
        while (label[n] != 0 && n < PROGRESS_LABEL_MAX) {
            progressLine[n] = label[n];
            ++n;
        }
        lineLabel = label;
        labelLength = n;
    }
    *line = progressLine;
    char* p = progressLine + labelLength;
    if (position == PROGRESS_START) {
        *p++ = '\r';
        return (uint16_t)(p - progressLine);
    }
    if (position == PROGRESS_DONE) {
        static const char done[] = "done              \r\n";
        for (uint16_t i = 0; i < sizeof done - 1; ++i) *p++ = done[i];
        return (uint16_t)(p - progressLine);
    }
    static const char hex[] = "0123456789ABCDEF";
    *p++ = '0';
    *p++ = 'x';
    for (int shift = 28; shift >= 0; shift -= 4) *p++ = hex[(position >> shift) & 0x0Fu];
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
    return (uint16_t)(p - progressLine);
}
