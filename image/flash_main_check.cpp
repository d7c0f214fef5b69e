// The flash's main BIOS checked from a copy in extended memory.
#include "image/flash_main_check.h"

#include "base/flash_layout.h"
#include "base/update_state.h"
#include "image/main_checksum.h"
#include "platform/ext_mem_blocks.h"

namespace {

enum : uint32_t { CHECKED_IMAGE_LIMIT = 0x100000 };

uint16_t copyHandle = 0;

void DropCopy(void) {
    if (copyHandle != 0) ExtMemFree(copyHandle);
    copyHandle = 0;
}

}  // namespace

void FlashMainCheckBegin(void) {
    copyHandle = 0;
    if (romFileSize > CHECKED_IMAGE_LIMIT || romFileSize != flashSize) return;
    uint32_t address;
    if (!ExtMemAlloc(&address, romFileSize, &copyHandle)) copyHandle = 0;
}

void FlashMainCheckBlock(uint32_t address, uint32_t size, FarPtr bytes) {
    if (copyHandle == 0) return;
    // A block outside the part, or a move the driver refuses, leaves the copy
    // incomplete: the flash goes unchecked.
    uint32_t offset = address - flashBase;
    if (offset >= romFileSize || size > romFileSize - offset || !ExtMemMove(copyHandle, offset, 0, bytes, size))
        DropCopy();
}

uint16_t FlashMainBiosDamaged(void) {
    if (copyHandle == 0) return 0;
    uint16_t good = VerifyMainChecksumOf(copyHandle);
    // A load the driver refused says nothing about the flash.
    uint16_t damaged = !good && !MainChecksumLoadFailed();
    DropCopy();
    return damaged;
}
