// The memory arena as DOS keeps it: a chain of 16-byte memory control blocks
// ('M', the last 'Z'; owner PSP, 0 when free; size in paragraphs) from the
// end of the DOS to the end of conventional memory. First fit; neighbouring
// free blocks are joined when a block is freed and when the chain is searched.
#include "tools/realpc/dos/hw.h"
#include "tools/realpc/dos/kernel.h"

uint16_t arenaFirst;

namespace {

uint16_t arenaEnd;

uint32_t At(uint16_t mcb) { return (uint32_t)mcb << 4; }
uint8_t Kind(uint16_t mcb) { return Peek8(At(mcb)); }
uint16_t Owner(uint16_t mcb) { return Peek16(At(mcb) + 1); }
uint16_t Size(uint16_t mcb) { return Peek16(At(mcb) + 3); }
uint16_t Next(uint16_t mcb) { return (uint16_t)(mcb + Size(mcb) + 1); }

void Make(uint16_t mcb, uint8_t kind, uint16_t owner, uint16_t size) {
    Poke8(At(mcb), kind);
    Poke16(At(mcb) + 1, owner);
    Poke16(At(mcb) + 3, size);
    for (uint16_t i = 5; i < 16; ++i) Poke8(At(mcb) + i, 0);
}

// A block whose chain goes on: its signature is right and its successor lies
// inside the arena.
bool Sound(uint16_t mcb) {
    uint8_t k = Kind(mcb);
    if (k == 'Z') return (uint32_t)mcb + Size(mcb) + 1 == arenaEnd;
    return k == 'M' && (uint32_t)mcb + Size(mcb) + 1 < arenaEnd;
}

// Joins the free blocks that follow a free `mcb` into it.
void Join(uint16_t mcb) {
    while (Kind(mcb) == 'M' && Owner(mcb) == OWNER_FREE) {
        uint16_t next = Next(mcb);
        if (!Sound(next) || Owner(next) != OWNER_FREE) return;
        Make(mcb, Kind(next), OWNER_FREE, (uint16_t)(Size(mcb) + Size(next) + 1));
    }
}

// The control block of the block at `segment`, found by walking the chain;
// 0 when none starts there (or the chain is broken: *damaged set).
uint16_t Lookup(uint16_t segment, bool* damaged) {
    *damaged = false;
    for (uint16_t m = arenaFirst;; m = Next(m)) {
        if (!Sound(m)) {
            *damaged = true;
            return 0;
        }
        if ((uint16_t)(m + 1) == segment) return m;
        if (Kind(m) == 'Z') return 0;
    }
}

// Cuts `mcb` to `size` paragraphs; the rest becomes a free block.
void Split(uint16_t mcb, uint16_t size) {
    uint16_t old = Size(mcb);
    if (old <= size) return;
    uint8_t kind = Kind(mcb);
    Poke16(At(mcb) + 3, size);
    uint16_t rest = (uint16_t)(mcb + size + 1);
    Poke8(At(mcb), 'M');
    Make(rest, kind, OWNER_FREE, (uint16_t)(old - size - 1));
    Join(rest);
}

}  // namespace

void ArenaInit(uint16_t firstMcb, uint16_t endSegment) {
    arenaFirst = firstMcb;
    arenaEnd = endSegment;
    Make(firstMcb, 'Z', OWNER_FREE, (uint16_t)(endSegment - firstMcb - 1));
}

uint8_t ArenaAlloc(uint16_t paragraphs, uint16_t owner, uint16_t* segment, uint16_t* largest) {
    uint16_t best = 0;
    for (uint16_t m = arenaFirst;; m = Next(m)) {
        if (!Sound(m)) return DOS_ARENA_DAMAGED;
        if (Owner(m) == OWNER_FREE) {
            Join(m);
            if (Size(m) >= paragraphs) {
                Split(m, paragraphs);
                Poke16(At(m) + 1, owner);
                *segment = (uint16_t)(m + 1);
                return DOS_OK;
            }
            if (Size(m) > best) best = Size(m);
        }
        if (Kind(m) == 'Z') break;
    }
    *largest = best;
    return DOS_NOT_ENOUGH_MEMORY;
}

uint8_t ArenaFree(uint16_t segment) {
    bool damaged;
    uint16_t m = Lookup(segment, &damaged);
    if (damaged) return DOS_ARENA_DAMAGED;
    if (m == 0 || Owner(m) == OWNER_FREE) return DOS_INVALID_BLOCK;
    Poke16(At(m) + 1, OWNER_FREE);
    Join(m);
    return DOS_OK;
}

uint8_t ArenaResize(uint16_t segment, uint16_t paragraphs, uint16_t* largest) {
    bool damaged;
    uint16_t m = Lookup(segment, &damaged);
    if (damaged) return DOS_ARENA_DAMAGED;
    if (m == 0 || Owner(m) == OWNER_FREE) return DOS_INVALID_BLOCK;
    if (paragraphs <= Size(m)) {
        Split(m, paragraphs);
        return DOS_OK;
    }
    // Growing: what the free blocks behind it add.
    uint32_t room = Size(m);
    uint16_t next = Next(m);
    while (Kind(m) == 'M' && room < paragraphs) {
        if (!Sound(next) || Owner(next) != OWNER_FREE) break;
        Join(next);
        room += (uint32_t)Size(next) + 1;
        if (Kind(next) == 'Z') break;
        next = Next(next);
    }
    if (room < paragraphs) {
        *largest = (uint16_t)room;
        return DOS_NOT_ENOUGH_MEMORY;
    }
    uint16_t n = Next(m);
    Make(m, Kind(n), Owner(m), (uint16_t)(Size(m) + Size(n) + 1));
    Split(m, paragraphs);
    return DOS_OK;
}

uint16_t ArenaLargest(void) {
    uint16_t segment, largest = 0;
    if (ArenaAlloc(0xFFFF, OWNER_FREE, &segment, &largest) == DOS_OK) return 0xFFFF;
    return largest;
}

void ArenaSetOwner(uint16_t segment, uint16_t owner, const char* name) {
    uint16_t m = (uint16_t)(segment - 1);
    Poke16(At(m) + 1, owner);
    for (uint16_t i = 0; i < 8; ++i) Poke8(At(m) + 8 + i, 0);
    for (uint16_t i = 0; i < 8 && name[i] && name[i] != '.'; ++i) Poke8(At(m) + 8 + i, (uint8_t)name[i]);
}

uint16_t ArenaReleaseAndCheck(uint16_t owner, uint16_t keepA, uint16_t keepB) {
    uint16_t lines = 0;
    for (uint16_t m = arenaFirst;; m = Next(m)) {
        if (!Sound(m)) {
            Line().Text("left behind: the memory arena is damaged at ").Hex(m, 4).Text("h").Send();
            return lines + 1;
        }
        if (Owner(m) == owner) {
            if (m + 1 != keepA && m + 1 != keepB) {
                Line().Text("left behind: memory block ").Hex(m + 1, 4).Text("h (").Dec(Size(m))
                    .Text(" paragraphs) still allocated at the end").Send();
                ++lines;
            }
            Poke16(At(m) + 1, OWNER_FREE);
        }
        if (Kind(m) == 'Z') break;
    }
    for (uint16_t m = arenaFirst;; m = Next(m)) {
        if (Owner(m) == OWNER_FREE) Join(m);
        if (Kind(m) == 'Z') break;
    }
    if (Kind(arenaFirst) != 'Z' || Owner(arenaFirst) != OWNER_FREE) {
        Line().Text("left behind: the memory arena holds blocks of others after the end (first ")
            .Hex(arenaFirst + 1, 4).Text("h owned by ").Hex(Owner(arenaFirst), 4).Text("h)").Send();
        ++lines;
    }
    return lines;
}
