#include "tools/realpc/dos/names.h"

namespace {

bool Separator(char c) { return c == '\\' || c == '/'; }

// Characters DOS refuses in a name (wildcards included: nothing here searches).
bool Allowed(uint8_t c) {
    if (c < 0x21) return false;
    const char* bad = "\"*+,/:;<=>?[\\]|.";
    for (const char* p = bad; *p; ++p)
        if ((uint8_t)*p == c) return false;
    return true;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c; }

bool Same(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

uint8_t DeviceOf(const char* base) {
    static const char* const others[] = {"PRN",  "AUX",  "LPT1", "LPT2", "LPT3", "COM1",
                                         "COM2", "COM3", "COM4", "CLOCK$", 0};
    if (Same(base, "CON")) return DEVICE_CON;
    if (Same(base, "NUL")) return DEVICE_NUL;
    for (int i = 0; others[i]; ++i)
        if (Same(base, others[i])) return DEVICE_OTHER;
    return DEVICE_NONE;
}

}  // namespace

uint8_t ParseDosName(const char* in, uint16_t limit, DosName* out) {
    out->device = DEVICE_NONE;
    out->text[0] = 0;
    uint16_t n = 0;
    while (n < limit && in[n]) ++n;
    if (n == limit) return DOS_PATH_NOT_FOUND;
    uint16_t i = 0;
    if (n >= 2 && in[1] == ':') {
        if (Upper(in[0]) != 'C') return DOS_PATH_NOT_FOUND;
        i = 2;
    }
    if (i < n && Separator(in[i])) ++i;
    // Every component but the last must be "." or "..": the root is the only folder.
    uint16_t last = i;
    for (uint16_t j = i; j < n; ++j) {
        if (!Separator(in[j])) continue;
        uint16_t len = j - last;
        bool dot = (len == 1 && in[last] == '.') || (len == 2 && in[last] == '.' && in[last + 1] == '.');
        if (!dot) return DOS_PATH_NOT_FOUND;
        last = j + 1;
    }
    const char* name = in + last;
    uint16_t len = n - last;
    if (len == 0) return DOS_FILE_NOT_FOUND;
    char base[9], ext[4];
    uint16_t b = 0, e = 0, k = 0;
    for (; k < len && name[k] != '.'; ++k) {
        if (!Allowed((uint8_t)name[k])) return DOS_FILE_NOT_FOUND;
        if (b < 8) base[b++] = Upper(name[k]);
    }
    if (k < len) {
        for (++k; k < len; ++k) {
            if (!Allowed((uint8_t)name[k])) return DOS_FILE_NOT_FOUND;
            if (e < 3) ext[e++] = Upper(name[k]);
        }
    }
    if (b == 0) return DOS_FILE_NOT_FOUND;
    base[b] = 0;
    ext[e] = 0;
    out->device = DeviceOf(base);
    uint16_t t = 0;
    for (uint16_t q = 0; q < b; ++q) out->text[t++] = base[q];
    if (e != 0 && out->device == DEVICE_NONE) {
        out->text[t++] = '.';
        for (uint16_t q = 0; q < e; ++q) out->text[t++] = ext[q];
    }
    out->text[t] = 0;
    return DOS_OK;
}

void TrueName(const DosName& name, char out[16]) {
    out[0] = 'C';
    out[1] = ':';
    out[2] = name.device != DEVICE_NONE ? '/' : '\\';
    int i = 0;
    for (; name.text[i]; ++i) out[3 + i] = name.text[i];
    out[3 + i] = 0;
}
