// Extended memory discovery: an XMS driver when one is installed, otherwise the
// BIOS memory map (E820h, E801h, 88h) and a free list the program manages itself.
#include "platform/ext_mem_discovery.h"

#include "platform/a20_gate.h"
#include "platform/far_pointer.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"
#include "platform/machine.h"

ExtNode* freeList = 0;
ExtNode* reservedList = 0;
ExtNode* usedList = 0;
ExtNode* xmsList = 0;
uint16_t extMemReady = 0;
uint16_t emsFound = 0;
uint16_t xmsPresent = 0;
uint32_t xmsEntry = 0;
uint16_t xmsEntryValid = 0;
XmsFreeInfoRecord XmsFreeInfo = {0, 0, 0};
uint16_t probeEnteredFlat = 0;

enum : uint32_t {
    E820_SIGNATURE = 0x534D4150u,  // "SMAP"
    E820_RECORD_SIZE = 20,
    E820_TYPE_RAM = 1,
    E820_MAX_REGIONS = 80,
    // A BIOS that never ends its list must not keep the walk going for ever.
    E820_MAX_RECORDS = 1024,
    ONE_MIB = 0x00100000u,
    // The flat path reaches 32-bit linear addresses only, and the managed range
    // ends at a 32-bit byte address: memory counts up to 4 GiB - 1 KiB.
    REACHABLE_TOP_KB = 0x003FFFFFu,
    PROBE_LAST_STEP = 0xFFFF0000u,
    PROBE_STEP = 0x10000u,
    FOUR_GIB_KB = 0x00400000u
};

// ---- EMS and XMS ---------------------------------------------------------------

static uint16_t EmsCheck(void) {
    FarPtr vector = MachineRead32(0x67u * 4u);
    char name[8];
    MachineCopyToNear(name, ((uint32_t)FarSegment(vector) << 4) + 0x000Au, sizeof name);
    if (kmemcmp(name, "EMMXXXX0", sizeof name) != 0) return 0;
    MachineRegs r = {};
    r.eax = 0x4000;
    MachineInt(0x67, &r);
    return ((r.eax >> 8) & 0xFFu) == 0;
}

static uint16_t XmsCheck(void) {
    MachineRegs r = {};
    r.eax = 0x4300;
    MachineInt(0x2F, &r);
    return (r.eax & 0xFFu) == 0x80u;
}

static uint16_t XmsGetEntry(uint32_t* entry) {
    if (!xmsPresent) return 0;
    MachineRegs r = {};
    r.eax = 0x4310;
    MachineInt(0x2F, &r);
    *entry = MakeFar(r.es, (uint16_t)r.ebx);
    return *entry != 0;
}

static void XmsQueryFree(void) {
    if (!xmsPresent || !xmsEntryValid) return;
    MachineRegs r = {};
    r.eax = 0x0800;
    r.ebx = 0;  // not every driver clears BL on success
    MachineFarCall(xmsEntry, &r, 0, 0, MACHINE_BUF_NONE);
    XmsFreeInfo.largestKb = (uint16_t)r.eax;
    XmsFreeInfo.totalKb = (uint16_t)r.edx;
    XmsFreeInfo.valid = (r.ebx & 0xFFu) == 0 ? 1 : 0;
}

// ---- the BIOS memory map -------------------------------------------------------

struct E820Record {
    uint64_t base;
    uint64_t length;
    uint32_t type;
};

static uint16_t E820Call(uint32_t continuation, E820Record* record, uint32_t* next) {
    uint8_t raw[E820_RECORD_SIZE];
    kmemset(raw, 0, sizeof raw);
    MachineRegs r = {};
    r.eax = 0x0000E820u;
    r.edx = E820_SIGNATURE;
    r.ebx = continuation;
    r.ecx = E820_RECORD_SIZE;
    MachineIntBuffer(0x15, &r, raw, sizeof raw, MACHINE_BUF_ES_DI);
    if (r.flags & MACHINE_CARRY) return 0;
    if (r.eax != E820_SIGNATURE) return 0;
    if (r.ecx < E820_RECORD_SIZE) return 0;
    record->base = LoadLe32(raw) | (uint64_t)LoadLe32(raw + 4) << 32;
    record->length = LoadLe32(raw + 8) | (uint64_t)LoadLe32(raw + 12) << 32;
    record->type = LoadLe32(raw + 16);
    *next = r.ebx;
    return 1;
}

// A walk of the E820h list: one call per record, each with the continuation
// the call before returned, until the BIOS returns 0 as the continuation
// after a record (the list ended), a call fails, or the record limit is
// reached.
struct E820Walk {
    uint32_t continuation;
    uint32_t records;
    uint16_t ended;  // the BIOS ended its list
};

static void E820WalkStart(E820Walk* walk) {
    walk->continuation = 0;
    walk->records = 0;
    walk->ended = 0;
}

// The next record; 0 when the walk is over (walk->ended then tells whether
// the BIOS ended the list itself).
static uint16_t E820WalkNext(E820Walk* walk, E820Record* record) {
    if (walk->records > 0 && walk->continuation == 0) {
        walk->ended = 1;
        return 0;
    }
    if (walk->records >= E820_MAX_RECORDS) return 0;
    uint32_t next;
    if (!E820Call(walk->continuation, record, &next)) return 0;
    walk->continuation = next;
    ++walk->records;
    return 1;
}

static uint32_t BytesToKb(uint64_t value) { return (uint32_t)(value >> 10); }

// The part of a record that the flat path can reach, in KiB. 0 when none of
// it lies below the reachable top.
static uint16_t ReachableKb(const E820Record* record, uint32_t* startKb, uint32_t* sizeKb) {
    uint64_t limit = (uint64_t)REACHABLE_TOP_KB << 10;
    if (record->base >= limit) return 0;
    uint64_t length = record->length;
    if (length > limit - record->base) length = limit - record->base;
    *startKb = BytesToKb(record->base);
    *sizeKb = BytesToKb(length);
    return 1;
}

// The bytes of a record that lie at or above 1 MiB and below the reachable
// top, as [*start, *end); 0 when none do.
static uint16_t RecordSpan(const E820Record* record, uint64_t* start, uint64_t* end) {
    uint64_t limit = (uint64_t)REACHABLE_TOP_KB << 10;
    uint64_t s = record->base;
    uint64_t e = record->length > ~s ? ~(uint64_t)0 : s + record->length;
    if (s < ONE_MIB) s = ONE_MIB;
    if (e > limit) e = limit;
    if (s >= e) return 0;
    *start = s;
    *end = e;
    return 1;
}

// ---- usable memory -------------------------------------------------------------

// The memory that the source of the top calls usable, in KiB, ascending and
// apart: the usable E820h regions when the walk ended well, else what E801h or
// AH=88h report, with what the probe found above it and without what the probe
// did not find. The free list stays inside it, so a gap between E820h regions,
// or the hole at 15 MiB that E801h leaves out, is never handed out.
static uint32_t usableStart[E820_MAX_REGIONS];
static uint32_t usableEnd[E820_MAX_REGIONS];
static uint16_t usableCount = 0;

// Adds [startKb, endKb), merged with the ranges it meets or touches. With the
// table full a range that merges with none is left out: less memory, never
// memory that is not there.
static void UsableAdd(uint32_t startKb, uint32_t endKb) {
    if (endKb <= startKb) return;
    uint16_t first = 0;
    while (first < usableCount && usableEnd[first] < startKb) ++first;
    uint16_t last = first;
    while (last < usableCount && usableStart[last] <= endKb) {
        if (usableStart[last] < startKb) startKb = usableStart[last];
        if (usableEnd[last] > endKb) endKb = usableEnd[last];
        ++last;
    }
    uint16_t merged = (uint16_t)(last - first);
    if (merged == 0) {
        if (usableCount == E820_MAX_REGIONS) return;
        for (uint16_t i = usableCount; i > first; --i) {
            usableStart[i] = usableStart[i - 1];
            usableEnd[i] = usableEnd[i - 1];
        }
        ++usableCount;
    } else {
        for (uint16_t i = last; i < usableCount; ++i) {
            usableStart[i - merged + 1] = usableStart[i];
            usableEnd[i - merged + 1] = usableEnd[i];
        }
        usableCount = (uint16_t)(usableCount - merged + 1);
    }
    usableStart[first] = startKb;
    usableEnd[first] = endKb;
}

// Whole KiB only: a region that begins or ends inside a KiB leaves that KiB out.
static void UsableAddRecord(const E820Record* record) {
    uint64_t s, e;
    if (!RecordSpan(record, &s, &e)) return;
    UsableAdd((uint32_t)((s + 1023u) >> 10), (uint32_t)(e >> 10));
}

// Whether the KiB at `kb` is usable.
static uint16_t UsableHolds(uint32_t kb) {
    for (uint16_t i = 0; i < usableCount; ++i)
        if (usableStart[i] <= kb && kb < usableEnd[i]) return 1;
    return 0;
}

// Leaves out everything at or above `endKb`.
static void UsableCut(uint32_t endKb) {
    uint16_t n = 0;
    while (n < usableCount && usableStart[n] < endKb) {
        if (usableEnd[n] > endKb) usableEnd[n] = endKb;
        ++n;
    }
    usableCount = n;
}

// Adds the part of [startKb, endKb) that is usable to freeList.
static void AddFreeRegion(uint32_t startKb, uint32_t endKb) {
    for (uint16_t i = 0; i < usableCount; ++i) {
        uint32_t s = usableStart[i] > startKb ? usableStart[i] : startKb;
        uint32_t e = usableEnd[i] < endKb ? usableEnd[i] : endKb;
        if (s < e) ListInsertSorted(s, e - s, 0, &freeList);
    }
}

static uint16_t ProbeStep(uint32_t a) {
    static const uint32_t offsets[4] = {0, 4, 8, 12};
    uint32_t kept[4], written[4], back[4];
    written[0] = 0xA55A5AA5u;
    written[1] = 0x5AA5A55Au;
    written[2] = a;
    written[3] = a;
    for (int i = 0; i < 4; ++i) kept[i] = FlatRead(a + offsets[i], 4);
    for (int i = 0; i < 4; ++i) FlatWrite(a + offsets[i], written[i], 4);
    for (int i = 0; i < 4; ++i) back[i] = FlatRead(a + offsets[i], 4);
    for (int i = 0; i < 4; ++i) FlatWrite(a + offsets[i], kept[i], 4);
    for (int i = 0; i < 4; ++i)
        if (back[i] != written[i]) return 0;
    return 1;
}

// The KiB of the first step from `a` on, in 64 KiB steps, that fails; 4 GiB
// when the step at PROBE_LAST_STEP passes too. With `usableOnly` a step on
// memory the source does not call usable is not made and counts as failing.
static uint32_t ProbeWalk(uint32_t a, uint16_t usableOnly) {
    for (;;) {
        if (usableOnly && !UsableHolds(a >> 10)) break;
        if (!ProbeStep(a)) break;
        if (a >= PROBE_LAST_STEP) return FOUR_GIB_KB;
        a += PROBE_STEP;
    }
    return a >> 10;
}

// The step at the source's top tells whether the memory it reported is there.
// When it passes, the source's map holds below the top and the walk on finds
// how far the memory goes above it. When it fails, the source reported memory
// that is not there, and a walk that assumed the rest would hand out memory
// that was never tried: then only a walk from 1 MiB counts, over the memory
// the source calls usable and no further, so that it never writes into a hole
// the source reports. Either way nothing at or above the first failing step
// stays usable.
uint32_t ProbeMemoryTop(uint32_t top) {
    uint32_t endKb = ProbeWalk(top * 1024u, 0);
    if (endKb > top)
        UsableAdd(top, endKb);
    else
        endKb = ProbeWalk(ONE_MIB, 1);
    UsableCut(endKb);
    return endKb > 1024u ? endKb - 1024u : 0;
}

uint32_t FindExtMemTop(void) {
    uint32_t top = 0;
    usableCount = 0;
    // Kept out of the stack, which is small in the DOS program.
    static uint32_t regionStart[E820_MAX_REGIONS];
    static uint32_t regionLength[E820_MAX_REGIONS];
    uint32_t n = 0;
    E820Walk walk;
    E820WalkStart(&walk);
    E820Record rec;
    // The map is taken only from a walk that the BIOS ended, with room for
    // all of its RAM regions above 1 MiB.
    uint16_t full = 0;
    while (!full && E820WalkNext(&walk, &rec)) {
        uint32_t s, l;
        if (rec.type == E820_TYPE_RAM && rec.base >= ONE_MIB && ReachableKb(&rec, &s, &l)) {
            uint32_t e = s + l;
            uint16_t overlap = 0;
            for (uint32_t i = 0; i < n; ++i) {
                uint32_t ei = regionStart[i] + regionLength[i];
                if ((regionStart[i] < s && s < ei) || (regionStart[i] < e && e < ei)) overlap = 1;
            }
            uint16_t gap = n > 0 && regionStart[n - 1] + regionLength[n - 1] != s;
            if (!overlap) top = e;
            if (gap) top = regionStart[n - 1] < s ? e : regionStart[n - 1] + regionLength[n - 1];
            regionStart[n] = s;
            regionLength[n] = l;
            UsableAddRecord(&rec);
            ++n;
            if (n >= E820_MAX_REGIONS) full = 1;
        }
    }
    if (!full && walk.ended) return top;

    uint16_t unreliable = 0;
    top = 0;
    usableCount = 0;
    MachineRegs r = {};
    r.eax = 0xE801;
    r.flags = MACHINE_CARRY;
    MachineInt(0x15, &r);
    if ((r.flags & MACHINE_CARRY) == 0) {
        uint32_t below16 = (uint16_t)r.eax, above16 = 64u * (uint16_t)r.ebx;
        top = below16 + above16;
        UsableAdd(1024u, 1024u + below16);
        UsableAdd(16384u, 16384u + above16);
    }
    if (top == 0) {
        MachineRegs q = {};
        q.eax = 0x8800;
        MachineInt(0x15, &q);
        if ((q.flags & MACHINE_CARRY) == 0) {
            top = (uint16_t)q.eax;
            UsableAdd(1024u, 1024u + top);
        } else {
            top = 1024;
            unreliable = 1;
        }
    }
    if (!unreliable) {
        uint32_t rest = top % 1024u;
        if (rest > 512u)
            top += 1024u - rest;
        else
            top -= rest;
        if (top == 65536u) unreliable = 1;
    }
    if (unreliable && emsFound) {
        if (FlatProbe() == 0) {
            FlatModeEnter();
            probeEnteredFlat = 1;
        }
        // With A20 off every odd megabyte is the even one below, the first
        // one conventional memory and the vector table: the probe's patterns
        // would land there, and its result would mean nothing. The source's
        // own map then stands, as without a manager.
        if (A20IsOn()) top = ProbeMemoryTop(top);
        if (probeEnteredFlat) {
            FlatModeLeave();
            probeEnteredFlat = 0;
        }
    }
    return top;
}

// Free regions run from 1 MiB to topBytes around the reserved regions, and
// only over usable memory. A reserved region that cannot be recorded ends the
// managed range at its start, so that it can never be handed out. A reserved
// region that starts below 1 MiB counts from 1 MiB on, and every reserved
// region covers each KiB it touches.
void BuildFreeList(uint32_t topBytes) {
    uint32_t limitKb = topBytes / 1024u;
    E820Walk walk;
    E820WalkStart(&walk);
    E820Record rec;
    while (E820WalkNext(&walk, &rec)) {
        uint64_t s, e;
        if (rec.type != E820_TYPE_RAM && RecordSpan(&rec, &s, &e) && s < topBytes) {
            uint32_t startKb = (uint32_t)(s >> 10), endKb = (uint32_t)((e + 1023u) >> 10);
            if (!ListInsertSorted(startKb, endKb - startKb, 0, &reservedList) && startKb < limitKb)
                limitKb = startKb;
        }
    }
    uint32_t pos = 1024;
    for (ExtNode* node = reservedList; node != 0 && node->startKb < limitKb; node = node->next) {
        if (node->startKb > pos) AddFreeRegion(pos, node->startKb);
        if (node->endKb > pos) pos = node->endKb;
    }
    if (pos < limitKb) AddFreeRegion(pos, limitKb);
}

void ExtMemInit(void) {
    if (extMemReady) return;
    extMemReady = 1;
    emsFound = EmsCheck();
    if (!XmsCheck()) {
        uint32_t top = FindExtMemTop();
        if (top > REACHABLE_TOP_KB) top = REACHABLE_TOP_KB;
        BuildFreeList(top * 1024u);
        return;
    }
    xmsPresent = 1;
    uint32_t entry = 0;
    if (XmsGetEntry(&entry)) {
        xmsEntry = entry;
        xmsEntryValid = 1;
        // The driver owns the gate: flat mode borrows A20 from it.
        A20UseXmsDriver(entry);
    }
    XmsFreeInfo.largestKb = 0;
    XmsFreeInfo.totalKb = 0;
    XmsFreeInfo.valid = 0;
    XmsQueryFree();
}
