// The two-marker search over a far buffer: the markers' first two bytes are
// found by the machine's pair scan (REPNE SCASB on DOS); at each such place
// both markers' rules are applied to the eight bytes from there. The
// one-marker search over a stream finds its first byte in the stream's buffer
// with the library's byte scan.
#include "image/marker_search.h"

#include "platform/libc/kstring.h"
#include "platform/platform_layer.h"

const char blockMarker[RECORD_MARKER_LENGTH] = {'$', 'B', 'K', 'I', 'N', 'F', 'O', '$'};
const char bootMarker[RECORD_MARKER_LENGTH] = {'$', 'B', 'O', 'O', 'T', 'S', 'I', '$'};

void MarkerPairStart(MarkerPairScan* scan, const char* first, const char* second) {
    scan->marker[0] = first;
    scan->marker[1] = second;
    scan->resume[0] = 0;
    scan->resume[1] = 0;
}

uint16_t MarkerPairNext(MarkerPairScan* scan, FarPtr buffer, uint32_t size, uint32_t* position) {
    const uint8_t lead = (uint8_t)scan->marker[0][0];
    const uint8_t second = (uint8_t)scan->marker[0][1];
    for (;;) {
        uint32_t from = scan->resume[0] < scan->resume[1] ? scan->resume[0] : scan->resume[1];
        if (from >= size) return MARKER_NONE;
        // A match begins with both lead bytes. Every first byte before the
        // next pair is followed by a byte other than the second one: the
        // match it starts ends there, with that byte taken.
        uint32_t q = from + FarFindPair(buffer, from, size - from, lead, second);
        if (q >= size) {
            scan->resume[0] = scan->resume[1] = size;
            return MARKER_NONE;
        }
        uint8_t bytes[RECORD_MARKER_LENGTH];
        uint32_t n = size - q < (uint32_t)RECORD_MARKER_LENGTH ? size - q : (uint32_t)RECORD_MARKER_LENGTH;
        FarCopyToNear(bytes, buffer, q, n);
        for (uint16_t m = 0; m < 2; ++m) {
            if (scan->resume[m] > q) continue;  // still inside a partial match
            // Of a run of first bytes, every other one starts a match and the
            // one behind it ends that match: q starts one only when an even
            // number of first bytes stand right before it.
            uint32_t run = 0;
            while (q - run > scan->resume[m] && FarRead8(buffer, q - run - 1) == lead) ++run;
            if (run & 1u) {
                scan->resume[m] = q + 1;
                continue;
            }
            const char* marker = scan->marker[m];
            uint32_t k = 1;
            while (k < n && bytes[k] == (uint8_t)marker[k]) ++k;
            if (k == RECORD_MARKER_LENGTH) {
                scan->resume[m] = q + RECORD_MARKER_LENGTH;
                *position = q;
                return m;
            }
            // Behind the mismatching byte, or at the end of the buffer.
            scan->resume[m] = k < n ? q + k + 1 : size;
        }
    }
}

uint16_t StreamNextMarker(KFile* f, const char* marker) {
    uint16_t matched = 0;
    for (;;) {
        const uint8_t* data;
        uint16_t n = kfpeek(f, &data);
        if (n == 0) return 0;
        uint16_t k = 0;
        if (matched == 0) {
            const uint8_t* lead = (const uint8_t*)kmemchr(data, (uint8_t)marker[0], n);
            if (lead == 0) {
                kfskip(f, n);
                continue;
            }
            k = (uint16_t)(lead - data + 1);
            matched = 1;
        }
        // A mismatch takes its byte and sends the search back to the first byte.
        while (k < n && matched != 0) {
            if (data[k++] != (uint8_t)marker[matched]) {
                matched = 0;
            } else if (++matched == RECORD_MARKER_LENGTH) {
                kfskip(f, k);
                return 1;
            }
        }
        kfskip(f, k);
    }
}
