// The search for the 8-byte markers of the version records ("$BKINFO$",
// "$BOOTSI$") in a block of conventional memory.
#ifndef KOVDOS_IMAGE_MARKER_SEARCH_H
#define KOVDOS_IMAGE_MARKER_SEARCH_H

#include <stdint.h>

#include "platform/far_pointer.h"

enum : uint32_t {
    MARKER_SIZE = 8,
    MARKER_NOT_FOUND = 0xFFFFFFFFu,
    // Bytes of a record from its marker on: "$BKINFO$", count, required
    // version and ten 10-byte entries; "$BOOTSI$", five version bytes and a
    // name of up to 20 bytes.
    BLOCK_RECORD_SIZE = MARKER_SIZE + 2 + 100,
    BOOT_RECORD_SIZE_MAX = MARKER_SIZE + 5 + 20
};

extern const char blockMarker[MARKER_SIZE];
extern const char bootMarker[MARKER_SIZE];

// The start of the first match at or after `from`, or MARKER_NOT_FOUND. Bytes
// are compared in order; after a mismatch the search goes on with the byte
// after the mismatching one, which is not tried again as a start.
uint32_t FindMarkerInBlock(FarPtr block, uint32_t size, uint32_t from, const char* marker);

#endif
