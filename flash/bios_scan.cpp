// Marker scans of the BIOS segment: a byte scan for the markers' first byte,
// then one four-byte read at each position it finds.
#include "flash/bios_scan.h"

#include "platform/little_endian.h"
#include "platform/platform_layer.h"

namespace {

uint32_t MarkerWord(const char* marker) { return LoadLe32((const uint8_t*)marker); }

}  // namespace

void BiosScanFindAll(FarPtr segment, uint32_t last, const char* const* markers, uint16_t count,
                     uint32_t* positions) {
    uint16_t left = count;
    for (uint16_t i = 0; i < count; ++i) positions[i] = SCAN_NOT_FOUND;
    // Read before count is looked at, so the list needs at least one marker.
    const uint8_t lead = (uint8_t)markers[0][0];
    for (uint32_t p = 0; p <= last && left != 0; ++p) {
        // The scan gives a distance: with p = 4, last = 10 and the byte at 9, it searches 7 bytes
        // and adds 5; a miss takes p beyond last.
        p += FarFindByte(segment, p, last - p + 1, lead);
        if (p > last) break;
        uint32_t word = FarRead32(segment, p);
        for (uint16_t i = 0; i < count; ++i) {
            // A marker already found is passed over, so left drops once for each.
            if (positions[i] == SCAN_NOT_FOUND && word == MarkerWord(markers[i])) {
                positions[i] = p;
                --left;
            }
        }
    }
}

uint32_t BiosScanFind(FarPtr segment, uint32_t from, uint32_t last, const char* marker) {
    const uint32_t word = MarkerWord(marker);
    for (uint32_t p = from; p <= last; ++p) {
        p += FarFindByte(segment, p, last - p + 1, (uint8_t)marker[0]);
        if (p > last) break;
        // The read touches p + 3, so the segment must be readable up to last + 3.
        if (FarRead32(segment, p) == word) return p;
    }
    return SCAN_NOT_FOUND;
}
