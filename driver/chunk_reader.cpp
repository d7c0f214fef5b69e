// Chunked reads of a stream.
#include "driver/chunk_reader.h"

#include "platform/libc/kstring.h"

// Equal pos and length mean an empty buffer, so the first request for bytes triggers the first
// read. The buffer stays the caller's.
void ChunkReaderStart(ChunkReader* r, KFile* file, uint8_t* buffer, uint16_t size) {
    r->file = file;
    r->buffer = buffer;
    r->size = size;
    r->pos = 0;
    r->length = 0;
}

uint16_t ChunkReaderAvailable(ChunkReader* r, const uint8_t** data) {
    // Refilling only once all bytes are taken keeps untaken ones from being overwritten. At the
    // end of the stream both stay 0, and each further call tries the read again.
    if (r->pos == r->length) {
        r->pos = 0;
        r->length = (uint16_t)kfread(r->buffer, 1, r->size, r->file);
    }
    *data = r->buffer + r->pos;
    return (uint16_t)(r->length - r->pos);
}

// n must not exceed the count last returned: with pos beyond length the two no longer match and no
// refill happens.
void ChunkReaderSkip(ChunkReader* r, uint16_t n) { r->pos = (uint16_t)(r->pos + n); }

int ChunkReaderByte(ChunkReader* r) {
    const uint8_t* data;
    if (ChunkReaderAvailable(r, &data) == 0) return KEOF;
    ++r->pos;
    return data[0];
}

uint32_t ChunkReaderRead(ChunkReader* r, uint8_t* dst, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        const uint8_t* data;
        uint16_t here = ChunkReaderAvailable(r, &data);
        if (here == 0) break;
        if (here > n - done) here = (uint16_t)(n - done);
        kmemcpy(dst + done, data, here);
        ChunkReaderSkip(r, here);
        done += here;
    }
    return done;
}
