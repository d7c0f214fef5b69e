// The main BIOS's module checksums. The image lives in extended memory: 64 KiB
// portions of it are moved into a conventional buffer and summed there in
// small near pieces.
#include "image/main_checksum.h"

#include "base/update_state.h"
#include "platform/ext_mem_blocks.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"
#include "platform/platform_layer.h"

FarPtr checksumBuffer = 0;
void (*mainChecksumSummed)(uint32_t offset, uint32_t length) = 0;

enum : uint32_t {
    LOAD_SIZE = 0x10000u,
    SEARCH_LAST = 0xFFF7u,
    NEAR_PIECE = 1024u,
    MODULE_HEADER_SIZE = 20u,
    LINK_BIAS = 8u,
    FIELD_SIZE = 0,
    FIELD_LINK_OFFSET = 8,
    FIELD_LINK_SEGMENT = 10,
    FIELD_FLAGS = 15,
    FLAG_CONTINUED = 0x20u,
    FLAG_EXCLUDED = 0x40u,
    HEADER_LINK_OFFSET = 18,
    HEADER_LINK_SEGMENT = 20,
    END_OF_CHAIN = 0xFFFFu,
    NO_POSITION = 0xFFFFFFFFu
};

static const char mainSignature[8] = {'Z', 'U', 'L', 'B', 'I', 'O', 'S', 'C'};

// The copy of the image the check reads, and the bytes of it now in the
// buffer: [loadStart, loadStart + loadLength).
static uint16_t sourceHandle;
static FarPtr loadBuffer;
static uint32_t loadStart;
static uint32_t loadLength;
static uint8_t piece[NEAR_PIECE];
// Modules visited by the walk; a well-formed chain has at most one per 20 bytes.
static uint32_t modulesLeft;
// A load the extended-memory driver refused: the walk saw bytes that are not
// the image's, so its verdict does not count.
static uint16_t loadFailed;

uint32_t SumDwords(uint32_t length, const uint8_t* data) {
    uint32_t sum = 0;
    uint32_t words = (length + 3u) / 4u;
    for (uint32_t i = 0; i < words; ++i) sum += LoadLe32(data + 4u * i);
    return sum;
}

// Loads start on an even offset and move an even number of bytes: the XMS move
// call takes nothing else. A last odd byte of an odd-sized image stays out.
static void LoadFrom(uint32_t start) {
    start &= ~1u;
    uint32_t length = romFileSize - start;
    if (length > LOAD_SIZE) length = LOAD_SIZE;
    length &= ~1u;
    if (!ExtMemMove(0, loadBuffer, sourceHandle, start, length)) {
        loadFailed = 1;
        length = 0;
    }
    loadStart = start;
    loadLength = length;
}

// Copies image bytes [start, start + length) into `dst` (length at most one
// load less one byte); bytes past the end of the image read as 0.
static void ImageBytes(uint8_t* dst, uint32_t start, uint32_t length) {
    kmemset(dst, 0, length);
    if (start >= romFileSize) return;
    uint32_t inImage = romFileSize - start;
    if (inImage > length) inImage = length;
    if (loadLength == 0 || start < loadStart || start - loadStart + inImage > loadLength)
        LoadFrom(start);
    if (start - loadStart >= loadLength) return;
    if (start - loadStart + inImage > loadLength) inImage = loadLength - (start - loadStart);
    FarCopyToNear(dst, loadBuffer, start - loadStart, inImage);
}

static uint16_t ImageWord(uint32_t at) {
    uint8_t b[2];
    ImageBytes(b, at, 2);
    return LoadLe16(b);
}

// SumDwords of an image range (inside the image, so the rounding cannot wrap);
// the last word takes the bytes that follow.
static uint32_t SumImage(uint32_t start, uint32_t length) {
    if (mainChecksumSummed) mainChecksumSummed(start, length);
    uint32_t sum = 0;
    uint32_t remaining = (length + 3u) & ~3u;
    while (remaining > 0) {
        uint32_t n = remaining < NEAR_PIECE ? remaining : NEAR_PIECE;
        ImageBytes(piece, start, n);
        sum += SumDwords(n, piece);
        start += n;
        remaining -= n;
    }
    return sum;
}

// Image offset of the module header that link segment:offset names, or
// NO_POSITION when that header is not wholly inside the image.
static uint32_t LinkToHeader(uint16_t segment, uint16_t offset) {
    int64_t h = (int64_t)romFileSize - 0x100000 + (int64_t)segment * 16 + offset - LINK_BIAS;
    if (h < 0 || h + MODULE_HEADER_SIZE > (int64_t)romFileSize) return NO_POSITION;
    return (uint32_t)h;
}

struct Module {
    uint32_t header;
    uint32_t size;
    uint16_t linkOffset;
    uint16_t linkSegment;
    uint8_t flags;
};

static uint16_t ReadModule(uint32_t header, Module* m) {
    if (header == NO_POSITION || modulesLeft == 0) return 0;
    --modulesLeft;
    uint8_t h[MODULE_HEADER_SIZE];
    ImageBytes(h, header, MODULE_HEADER_SIZE);
    m->header = header;
    m->size = LoadLe32(h + FIELD_SIZE);
    m->linkOffset = LoadLe16(h + FIELD_LINK_OFFSET);
    m->linkSegment = LoadLe16(h + FIELD_LINK_SEGMENT);
    m->flags = h[FIELD_FLAGS];
    return 1;
}

static uint16_t ChainEnds(const Module* m) {
    return m->linkOffset == END_OF_CHAIN || m->linkSegment == END_OF_CHAIN;
}

static uint16_t BodyInImage(uint32_t header, uint32_t bodySize) {
    return (uint64_t)header + MODULE_HEADER_SIZE + bodySize <= romFileSize;
}

// Sums a group that starts at `first`; 0 with *ok clear when the group is
// malformed. *last receives the group's last module.
static uint32_t SumModuleGroup(const Module* first, Module* last, uint16_t* ok) {
    *ok = 0;
    if (!BodyInImage(first->header, first->size)) return 0;
    uint32_t total = SumImage(first->header + MODULE_HEADER_SIZE, first->size);
    uint32_t done = first->size;
    Module m = *first;
    while (m.flags & FLAG_CONTINUED) {
        if (ChainEnds(&m)) return 0;
        Module next;
        if (!ReadModule(LinkToHeader(m.linkSegment, m.linkOffset), &next)) return 0;
        uint32_t own = next.size;
        if (!(next.flags & FLAG_CONTINUED)) {
            if (own < done) return 0;
            own -= done;
        } else if (done + own < done) {
            return 0;
        }
        if (!BodyInImage(next.header, own)) return 0;
        total += SumImage(next.header + MODULE_HEADER_SIZE, own);
        done += own;
        m = next;
    }
    total += SumImage(m.header, MODULE_HEADER_SIZE);
    *last = m;
    *ok = 1;
    return total;
}

// The header position that module `header`'s link names: NO_POSITION when the
// chain ends there or the link leaves the image.
static uint32_t NextHeader(uint32_t header) {
    uint8_t link[4];
    ImageBytes(link, header + FIELD_LINK_OFFSET, 4);
    uint16_t offset = LoadLe16(link);
    uint16_t segment = LoadLe16(link + 2);
    if (offset == END_OF_CHAIN || segment == END_OF_CHAIN) return NO_POSITION;
    return LinkToHeader(segment, offset);
}

// 1 when the chain from `first` comes back to a module it has passed, or has
// more modules than the walk may visit. Only links are read, no sums: Brent's
// cycle search keeps one module as a mark and moves it to the front at every
// power of two steps, so a loop is found within about two rounds of it.
// Links go either way (a chain may name a module at a lower address), so a
// loop cannot be told by the direction of one link.
static uint16_t ChainGoesRound(uint32_t first) {
    uint32_t mark = first;
    uint32_t here = first;
    uint32_t stepsSinceMark = 0;
    uint32_t markInterval = 1;
    for (uint32_t steps = 0;; ++steps) {
        if (steps >= modulesLeft) return 1;
        here = NextHeader(here);
        if (here == NO_POSITION) return 0;
        if (here == mark) return 1;
        if (++stepsSinceMark == markInterval) {
            mark = here;
            stepsSinceMark = 0;
            markInterval *= 2;
        }
    }
}

static uint32_t FindMainHeader(void) {
    uint32_t windows = romFileSize / LOAD_SIZE;
    for (uint32_t i = 0; i < windows; ++i) {
        LoadFrom(i * LOAD_SIZE);
        // Pieces overlap by 7 bytes so that no start position is missed.
        for (uint32_t p = 0; p <= SEARCH_LAST; p += NEAR_PIECE - 7u) {
            uint32_t n = LOAD_SIZE - p < NEAR_PIECE ? LOAD_SIZE - p : NEAR_PIECE;
            FarCopyToNear(piece, loadBuffer, p, n);
            for (uint32_t k = 0; k + 8u <= n && p + k <= SEARCH_LAST; ++k)
                if (kmemcmp(piece + k, mainSignature, 8) == 0) return i * LOAD_SIZE + p + k;
        }
    }
    return NO_POSITION;
}

// The chain walk from the main header to the last module.
static uint16_t WalkChain(void) {
    uint32_t signature = FindMainHeader();
    if (signature == NO_POSITION) return 0;
    if ((uint64_t)signature + HEADER_LINK_SEGMENT + 2u > romFileSize) return 0;
    uint16_t offset = ImageWord(signature + HEADER_LINK_OFFSET);
    uint16_t segment = ImageWord(signature + HEADER_LINK_SEGMENT);

    uint32_t first = LinkToHeader(segment, offset);
    if (first == NO_POSITION || ChainGoesRound(first)) return 0;
    Module m;
    if (!ReadModule(first, &m)) return 0;
    for (;;) {
        Module linkFrom = m;
        if (m.flags & FLAG_CONTINUED) {
            uint16_t ok;
            uint32_t sum = SumModuleGroup(&m, &linkFrom, &ok);
            if (!ok || sum != 0) return 0;
        } else if (m.flags & FLAG_EXCLUDED) {
            if (!BodyInImage(m.header, m.size)) return 0;
        } else {
            if (!BodyInImage(m.header, m.size)) return 0;
            if (SumImage(m.header, MODULE_HEADER_SIZE + m.size) != 0) return 0;
        }
        if (ChainEnds(&linkFrom)) return 1;
        if (!ReadModule(LinkToHeader(linkFrom.linkSegment, linkFrom.linkOffset), &m)) return 0;
    }
}

uint16_t VerifyMainChecksum(void) { return VerifyMainChecksumOf(imageHandle); }

uint16_t VerifyMainChecksumOf(uint16_t handle) {
    sourceHandle = handle;
    loadBuffer = checksumBuffer != 0 ? checksumBuffer : window;
    loadStart = 0;
    loadLength = 0;
    loadFailed = 0;
    modulesLeft = romFileSize / MODULE_HEADER_SIZE;
    uint16_t good = WalkChain();
    return good && !loadFailed ? 1 : 0;
}

uint16_t MainChecksumLoadFailed(void) { return loadFailed; }
