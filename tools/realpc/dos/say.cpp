// The debug port: the program's bytes as they are (a DLE doubled), the DOS's
// own lines and the end of the run as DLE records (disk_format.h).
#include "tools/realpc/dos/hw.h"
#include "tools/realpc/dos/kernel.h"

namespace {
enum : uint16_t { DEBUG_PORT = 0xE9 };
}

void OutProgram(uint8_t byte) {
    if (byte == REALPC_DLE) Out8(DEBUG_PORT, REALPC_DLE);
    Out8(DEBUG_PORT, byte);
}

Line& Line::Text(const char* s) {
    while (*s && length_ < sizeof text_) text_[length_++] = *s++;
    return *this;
}

Line& Line::Hex(uint32_t v, uint16_t digits) {
    for (int i = digits - 1; i >= 0; --i) {
        uint8_t d = (v >> (4 * i)) & 15u;
        if (length_ < sizeof text_) text_[length_++] = (char)(d < 10 ? '0' + d : 'A' + d - 10);
    }
    return *this;
}

Line& Line::Dec(uint32_t v) {
    char digits[10];
    uint16_t n = 0;
    do {
        digits[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    while (n > 0 && length_ < sizeof text_) text_[length_++] = digits[--n];
    return *this;
}

void Line::Send() {
    Out8(DEBUG_PORT, REALPC_DLE);
    Out8(DEBUG_PORT, 'M');
    for (uint16_t i = 0; i < length_; ++i) Out8(DEBUG_PORT, (uint8_t)text_[i]);
    Out8(DEBUG_PORT, '\n');
    length_ = 0;
}

void EndRun(int code) {
    DiskWriteDirectory();
    Out8(DEBUG_PORT, REALPC_DLE);
    Out8(DEBUG_PORT, 'X');
    char text[12];
    uint16_t n = 0;
    uint32_t v = (uint32_t)code;
    do {
        text[n++] = (char)('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    while (n > 0) Out8(DEBUG_PORT, (uint8_t)text[--n]);
    Out8(DEBUG_PORT, '\n');
    Out8(DEBUG_PORT, REALPC_DLE);
    Out8(DEBUG_PORT, 'E');
    PowerOff();
}
