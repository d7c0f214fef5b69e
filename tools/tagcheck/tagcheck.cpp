// TAGCHECK.EXE TAG: UPDATE.BAT's look at a board's tag before KOVDOS runs.
// DOS's own command shell cannot measure a name or a file, so this program
// does: its exit code (tag_rule.h) says whether the tag may name the board's
// files and whether TAG.ROM is a whole save to keep. It prints nothing and
// changes nothing.
#include <stdint.h>

#include "platform/libc/kstdio.h"
#include "platform/libc/kstring.h"
#include "tools/tagcheck/tag_rule.h"

namespace {

// A name that DOS opens as a device (CON.ROM is the console, whatever the
// extension), or -1 when it does not open at all; else the file's size.
int32_t FileSize(const char* name, bool* device) {
    *device = false;
    KFile* f = kfopen(name, "rb");
    if (f == 0) return -1;
    int32_t size = -1;
    if (kfisdevice(f) != 0)
        *device = true;
    else if (kfseek(f, 0, KSEEK_END) == 0)
        size = kftell(f);
    kfclose(f);
    return size;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || !TagNamesFilesOfItsOwn(argv[1])) kexit(TAG_REFUSED);
    char save[16];
    kstrlcpy(save, argv[1], sizeof save);
    kstrlcpy(save + kstrlen(save), ".ROM", 5);
    bool saveDevice, imageDevice;
    int32_t saveSize = FileSize(save, &saveDevice);
    if (saveDevice) kexit(TAG_REFUSED);
    int32_t imageSize = FileSize("NEW.ROM", &imageDevice);
    kexit(SaveVerdict(saveSize >= 0, (uint32_t)saveSize, imageSize >= 0, (uint32_t)imageSize));
}
