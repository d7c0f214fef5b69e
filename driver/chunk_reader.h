// A stream read in chunks into a near buffer, for the scans that look at a
// file byte by byte: one DOS read a chunk instead of one stream call a byte.
#ifndef KOVDOS_DRIVER_CHUNK_READER_H
#define KOVDOS_DRIVER_CHUNK_READER_H

#include <stdint.h>

#include "platform/libc/kstdio.h"

struct ChunkReader {
    KFile* file;
    uint8_t* buffer;
    uint16_t size;
    uint16_t pos;     // buffer[pos, length) is read and not yet taken
    uint16_t length;
};

// Reads from the stream's current position on.
void ChunkReaderStart(ChunkReader* r, KFile* file, uint8_t* buffer, uint16_t size);
// The bytes read and not yet taken (the next chunk when there are none);
// 0 at the end of the stream or on a read error.
uint16_t ChunkReaderAvailable(ChunkReader* r, const uint8_t** data);
// Takes n of the available bytes.
void ChunkReaderSkip(ChunkReader* r, uint16_t n);
// The next byte, or KEOF.
int ChunkReaderByte(ChunkReader* r);
// Up to n bytes into dst; fewer at the end of the stream.
uint32_t ChunkReaderRead(ChunkReader* r, uint8_t* dst, uint32_t n);

#endif
