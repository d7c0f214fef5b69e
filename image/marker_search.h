// One pass over a far buffer for two 8-byte markers that begin with the same
// two bytes (the "$BKINFO$" and "$BOOTSI$" records, "$B"), with each marker's
// own match rule kept: bytes are compared in order, and after a mismatch that
// marker's search goes on behind the mismatching byte, which is not tried
// again as a start. Only the places where the two common bytes stand are
// looked at closely.
#ifndef KOVDOS_IMAGE_MARKER_SEARCH_H
#define KOVDOS_IMAGE_MARKER_SEARCH_H

#include <stdint.h>

#include "platform/far_pointer.h"
#include "platform/libc/kstdio.h"

enum { RECORD_MARKER_LENGTH = 8 };
enum : uint16_t { MARKER_NONE = 0xFFFFu };
enum : uint32_t {
    // Bytes of a record from its marker on: "$BKINFO$", count, required
    // version and ten 10-byte entries; "$BOOTSI$", five version bytes and a
    // name of up to 20 bytes.
    BLOCK_RECORD_SIZE = RECORD_MARKER_LENGTH + 2 + 100,
    BOOT_RECORD_SIZE_MAX = RECORD_MARKER_LENGTH + 5 + 20
};

// The markers of the block-information and boot-information records.
extern const char blockMarker[RECORD_MARKER_LENGTH];
extern const char bootMarker[RECORD_MARKER_LENGTH];

struct MarkerPairScan {
    const char* marker[2];
    // Each marker's search goes on from here; a caller that reads a record
    // behind a match may move its marker's position past the record.
    uint32_t resume[2];
};

// Both searches start at offset 0.
void MarkerPairStart(MarkerPairScan* scan, const char* first, const char* second);
// The next match of either marker among the `size` bytes of `buffer`: the
// marker's index (0 or 1), its start in *position, and that marker's search
// set to go on behind its 8 bytes. MARKER_NONE when neither occurs again.
uint16_t MarkerPairNext(MarkerPairScan* scan, FarPtr buffer, uint32_t size, uint32_t* position);

// The same rule for one marker over a stream, a buffer full at a time: takes
// the bytes up to the end of the next complete marker; 0 when the stream ends
// first.
uint16_t StreamNextMarker(KFile* f, const char* marker);

#endif
