// The near heap: one fixed arena in the program's data, split into blocks that
// lie end to end. Each block starts with a header giving its whole length and
// whether it is in use; allocation takes the first free block that fits and
// splits off the rest, freeing joins the block with free neighbours.
#include "platform/libc/kstdlib.h"

namespace {

enum { ARENA_SIZE = 8192, UNIT = 8 };

struct Header {
    uint32_t size;  // bytes of the whole block, header included
    uint32_t used;
};

alignas(8) uint8_t arena[ARENA_SIZE];
bool ready;

Header* At(uint32_t offset) { return (Header*)(arena + offset); }

void Init() {
    At(0)->size = ARENA_SIZE;
    At(0)->used = 0;
    ready = true;
}

}  // namespace

void kmallocReset(void) { Init(); }

void* kmalloc(uint32_t size) {
    if (!ready) Init();
    if (size == 0) size = 1;
    if (size > ARENA_SIZE - sizeof(Header)) return 0;
    uint32_t need = (size + sizeof(Header) + UNIT - 1) & ~(uint32_t)(UNIT - 1);
    for (uint32_t off = 0; off < ARENA_SIZE; off += At(off)->size) {
        Header* h = At(off);
        if (h->used || h->size < need) continue;
        if (h->size - need >= sizeof(Header) + UNIT) {
            Header* rest = At(off + need);
            rest->size = h->size - need;
            rest->used = 0;
            h->size = need;
        }
        h->used = 1;
        return h + 1;
    }
    return 0;
}

void kfree(void* p) {
    if (p == 0 || !ready) return;
    uint8_t* b = (uint8_t*)p;
    if (b < arena + sizeof(Header) || b >= arena + ARENA_SIZE) return;
    uint32_t target = (uint32_t)(b - arena) - sizeof(Header);
    // Walk from the start so that only real block starts are accepted and the
    // free block before the target is known.
    uint32_t prev = ARENA_SIZE;
    for (uint32_t off = 0; off < ARENA_SIZE; off += At(off)->size) {
        Header* h = At(off);
        if (off == target) {
            if (!h->used) return;  // freed twice
            h->used = 0;
            uint32_t next = off + h->size;
            if (next < ARENA_SIZE && !At(next)->used) h->size += At(next)->size;
            if (prev != ARENA_SIZE && !At(prev)->used) At(prev)->size += h->size;
            return;
        }
        if (off > target) return;
        prev = off;
    }
}
