// The marker search over a conventional block, through a near piece at a time.
#include "image/marker_search.h"

#include "platform/platform_layer.h"

const char blockMarker[MARKER_SIZE] = {'$', 'B', 'K', 'I', 'N', 'F', 'O', '$'};
const char bootMarker[MARKER_SIZE] = {'$', 'B', 'O', 'O', 'T', 'S', 'I', '$'};

namespace {
enum : uint32_t { PIECE_SIZE = 1024 };
uint8_t piece[PIECE_SIZE];
}  // namespace

uint32_t FindMarkerInBlock(FarPtr block, uint32_t size, uint32_t from, const char* marker) {
    uint32_t matched = 0;
    uint32_t pos = from;
    while (pos < size) {
        uint32_t n = size - pos < PIECE_SIZE ? size - pos : PIECE_SIZE;
        FarCopyToNear(piece, block, pos, n);
        for (uint32_t k = 0; k < n; ++k) {
            if (piece[k] == (uint8_t)marker[matched]) {
                if (++matched == MARKER_SIZE) return pos + k + 1 - MARKER_SIZE;
            } else {
                matched = 0;
            }
        }
        pos += n;
    }
    return MARKER_NOT_FOUND;
}
