// The scans made on each chunk of the ROM file as it is read into the image:
// the /s patch of the main-BIOS header and the /k search for the NC-block
// region. Both look only inside the chunk.
#ifndef KOVDOS_IMAGE_CHUNK_SCANS_H
#define KOVDOS_IMAGE_CHUNK_SCANS_H

#include <stdint.h>

// Sets the header byte before the chunk's first "ZULBIOSC" to optS and takes
// the change off a later dword, so that the image's dword sum stays. 1 when
// it patched.
uint16_t PatchMainHeader(uint8_t* chunk, uint32_t length);
// A "ZULNCBLK" header in the chunk at file offset `fileOffset` sets ncbStart
// and ncbSize; a later chunk's header replaces an earlier one.
void FindNcBlock(const uint8_t* chunk, uint32_t fileOffset, uint32_t length);

#endif
