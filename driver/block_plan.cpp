// The block plan: filled while the flash is read for its version records,
// read by the update passes.
#include "driver/block_plan.h"

#include "base/flash_layout.h"
#include "base/update_state.h"
#include "driver/image_moves.h"
#include "flash/service_commands.h"
#include "image/marker_search.h"
#include "image/rom_info_records.h"
#include "platform/libc/kstring.h"
#include "platform/platform_layer.h"

HeldChunk heldChunks[HELD_CHUNKS_MAX];
uint16_t heldChunkCount = 0;

namespace {

// Blocks beyond this many are always programmed (no flash has so many).
enum : uint16_t { PLANNED_BLOCKS = 4096 };

// Bit i: block i equals the image over its whole size / over its partial length,
// as the read found it.
uint8_t sameWhole[PLANNED_BLOCKS / 8];
uint8_t samePartial[PLANNED_BLOCKS / 8];
// Bit i: block i was written in this run and no verify has found it different
// since, so a new run of its group leaves it unerased and unwritten.
uint8_t written[PLANNED_BLOCKS / 8];
// Bit i: block i is erased, or on its way to the image (every bit its flash
// bytes hold programmed, 0, is 0 in the image too), without being the image:
// what an update that was cut off or failed leaves, or cells that lost their
// charge; never board data.
uint8_t unfinished[PLANNED_BLOCKS / 8];
// The read found an unfinished block with a whole KiB erased where the image
// is not: an update before this run was cut off. The block that update wrote
// last may read right and still hold cells that the cut left half-programmed,
// reading 0 or 1 at random, which only an erase clears; so every block that
// already holds the image is programmed again.
uint16_t cutOffBefore = 0;
// Bit i: block i holds bytes of the modules that the image's main-BIOS check
// sums.
uint8_t checked[PLANNED_BLOCKS / 8];
// The flash's main BIOS failed that check.
uint16_t mainBiosDamaged = 0;
// The KiB held back from the main group's first write when no record is held
// in a main block but the boot group follows: until the end of the update it
// stays erased, so that a cut anywhere before the last write leaves an
// unfinished block that the next run sees.
uint16_t sentinelHeld = 0;

// The blocks in which the flash holds records, by kind (block information,
// boot information), in table order: the last one's copy is the one that
// counts. More copies than this are not tracked; no image has so many.
enum { RECORD_KINDS = 2, RECORD_COPIES_MAX = 8 };
uint16_t recordBlocks[RECORD_KINDS][RECORD_COPIES_MAX];
uint16_t recordCopies[RECORD_KINDS];
uint16_t lastRecordBlock[RECORD_KINDS];

void SetBit(uint8_t* bits, uint16_t index, uint16_t on) {
    if (index >= PLANNED_BLOCKS) return;
    uint8_t mask = (uint8_t)(1u << (index & 7));
    if (on)
        bits[index >> 3] |= mask;
    else
        bits[index >> 3] &= (uint8_t)~mask;
}

uint16_t GetBit(const uint8_t* bits, uint16_t index) {
    if (index >= PLANNED_BLOCKS) return 0;
    return (bits[index >> 3] >> (index & 7)) & 1u;
}

// The image's records that the held KiBs carry, by flash address.
enum { HELD_RECORDS_MAX = 8 };
struct RecordRange {
    uint32_t address;
    uint32_t length;
};
RecordRange heldRecords[HELD_RECORDS_MAX];
uint16_t heldRecordCount = 0;

void AddHeldRecord(uint32_t address, uint32_t length) {
    for (uint16_t i = 0; i < heldRecordCount; ++i)
        if (heldRecords[i].address == address) return;
    if (heldRecordCount == HELD_RECORDS_MAX) return;
    heldRecords[heldRecordCount].address = address;
    heldRecords[heldRecordCount].length = length;
    ++heldRecordCount;
}

void AddHeldChunk(uint32_t address, uint16_t blockIndex) {
    for (uint16_t i = 0; i < heldChunkCount; ++i)
        if (heldChunks[i].address == address) return;
    // More records than this are not held back; none of the images these
    // boards take has more than two.
    if (heldChunkCount == HELD_CHUNKS_MAX) return;
    HeldChunk& h = heldChunks[heldChunkCount++];
    h.address = address;
    h.blockIndex = blockIndex;
    h.pending = 0;
    h.group = GROUP_MAIN;
    h.sentinel = 0;
}

// The KiBs of the block that hold bytes of [start, start + length).
void HoldRange(uint16_t index, uint32_t address, uint32_t size, uint32_t start, uint32_t length) {
    uint32_t end = start + length;
    if (end > size || end < start) end = size;
    AddHeldRecord(address + start, end - start);
    for (uint32_t chunk = start / FLASH_CHUNK_SIZE * FLASH_CHUNK_SIZE; chunk < end; chunk += FLASH_CHUNK_SIZE)
        AddHeldChunk(address + chunk, index);
}

// Every record of the image's block, found as the read of the flash would find
// it once the block is written.
void HoldRecords(uint16_t index, uint32_t address, uint32_t size) {
    MarkerPairScan scan;
    MarkerPairStart(&scan, blockMarker, bootMarker);
    uint32_t s;
    uint16_t which;
    while ((which = MarkerPairNext(&scan, window, size, &s)) != MARKER_NONE)
        HoldRange(index, address, size, s, which == 0 ? BLOCK_RECORD_SIZE : BOOT_RECORD_SIZE_MAX);
}

// How the flash's bytes [from, to) stand to the image's.
enum Way : uint8_t {
    WAY_APART,   // a bit is programmed (0) that the image has erased (1)
    WAY_ON,      // every programmed bit is programmed in the image too
    WAY_CUT_OFF  // so, and a whole KiB is erased where the image is not
};

Way WayToImage(FarPtr flashBytes, FarPtr image, uint32_t from, uint32_t to) {
    uint8_t f[64], m[64];
    Way result = WAY_ON;
    // KiB by KiB from the one that holds the first difference.
    for (uint32_t kib = from / FLASH_CHUNK_SIZE * FLASH_CHUNK_SIZE; kib < to; kib += FLASH_CHUNK_SIZE) {
        uint32_t end = to - kib < FLASH_CHUNK_SIZE ? to : kib + FLASH_CHUNK_SIZE;
        uint16_t flashErased = 1, imageErased = 1;
        for (uint32_t at = kib; at < end;) {
            uint32_t n = end - at < sizeof f ? end - at : (uint32_t)sizeof f;
            FarCopyToNear(f, flashBytes, at, n);
            FarCopyToNear(m, image, at, n);
            for (uint32_t k = 0; k < n; ++k) {
                if ((uint8_t)(f[k] & m[k]) != m[k]) return WAY_APART;
                if (f[k] != 0xFF) flashErased = 0;
                if (m[k] != 0xFF) imageErased = 0;
            }
            at += n;
        }
        if (flashErased && !imageErased && end - kib == FLASH_CHUNK_SIZE) result = WAY_CUT_OFF;
    }
    return result;
}

}  // namespace

void PlanReset(void) {
    kmemset(sameWhole, 0, sizeof sameWhole);
    kmemset(samePartial, 0, sizeof samePartial);
    kmemset(written, 0, sizeof written);
    kmemset(unfinished, 0, sizeof unfinished);
    kmemset(checked, 0, sizeof checked);
    mainBiosDamaged = 0;
    cutOffBefore = 0;
    sentinelHeld = 0;
    heldChunkCount = 0;
    heldRecordCount = 0;
    for (uint16_t k = 0; k < RECORD_KINDS; ++k) recordCopies[k] = 0;
}

void PlanNoteFlashRecords(uint16_t index, uint16_t kinds) {
    for (uint16_t k = 0; k < RECORD_KINDS; ++k) {
        if (!(kinds & (1u << k))) continue;
        lastRecordBlock[k] = index;
        if (recordCopies[k] < RECORD_COPIES_MAX) recordBlocks[k][recordCopies[k]++] = index;
    }
}

void PlanRecordCopies(void) {
    for (uint16_t k = 0; k < RECORD_KINDS; ++k) {
        if (recordCopies[k] == 0 || GetBit(sameWhole, lastRecordBlock[k])) continue;
        for (uint16_t c = 0; c < recordCopies[k]; ++c) {
            uint16_t index = recordBlocks[k][c];
            if (index == lastRecordBlock[k] || !GetBit(sameWhole, index)) continue;
            PlanBlockChanged(index);
            ImageBlockToWindowOrExit(index);
            HoldRecords(index, BlockEntryAddress(index), BlockEntrySize(index));
        }
    }
}

void PlanNoteBlock(uint16_t index, uint32_t address, uint32_t size, FarPtr flashBytes,
                   uint32_t partialLength) {
    SetBit(sameWhole, index, 0);
    SetBit(samePartial, index, 0);
    if (window == 0 || imageHandle == 0 || size > windowSize) return;
    ImageBlockToWindowOrExit(index);
    uint32_t same = FarCompare(flashBytes, 0, window, 0, size);
    SetBit(sameWhole, index, same == size);
    SetBit(samePartial, index, partialLength != 0 && same >= partialLength);
    if (same != size) HoldRecords(index, address, size);
    // What the passes process of the block: a partial block's kept end may hold
    // board data that is erased.
    uint32_t processed = partialLength != 0 ? partialLength : size;
    if (same >= processed) return;
    Way way = WayToImage(flashBytes, window, same, processed);
    if (way == WAY_APART) return;
    SetBit(unfinished, index, 1);
    // Bits that read erased here and there are what a cell losing its charge
    // shows too; a whole KiB erased is what only an update cut off leaves.
    if (way == WAY_CUT_OFF) cutOffBefore = 1;
}

namespace {

uint16_t SameAtRead(uint16_t index, uint32_t length) {
    if (length >= BlockEntrySize(index)) return GetBit(sameWhole, index);
    return GetBit(samePartial, index);
}

// 1 when the first `length` bytes of block `index` differ from the image and
// hold a KiB of the image's version records. The flash's records cannot speak
// for such a block: an update cut off while it wrote the records, or one whose
// records' KiB never verified, leaves the flash claiming the image's versions
// over it.
uint16_t RecordsDue(uint16_t index, uint32_t length) {
    if (SameAtRead(index, length)) return 0;
    uint32_t address = BlockEntryAddress(index);
    for (uint16_t i = 0; i < heldChunkCount; ++i)
        if (heldChunks[i].blockIndex == index && heldChunks[i].address - address < length) return 1;
    return 0;
}

}  // namespace

uint16_t PlanBlockUnchanged(uint16_t index, uint32_t length) {
    return (!cutOffBefore && SameAtRead(index, length)) || GetBit(written, index);
}

uint16_t PlanProgramsWhateverVersions(uint16_t index, uint32_t length) {
    if (length == 0) return 0;
    if (GetBit(unfinished, index)) return 1;
    if (cutOffBefore && SameAtRead(index, length)) return 1;
    if (mainBiosDamaged && GetBit(checked, index) && !SameAtRead(index, length)) return 1;
    return RecordsDue(index, length);
}

void PlanNoteCheckedBytes(uint32_t offset, uint32_t length) {
    uint32_t start = flashBase + offset;
    uint16_t count = BlockCount();
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t address = BlockEntryAddress(i);
        uint32_t size = BlockEntrySize(i);
        if (start - address < size || (start < address && address - start < length)) SetBit(checked, i, 1);
    }
}

void PlanMainBiosDamaged(void) { mainBiosDamaged = 1; }

void PlanHoldSentinel(uint32_t address, uint16_t index) {
    if (sentinelHeld) return;
    sentinelHeld = 1;
    uint16_t before = heldChunkCount;
    AddHeldChunk(address, index);
    if (heldChunkCount != before) heldChunks[before].sentinel = 1;
}

void PlanBlockWritten(uint16_t index) { SetBit(written, index, 1); }

void PlanBlockChanged(uint16_t index) {
    SetBit(sameWhole, index, 0);
    SetBit(samePartial, index, 0);
    SetBit(written, index, 0);
}

uint16_t PlanChunkPending(uint32_t address) {
    for (uint16_t i = 0; i < heldChunkCount; ++i)
        if (heldChunks[i].address == address) return heldChunks[i].pending;
    return 0;
}

void PlanHoldChunks(uint32_t address, uint32_t length, PassGroup group) {
    for (uint16_t i = 0; i < heldChunkCount; ++i) {
        HeldChunk& h = heldChunks[i];
        if (h.address < address || h.address - address >= length) continue;
        h.pending = 1;
        h.group = group;
    }
}

void PlanLeaveRecordsOut(uint32_t address, FarPtr bytes) {
    static const uint8_t erased[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    for (uint16_t i = 0; i < heldRecordCount; ++i) {
        uint32_t start = heldRecords[i].address;
        uint32_t end = start + heldRecords[i].length;
        if (start < address) start = address;
        if (end > address + FLASH_CHUNK_SIZE) end = address + FLASH_CHUNK_SIZE;
        for (; start < end; start += sizeof erased) {
            uint32_t n = end - start < sizeof erased ? end - start : (uint32_t)sizeof erased;
            FarCopyFromNear(bytes, start - address, erased, n);
        }
    }
}
