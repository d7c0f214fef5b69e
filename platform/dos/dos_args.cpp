// Command tail and program path, as a DOS C start-up builds argv.
#include "platform/dos/dos_args.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

enum : uint32_t { ENV_LIMIT = 0x8000 };

}  // namespace

uint16_t DosSplitCommandTail(char* tail, uint16_t length, char** argv, uint16_t maxArgs) {
    uint16_t end = 0;
    while (end < length && tail[end] != '\r' && tail[end] != '\0') ++end;
    tail[end] = '\0';

    uint16_t count = 0;
    uint16_t i = 0;
    while (i < end) {
        while (i < end && IsBlank(tail[i])) tail[i++] = '\0';
        if (i == end) break;
        if (count < maxArgs) argv[count++] = &tail[i];
        while (i < end && !IsBlank(tail[i])) ++i;
    }
    return count;
}

uint16_t DosProgramPath(uint8_t (*read)(uint32_t linear), uint32_t envLinear, char* out,
                        uint16_t size) {
    if (size == 0) return 0;
    out[0] = '\0';
    // Skip the variables: each a NUL-terminated string, the list ended by an
    // empty one.
    uint32_t p = 0;
    while (p < ENV_LIMIT && read(envLinear + p) != 0) {
        while (p < ENV_LIMIT && read(envLinear + p) != 0) ++p;
        ++p;
    }
    if (p + 3 > ENV_LIMIT) return 0;
    uint16_t strings = (uint16_t)(read(envLinear + p + 1) | (read(envLinear + p + 2) << 8));
    if (strings == 0) return 0;
    p += 3;
    uint16_t n = 0;
    while (p < ENV_LIMIT) {
        uint8_t c = read(envLinear + p++);
        if (c == 0) {
            out[n] = '\0';
            return 1;
        }
        if (n + 1 < size) out[n++] = (char)c;
    }
    out[0] = '\0';
    return 0;
}
