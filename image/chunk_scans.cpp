#include "image/chunk_scans.h"

#include "base/command_line.h"
#include "base/update_state.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"

namespace {

enum : uint32_t {
    // "ZULBIOSC" is looked for at chunk offsets 10, 18, 26, ...: 2 past a
    // multiple of 8 in the file, where both dwords the patch changes are
    // dword-aligned ...
    HEADER_FIRST = 10,
    HEADER_STEP = 8,
    // ... while the 22 bytes from the signature lie inside the chunk.
    HEADER_SPAN = 22,
    // The byte that /s sets: 3 before the signature, the top byte of the
    // dword that begins 6 before it.
    PATCHED_BYTE_BEFORE = 3,
    // The dword 14 after the signature, whose top byte takes the opposite change.
    BALANCING_DWORD = 14,

    // "ZULNCBLK" on the 8-byte grid, with the region's size in the dword at 12.
    NCB_STEP = 8,
    NCB_SIZE_FIELD = 12,
    NCB_HEADER_SIZE = 16
};

}  // namespace

uint16_t PatchMainHeader(uint8_t* data, uint32_t length) {
    for (uint32_t s = HEADER_FIRST; s + HEADER_SPAN <= length; s += HEADER_STEP) {
        if (kmemcmp(data + s, "ZULBIOSC", 8) != 0) continue;
        uint8_t old = data[s - PATCHED_BYTE_BEFORE];
        data[s - PATCHED_BYTE_BEFORE] = optS;
        uint32_t change = (uint32_t)(uint8_t)(optS - old) << 24;
        StoreLe32(data + s + BALANCING_DWORD, LoadLe32(data + s + BALANCING_DWORD) - change);
        return 1;
    }
    return 0;
}

// A header is taken only when its size field lies inside the same chunk.
void FindNcBlock(const uint8_t* data, uint32_t fileOffset, uint32_t length) {
    for (uint32_t p = 0; p + NCB_HEADER_SIZE <= length; p += NCB_STEP) {
        if (kmemcmp(data + p, "ZULNCBLK", 8) != 0) continue;
        ncbStart = fileOffset + p;
        ncbSize = LoadLe32(data + p + NCB_SIZE_FIELD);
        return;
    }
}
