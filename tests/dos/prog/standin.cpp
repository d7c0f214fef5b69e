// STANDIN.EXE: stands in for KOVDOS.EXE under DOSBox, so that a batch file's
// answer to every exit code can be tried where no flash service exists. It
// writes its arguments to RAN.TXT (so a test sees that it ran, and how, also
// when its output went to a device), writes <name> for each argument
// /o<name> as a save would ("SAVED"), then
// ends with the exit code that CODE.TXT in the current folder gives (two
// hexadecimal digits; FFh when the file is missing or malformed).
#include <stdint.h>

#include "platform/libc/kstdio.h"
#include "platform/libc/kstring.h"

namespace {

int HexDigit(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int CodeFromFile(void) {
    KFile* f = kfopen("CODE.TXT", "rb");
    if (f == 0) return 0xFF;
    int high = HexDigit(kfgetc(f));
    int low = HexDigit(kfgetc(f));
    kfclose(f);
    if (high < 0 || low < 0) return 0xFF;
    return high * 16 + low;
}

}  // namespace

int main(int argc, char** argv) {
    KFile* ran = kfopen("RAN.TXT", "w+b");
    for (int i = 1; ran != 0 && i < argc; ++i) {
        kfwrite(" ", 1, 1, ran);
        kfwrite(argv[i], 1, kstrlen(argv[i]), ran);
    }
    if (ran != 0) kfclose(ran);
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (a[0] != '/' || (a[1] != 'o' && a[1] != 'O') || a[2] == 0) continue;
        KFile* save = kfopen(a + 2, "w+b");
        if (save == 0) continue;
        kfwrite("SAVED", 1, 5, save);
        kfclose(save);
    }
    kexit(CodeFromFile());
}
