// EXTMEM.EXE: the program's extended memory code (platform/) under a DOS that
// none of us wrote.
//
//   EXTMEM XMS    with an XMS driver installed: every block operation must go
//                 through the driver
//   EXTMEM FLAT   without one: the program's own free list, flat real mode, A20
//                 and the BIOS's INT 15h answers
//
// It walks the sequence of an update run (ExtMemInit, FlatModeEnter,
// ExtMemAlloc, ExtMemMove into the block and back, ExtMemFree, FlatModeLeave,
// ExtMemReleaseAll) and checks what each step did, one line per check ("ok" or
// "FAIL"); the exit code is 0 only when every check passed, 1 when one failed
// and 2 when the run could not go on.
//
// The moves carry a pattern of more than 64 KiB to a block offset that is not a
// multiple of 4, from and to conventional addresses that are not either, into a
// block filled beforehand: the bytes around the moved range must stay as they
// were. The pattern differs at i, i + 4 and i + 64 KiB, so that a move that
// wraps at 64 KiB or is off by a few bytes shows.
//
// What DOSBox cannot show: it does not enforce real-mode segment limits, so
// 32-bit offsets work there even without the switch to flat real mode, and
// FlatProbe reads 1 before FlatModeEnter too. A missing or broken switch (or
// limits left at 4 GiB by FlatModeLeave) would pass here; the INT 0Dh probe is
// tested on Unicorn with the #GP delivered by the test (dos_limit_probe_test.cpp).
// Its XMS driver also frees a block that is still locked, so a free without the
// unlock before it would pass too. What this program proves is everything
// around that: the path taken, the BIOS answers, A20, the placement of the
// block and the bytes, the handles and the state left behind.
#include <stdarg.h>
#include <stdint.h>

#include "platform/a20_gate.h"
#include "platform/ext_mem_blocks.h"
#include "platform/ext_mem_discovery.h"
#include "platform/far_pointer.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"
#include "platform/libc/kstring.h"
#include "platform/machine.h"
#include "platform/platform_layer.h"

namespace {

enum : uint32_t {
    ONE_MIB = 0x00100000u,
    HMA_END = 0x0010FFF0u,  // first linear address that FFFF:xxxx does not reach
    BLOCK_BYTES = 80u * 1024u,
    MOVE_OFFSET = 4099u,  // inside the block: not a multiple of 4 (nor of a KiB)
    // More than 64 KiB; even, as the XMS move requires, but not a multiple of 4.
    MOVE_LENGTH = 70002u,
    SRC_SHIFT = 1,  // the conventional source starts 1 byte into its buffer
    DST_SHIFT = 3,  // the conventional destination 3 bytes into its own
    GUARD = 16,     // bytes after a conventional destination that must stay
    CHUNK = 512
};

enum : uint8_t { BLOCK_FILL = 0xE5, CONV_FILL = 0x11 };
enum : uint16_t { FLAGS_IF = 0x0200, XMS_INVALID_HANDLE = 0xA2 };

uint16_t failures = 0;
uint8_t chunk[CHUNK];

uint8_t PatternByte(uint32_t i) {
    return (uint8_t)(i * 7u + (i >> 8) * 31u + (i >> 16) * 101u + 1u);
}

void Report(bool ok, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Report(bool ok, const char* format, ...) {
    if (!ok) ++failures;
    kprintf("%s", ok ? "ok   " : "FAIL ");
    va_list args;
    va_start(args, format);
    kvprintf(format, args);
    va_end(args);
    kprintf("\n");
}

void Info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Info(const char* format, ...) {
    kprintf("--   ");
    va_list args;
    va_start(args, format);
    kvprintf(format, args);
    va_end(args);
    kprintf("\n");
}

[[noreturn]] void GiveUp(const char* what) {
    kprintf("FAIL %s: no further checks\n", what);
    kexit(2);
}

// --- Memory through real-mode segments (below 1 MiB and the HMA) ----------------

void WritePattern(uint32_t linear, uint32_t length) {
    for (uint32_t done = 0; done < length; done += CHUNK) {
        uint32_t n = length - done < CHUNK ? length - done : CHUNK;
        for (uint32_t i = 0; i < n; ++i) chunk[i] = PatternByte(done + i);
        MachineCopyFromNear(linear + done, chunk, n);
    }
}

// Index of the first byte that differs from the pattern (or from `value` when
// `pattern` is false), `length` when all match.
uint32_t FirstMismatch(uint32_t linear, uint32_t length, bool pattern, uint8_t value) {
    for (uint32_t done = 0; done < length; done += CHUNK) {
        uint32_t n = length - done < CHUNK ? length - done : CHUNK;
        MachineCopyToNear(chunk, linear + done, n);
        for (uint32_t i = 0; i < n; ++i)
            if (chunk[i] != (pattern ? PatternByte(done + i) : value)) return done + i;
    }
    return length;
}

uint32_t FirstPatternMismatch(uint32_t linear, uint32_t length) {
    return FirstMismatch(linear, length, true, 0);
}

uint32_t FirstNotValue(uint32_t linear, uint32_t length, uint8_t value) {
    return FirstMismatch(linear, length, false, value);
}

// The same through flat reads, byte by byte, at any linear address.
uint32_t FirstFlatPatternMismatch(uint32_t linear, uint32_t length) {
    for (uint32_t i = 0; i < length; ++i)
        if (FlatRead(linear + i, 1) != PatternByte(i)) return i;
    return length;
}

// --- Processor and system state that DOSBox lets us see --------------------------

struct SystemState {
    uint8_t gdtr[6];
    uint8_t idtr[6];
    uint16_t a20;
    uint16_t interruptFlag;
    uint32_t int0D;
};

// A20 seen through real-mode addressing only (no flat mode): FFFF:040C is
// linear 1003FCh with A20 on and the INT FFh vector at 3FCh with A20 off. When
// both read alike, a changed value is written above and the vector looked at
// again; interrupts are off meanwhile and both places keep their values.
uint16_t A20OnByRealMode(void) {
    const uint32_t low = 0x3FC, high = low + ONE_MIB;
    uint16_t flags = MachineFlagsSaveCli();
    uint32_t vector = MachineRead32(low), above = MachineRead32(high);
    uint16_t on = 1;
    if (vector == above) {
        MachineWrite32(high, ~above);
        on = MachineRead32(low) == vector;
        MachineWrite32(high, above);
    }
    MachineFlagsRestore(flags);
    return on;
}

SystemState TakeState(void) {
    SystemState s;
    MachineStoreGdtr(s.gdtr);
    MachineStoreIdtr(s.idtr);
    s.a20 = A20OnByRealMode();
    uint16_t flags = MachineFlagsSaveCli();
    MachineFlagsRestore(flags);
    s.interruptFlag = (flags & FLAGS_IF) != 0;
    s.int0D = MachineRead32(0x0D * 4);
    return s;
}

// "limit:base" of a GDTR or IDTR image.
const char* TableText(const uint8_t t[6], char text[16]) {
    ksnprintf(text, 16, "%02X%02X:%02X%02X%02X%02X", t[1], t[0], t[5], t[4], t[3], t[2]);
    return text;
}

void CheckStateRestored(const SystemState& before, const char* when) {
    SystemState now = TakeState();
    char a[16], b[16];
    Report(kmemcmp(now.gdtr, before.gdtr, 6) == 0, "GDTR %s %s, %s before",
           TableText(now.gdtr, a), when, TableText(before.gdtr, b));
    Report(kmemcmp(now.idtr, before.idtr, 6) == 0, "IDTR %s %s, %s before",
           TableText(now.idtr, a), when, TableText(before.idtr, b));
    Report(now.a20 == before.a20, "A20 %s %s, %s before", now.a20 ? "on" : "off", when,
           before.a20 ? "on" : "off");
    Report(now.interruptFlag == before.interruptFlag, "interrupts %s %s, %s before",
           now.interruptFlag ? "enabled" : "disabled", when,
           before.interruptFlag ? "enabled" : "disabled");
    Report(now.int0D == before.int0D, "INT 0Dh vector %04X:%04X %s, %04X:%04X before",
           (unsigned)FarSegment(now.int0D), (unsigned)FarOffset(now.int0D), when,
           (unsigned)FarSegment(before.int0D), (unsigned)FarOffset(before.int0D));
}

// --- XMS driver, called directly -------------------------------------------------

MachineRegs XmsDirect(uint8_t function, uint16_t dx) {
    MachineRegs r = {};
    r.eax = (uint32_t)function << 8;
    r.edx = dx;
    MachineFarCall(xmsEntry, &r, 0, 0, MACHINE_BUF_NONE);
    return r;
}

uint16_t XmsFreeKb(void) { return (uint16_t)XmsDirect(0x08, 0).edx; }

// Function 0Eh (handle information) must refuse a handle that was given back.
void CheckXmsHandleGone(uint16_t handle) {
    MachineRegs r = XmsDirect(0x0E, handle);
    Report((uint16_t)r.eax == 0 && (uint8_t)r.ebx == XMS_INVALID_HANDLE,
           "XMS function 0Eh on handle %u: AX=%04X BL=%02X (the driver no longer knows it)",
           (unsigned)handle, (unsigned)(uint16_t)r.eax, (unsigned)(uint8_t)r.ebx);
}

// --- The flat path's discovery --------------------------------------------------

// What the BIOS reports, in KiB above 1 MiB: E801h when it answers, else 88h.
uint32_t BiosExtendedKb(void) {
    MachineRegs e = {};
    e.eax = 0xE801;
    MachineInt(0x15, &e);
    bool e801 = (e.flags & MACHINE_CARRY) == 0;
    Info("INT 15h E801h: %s, AX=%04X BX=%04X", e801 ? "answers" : "fails (CF=1)",
         (unsigned)(uint16_t)e.eax, (unsigned)(uint16_t)e.ebx);
    MachineRegs q = {};
    q.eax = 0x8800;
    MachineInt(0x15, &q);
    bool ok88 = (q.flags & MACHINE_CARRY) == 0;
    Info("INT 15h 88h: %s, AX=%04X (%lu KiB)", ok88 ? "answers" : "fails (CF=1)",
         (unsigned)(uint16_t)q.eax, (unsigned long)(uint16_t)q.eax);
    if (e801) return (uint16_t)e.eax + 64u * (uint16_t)e.ebx;
    return ok88 ? (uint16_t)q.eax : 0;
}

void CheckFlatDiscovery(uint32_t biosKb) {
    Report(freeList != 0 && freeList->startKb == 1024 && freeList->next == 0,
           "free list: one region from 1024 KiB (first %lu KiB, %lu KiB long)",
           (unsigned long)(freeList ? freeList->startKb : 0),
           (unsigned long)(freeList ? freeList->sizeKb : 0));
    if (freeList == 0) GiveUp("no free extended memory");
    uint32_t endKb = freeList->endKb;
    Report(endKb <= 1024u + biosKb,
           "managed range ends at %lu KiB, within the %lu KiB the BIOS reports", (unsigned long)endKb, (unsigned long)(1024u + biosKb));
    Report(freeList->sizeKb * 1024u >= BLOCK_BYTES, "free region holds the %lu-byte block",
           (unsigned long)BLOCK_BYTES);
}

// The last dword of the managed range must be memory (flat mode on).
void CheckRangeEndIsMemory(void) {
    uint32_t last = freeList->endKb * 1024u - 4u;
    uint32_t kept = FlatRead(last, 4);
    FlatWrite(last, 0x5AA5C33Cu, 4);
    uint32_t back = FlatRead(last, 4);
    FlatWrite(last, kept, 4);
    Report(back == 0x5AA5C33Cu, "last dword of the managed range (%08lXh) holds what is written",
           (unsigned long)last);
}

// With A20 off in flat mode a block in an odd megabyte would land on the one
// below: ExtMemAlloc must refuse. DOSBox gates A20 for real; it answers INT 15h
// AX=2400h/2401h with CF=1, so A20Enable and A20Disable go to the keyboard
// controller here.
void CheckAllocRefusedWithoutA20(void) {
    A20Disable();
    uint16_t off = !A20OnByRealMode();
    Report(off, "A20Disable in flat mode turns A20 off");
    uint32_t address = 1;
    uint16_t handle = 1;
    uint16_t got = ExtMemAlloc(&address, 1024, &handle);
    Report(got == 0 && handle == 0 && address == 0,
           "ExtMemAlloc with A20 off refuses (result %u, handle %u)", (unsigned)got,
           (unsigned)handle);
    if (got) ExtMemFree(handle);
    A20Enable();
    Report(A20OnByRealMode(), "A20Enable turns A20 on again");
}

// --- Both paths -------------------------------------------------------------------

struct Buffers {
    FarPtr src;   // SRC_SHIFT + MOVE_LENGTH bytes
    FarPtr back;  // BLOCK_BYTES + GUARD bytes
};

Buffers TakeBuffers(void) {
    Buffers b;
    b.src = MemAlloc(SRC_SHIFT + MOVE_LENGTH);
    b.back = MemAlloc(BLOCK_BYTES + GUARD);
    if (b.src == 0 || b.back == 0) GiveUp("MemAlloc of the conventional buffers");
    return b;
}

// Fills the whole block, moves the pattern in at MOVE_OFFSET and reads the block
// back twice: whole, and the moved range alone into an unaligned destination.
void CheckMoves(uint16_t handle, uint32_t address, const Buffers& b) {
    uint32_t back = FarToLinear(b.back);
    MachineFill(back, BLOCK_FILL, BLOCK_BYTES);
    Report(ExtMemMove(handle, 0, 0, b.back, BLOCK_BYTES) == 1,
           "ExtMemMove fills the whole block (%lu bytes) from conventional memory",
           (unsigned long)BLOCK_BYTES);

    FarPtr src = FarAdd(b.src, SRC_SHIFT);
    WritePattern(FarToLinear(src), MOVE_LENGTH);
    Report(ExtMemMove(handle, MOVE_OFFSET, 0, src, MOVE_LENGTH) == 1,
           "ExtMemMove to the block: %lu bytes from %04X:%04X to offset %lu",
           (unsigned long)MOVE_LENGTH, (unsigned)FarSegment(src), (unsigned)FarOffset(src),
           (unsigned long)MOVE_OFFSET);

    if (address != 0) {
        uint32_t at = address + MOVE_OFFSET;
        uint32_t bad = FirstFlatPatternMismatch(at, MOVE_LENGTH);
        if (bad == MOVE_LENGTH)
            Report(true, "pattern at linear %08lXh..%08lXh (block address + offset), read flat",
                   (unsigned long)at, (unsigned long)(at + MOVE_LENGTH - 1));
        else
            Report(false,
                   "pattern at linear %08lXh (block address + offset), read flat: differs at %08lXh",
                   (unsigned long)at, (unsigned long)(at + bad));
        if (at < HMA_END) {
            uint32_t n = HMA_END - at < MOVE_LENGTH ? HMA_END - at : MOVE_LENGTH;
            uint32_t badHma = FirstPatternMismatch(at, n);
            Report(badHma == n,
                   "pattern seen through FFFF:%04X in real mode (%lu bytes): above 1 MiB",
                   (unsigned)(at - 0xFFFF0u), (unsigned long)n);
        }
        // On the flat path the program itself must keep A20 on; an XMS driver
        // moves by physical address whatever the gate.
        uint32_t wrapped = at & ~ONE_MIB;
        if (!xmsPresent && wrapped != at) {
            uint32_t same = FirstFlatPatternMismatch(wrapped, 256);
            Report(same < 256, "wrapped address %08lXh (A20 masked) does not hold the pattern",
                   (unsigned long)wrapped);
        }
    }

    MachineFill(back, CONV_FILL, BLOCK_BYTES + GUARD);
    Report(ExtMemMove(0, b.back, handle, 0, BLOCK_BYTES) == 1,
           "ExtMemMove from the block: the whole block back");
    uint32_t before = FirstNotValue(back, MOVE_OFFSET, BLOCK_FILL);
    Report(before == MOVE_OFFSET, "block bytes 0..%lu before the offset kept their fill",
           (unsigned long)(MOVE_OFFSET - 1));
    uint32_t moved = FirstPatternMismatch(back + MOVE_OFFSET, MOVE_LENGTH);
    if (moved == MOVE_LENGTH)
        Report(true, "block bytes %lu..%lu hold the pattern", (unsigned long)MOVE_OFFSET,
               (unsigned long)(MOVE_OFFSET + MOVE_LENGTH - 1));
    else
        Report(false, "block bytes %lu..%lu hold the pattern: differs at block byte %lu",
               (unsigned long)MOVE_OFFSET, (unsigned long)(MOVE_OFFSET + MOVE_LENGTH - 1),
               (unsigned long)(MOVE_OFFSET + moved));
    uint32_t tail = BLOCK_BYTES - MOVE_OFFSET - MOVE_LENGTH;
    uint32_t after = FirstNotValue(back + MOVE_OFFSET + MOVE_LENGTH, tail, BLOCK_FILL);
    Report(after == tail, "block bytes %lu..%lu after the moved range kept their fill",
           (unsigned long)(MOVE_OFFSET + MOVE_LENGTH), (unsigned long)(BLOCK_BYTES - 1));

    MachineFill(back, CONV_FILL, BLOCK_BYTES + GUARD);
    FarPtr dst = FarAdd(b.back, DST_SHIFT);
    Report(ExtMemMove(0, dst, handle, MOVE_OFFSET, MOVE_LENGTH) == 1,
           "ExtMemMove from the block: %lu bytes at offset %lu to %04X:%04X",
           (unsigned long)MOVE_LENGTH, (unsigned long)MOVE_OFFSET, (unsigned)FarSegment(dst),
           (unsigned)FarOffset(dst));
    uint32_t got = FirstPatternMismatch(back + DST_SHIFT, MOVE_LENGTH);
    Report(got == MOVE_LENGTH, "conventional destination holds the pattern (%s %lu)",
           got == MOVE_LENGTH ? "all" : "differs at byte", (unsigned long)got);
    bool edges = FirstNotValue(back, DST_SHIFT, CONV_FILL) == DST_SHIFT &&
                 FirstNotValue(back + DST_SHIFT + MOVE_LENGTH, GUARD, CONV_FILL) == GUARD;
    Report(edges, "conventional bytes just before and after the destination untouched");
}


// After ExtMemFree the handle names nothing: a second free and a move through
// it fail.
void CheckHandleGone(uint16_t handle, const Buffers& b) {
    Report(ExtMemFree(handle) == 0, "second ExtMemFree(%u) fails", (unsigned)handle);
    Report(ExtMemMove(0, b.back, handle, 0, 16) == 0, "ExtMemMove through freed handle %u fails",
           (unsigned)handle);
}

}  // namespace

int main(int argc, char** argv) {
    bool wantXms = argc == 2 && kstrcmp(argv[1], "XMS") == 0;
    bool wantFlat = argc == 2 && kstrcmp(argv[1], "FLAT") == 0;
    if (!wantXms && !wantFlat) {
        kprintf("usage: EXTMEM XMS | EXTMEM FLAT\n");
        return 2;
    }

    SystemState start = TakeState();
    char g[16], t[16];
    Info("at start: A20 %s, GDTR %s, IDTR %s", start.a20 ? "on" : "off", TableText(start.gdtr, g),
         TableText(start.idtr, t));

    ExtMemInit();
    Report((xmsPresent != 0) == wantXms, "path: %s",
           xmsPresent ? "XMS driver (INT 2Fh AX=4300h answers 80h)" : "flat (no XMS driver)");
    if ((xmsPresent != 0) != wantXms) GiveUp("wrong extended memory path");

    uint16_t xmsFreeAtStart = 0;
    if (wantXms) {
        Report(xmsEntryValid != 0, "XMS entry point %04X:%04X", (unsigned)FarSegment(xmsEntry),
               (unsigned)FarOffset(xmsEntry));
        if (!xmsEntryValid) GiveUp("no XMS entry point");
        xmsFreeAtStart = XmsFreeKb();
        Report(XmsFreeInfo.valid && XmsFreeInfo.totalKb == xmsFreeAtStart,
               "XMS free memory: %u KiB (largest block %u KiB)", (unsigned)XmsFreeInfo.totalKb,
               (unsigned)XmsFreeInfo.largestKb);
    } else {
        CheckFlatDiscovery(BiosExtendedKb());
    }
    uint32_t firstFreeKb = freeList ? freeList->startKb : 0;
    uint32_t firstFreeSize = freeList ? freeList->sizeKb : 0;

    Info("FlatProbe before FlatModeEnter: %u (DOSBox: 1 either way)", (unsigned)FlatProbe());
    FlatModeEnter();
    Report(A20OnByRealMode(), "A20 on after FlatModeEnter");
    Report(FlatProbe() == 1, "FlatProbe after FlatModeEnter: 32-bit offsets work");
    if (wantFlat) {
        CheckRangeEndIsMemory();
        CheckAllocRefusedWithoutA20();
    }

    Buffers b = TakeBuffers();
    uint32_t address = 0;
    uint16_t handle = 0;
    uint16_t got = ExtMemAlloc(&address, BLOCK_BYTES, &handle);
    Report(got == 1 && handle != 0, "ExtMemAlloc of %lu bytes: handle %u, linear address %08lXh",
           (unsigned long)BLOCK_BYTES, (unsigned)handle, (unsigned long)address);
    if (got != 1) GiveUp("ExtMemAlloc");
    Report(address >= ONE_MIB, "block lies above 1 MiB");
    if (wantXms) {
        MachineRegs r = XmsDirect(0x0E, handle);
        Report((uint16_t)r.eax == 1 && (uint16_t)r.edx == BLOCK_BYTES / 1024u &&
                   (uint8_t)(r.ebx >> 8) == 1,
               "XMS knows handle %u: %u KiB, lock count %u", (unsigned)handle,
               (unsigned)(uint16_t)r.edx, (unsigned)(uint8_t)(r.ebx >> 8));
    } else {
        Report(address == firstFreeKb * 1024u && freeList != 0 &&
                   freeList->startKb * 1024u == address + BLOCK_BYTES,
               "block cut from the start of the free region, which now begins after it");
    }

    CheckMoves(handle, address, b);

    Report(ExtMemFree(handle) == 1, "ExtMemFree(%u)", (unsigned)handle);
    CheckHandleGone(handle, b);
    if (wantXms) {
        CheckXmsHandleGone(handle);
        uint16_t freeKb = XmsFreeKb();
        Report(freeKb == xmsFreeAtStart, "XMS free memory %u KiB after ExtMemFree, %u KiB at start",
               (unsigned)freeKb, (unsigned)xmsFreeAtStart);
    } else {
        Report(freeList != 0 && freeList->startKb == firstFreeKb &&
                   freeList->sizeKb == firstFreeSize && freeList->next == 0,
               "the block's memory is back: one free region (%lu, %lu KiB)",
               (unsigned long)firstFreeKb, (unsigned long)firstFreeSize);
    }

    // A second block, left for ExtMemReleaseAll to give back.
    uint32_t address2 = 0;
    uint16_t handle2 = 0;
    got = ExtMemAlloc(&address2, BLOCK_BYTES, &handle2);
    Report(got == 1, "ExtMemAlloc again: handle %u, linear address %08lXh", (unsigned)handle2,
           (unsigned long)address2);
    if (wantFlat)
        Report(handle2 != handle && address2 == address,
               "flat path: a new handle for the same memory, never handle %u again",
               (unsigned)handle);

    FlatModeLeave();
    CheckStateRestored(start, "after FlatModeLeave");

    ExtMemReleaseAll();
    if (wantXms) {
        Report(xmsList == 0, "ExtMemReleaseAll empties the XMS block list");
        if (got == 1) CheckXmsHandleGone(handle2);
        uint16_t freeKb = XmsFreeKb();
        Report(freeKb == xmsFreeAtStart, "XMS free memory %u KiB at the end, %u KiB at start",
               (unsigned)freeKb, (unsigned)xmsFreeAtStart);
    } else {
        Report(freeList == 0 && usedList == 0 && reservedList == 0,
               "ExtMemReleaseAll empties the free, used and reserved lists");
    }

    MemFree(b.back);
    MemFree(b.src);
    if (failures != 0) {
        kprintf("%u checks failed\n", (unsigned)failures);
        return 1;
    }
    kprintf("all checks passed\n");
    return 0;
}
