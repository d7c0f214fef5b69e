// File access: the program's streams and positioned reads and writes in whole
// 4-byte units.
#include "base/rom_file.h"

#include "base/command_line.h"

KFile* romFile = 0;
KFile* romInfoFile = 0;
KFile* saveFile = 0;

KFile* FileOpenRead(const char* name) { return kfopen(name, "rb"); }

// A device name (NUL, CON, PRN...) opens the device instead of creating a
// file: what is written there is no saved file, so it counts as a file that
// cannot be created.
KFile* FileCreate(const char* name) {
    KFile* f = kfopen(name, "w+b");
    if (f != 0 && kfisdevice(f) != 0) {
        kfclose(f);
        return 0;
    }
    return f;
}

void FileClose(KFile* stream) {
    if (stream != 0) kfclose(stream);
}

uint32_t FileLength(KFile* stream) {
    int32_t here = kftell(stream);
    kfseek(stream, 0, KSEEK_END);
    int32_t end = kftell(stream);
    kfseek(stream, here, KSEEK_SET);
    return (uint32_t)end;
}

// The item count is passed whole (the library takes 32-bit counts), so a large
// request is never cut to a different length.
uint32_t FileReadAt(KFile* stream, uint32_t offset, uint32_t length, FarPtr buffer) {
    kfseek(stream, (int32_t)offset, KSEEK_SET);
    return kfreadFar(buffer, 4, length / 4, stream) * 4;
}

uint32_t FileWriteAt(KFile* stream, uint32_t offset, uint32_t length, FarPtr buffer) {
    kfseek(stream, (int32_t)offset, KSEEK_SET);
    return kfwriteFar(buffer, 4, length / 4, stream) * 4;
}

namespace {

uint16_t CloseStream(KFile** stream) {
    FileClose(*stream);
    *stream = 0;
    return 1;
}

// A stream on the /i file, opened afresh (a stream still open is closed first).
uint16_t OpenOnRomFile(KFile** stream) {
    CloseStream(stream);
    *stream = FileOpenRead(romFileName);
    return *stream != 0 ? 1 : 0;
}

}  // namespace

uint16_t RomFileOpen(void) { return OpenOnRomFile(&romFile); }
uint16_t RomFileClose(void) { return CloseStream(&romFile); }
uint16_t RomInfoFileOpen(void) { return OpenOnRomFile(&romInfoFile); }
uint16_t RomInfoFileClose(void) { return CloseStream(&romInfoFile); }
