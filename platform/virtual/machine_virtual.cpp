// The machine seam answered by the virtual PC.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "platform/little_endian.h"
#include "platform/machine.h"
#include "platform/virtual/virtual_machine.h"
#include "vpc/dos.h"
#include "vpc/pc.h"

namespace {

// The PC that the functions below act on. VirtualMachineAttach must set it first, because pc()
// dereferences it without a null test. A memory access tells the watch, passes the address check,
// for a write also the RAM map check, and only then touches memory. A stop held by the PC leaves
// the seam as a VirtualMachineStopped exception through checkStop.
vpc::Pc* g_pc = nullptr;
// Linear base of the near area. It must be paragraph-aligned, because the segment is taken as
// g_nearArea >> 4, which drops the low four bits: 0x12340 gives segment 0x1234.
uint32_t g_nearArea = 0;
// Near objects published to the processor (MachineNearLinear) live in the
// upper half of the near area; buffers for service calls in the lower half.
constexpr uint32_t kBufferArea = 0x0000;
// A buffer of exactly this size ends at offset 0x7FFF, the last byte before kObjectArea.
constexpr uint32_t kBufferAreaSize = 0x8000;
constexpr uint32_t kObjectArea = 0x8000;
// Offset in the near area by host address. Publishing the same address again finds its old offset,
// so a linear address already handed out stays valid.
std::map<const void*, uint32_t> g_objects;
// Next free offset for a new object. Single objects are not released; only VirtualMachineAttach
// puts this back to the start.
uint32_t g_objectNext = kObjectArea;

std::function<void(const VirtualMachineAccess&)> g_watch;
// Room for the bytes of a compare or a copy, kept from call to call.
std::vector<uint8_t> g_scratch[2];
std::function<void(uint8_t, const MachineRegs&)> g_interruptWatch;

vpc::Pc& pc() { return *g_pc; }

// Comes before the checks in the memory functions, so the watcher also hears of an access that is
// then refused.
void watch(uint32_t linear, uint32_t length, bool write, bool flat = false) {
    if (g_watch) g_watch(VirtualMachineAccess{linear, length, write, flat});
}

// Turns a stop held by the PC into the exception that unwinds the program. It does nothing while
// no stop is set, so it can follow any operation that might set one.
void checkStop() {
    if (g_pc->stop().kind != vpc::Stop::None) throw VirtualMachineStopped{g_pc->stop()};
}

// The accessors of memory below 1 MiB reach it as the DOS backend does, with
// a real-mode segment (FFFFh for the HMA) and a 16-bit offset: FFFF:FFFF
// (10FFEFh) is the last byte they can reach; beyond it the offset breaks the
// segment's 64 KiB limit.
constexpr uint32_t kRealModeLast = 0x10FFEF;

// Compares by subtraction so that linear + size cannot wrap past 32 bits. Four bytes at 10FFECh
// pass, since 3 <= 3; at 10FFEDh they fail, since 3 > 2. A size of zero passes at whatever
// address.
void checkRealModeReach(uint32_t linear, uint32_t size, const char* what) {
    if (size == 0 || (linear <= kRealModeLast && size - 1 <= kRealModeLast - linear)) return;
    char msg[160];
    std::snprintf(msg, sizeof msg,
                  "%s of %u byte%s at %08Xh: beyond FFFF:FFFF, the end of what a real-mode segment reaches "
                  "(#GP)",
                  what, size, size == 1 ? "" : "s", linear);
    // Logged before the throw, so the event log still shows the address and size of the refused
    // access.
    g_pc->log().add(vpc::Event{"real_mode_reach", {{"linear", linear}, {"size", size}}, msg});
    g_pc->setStop({vpc::Stop::Fault, 0, msg});
    checkStop();
}

// Every write of the program goes through the RAM map.
void checkWrite(uint32_t linear, uint32_t size, const char* what) {
    // The throw depends on the PC holding a stop once its own checkWrite has returned false; the
    // callers write straight after this returns.
    if (!g_pc->checkWrite(linear, size, what)) checkStop();
}

// Registers that MachineRegs does not carry keep the defaults of vpc::Regs.
vpc::Regs toVpc(const MachineRegs& m) {
    vpc::Regs r;
    r.eax = m.eax; r.ebx = m.ebx; r.ecx = m.ecx; r.edx = m.edx;
    r.esi = m.esi; r.edi = m.edi; r.ebp = m.ebp;
    r.ds = m.ds; r.es = m.es; r.flags = m.flags;
    return r;
}

// Overwrites ds and es as well, which is why serviceCall saves the caller's values first.
void fromVpc(const vpc::Regs& r, MachineRegs* m) {
    m->eax = r.eax; m->ebx = r.ebx; m->ecx = r.ecx; m->edx = r.edx;
    m->esi = r.esi; m->edi = r.edi; m->ebp = r.ebp;
    m->ds = r.ds; m->es = r.es; m->flags = r.flags;
}

// Places a near buffer in the transfer area and points the named register pair at it.
void placeBuffer(vpc::Regs& r, const void* buffer, uint16_t length, MachineBuffer where) {
    // Without a buffer the registers go to the service exactly as the caller set them.
    if (where == MACHINE_BUF_NONE) return;
    // A uint16_t length can reach 65535, twice what the lower half holds; without this check a
    // long buffer would overwrite the objects published above it.
    if (length > kBufferAreaSize) {
        g_pc->setStop({vpc::Stop::Fault, 0, "near buffer larger than the transfer area"});
        checkStop();
    }
    uint32_t linear = g_nearArea + kBufferArea;
    // A null buffer or zero length skips the copy, yet the registers are still pointed at the
    // transfer area below.
    if (buffer != nullptr && length != 0) pc().memory().write(linear, buffer, length);
    uint16_t seg = static_cast<uint16_t>(g_nearArea >> 4);
    uint16_t off = static_cast<uint16_t>(kBufferArea);
    switch (where) {
    // Only the low 16 bits of the index register are replaced: with offset 0, an edi of 0x12345678
    // becomes 0x12340000.
    case MACHINE_BUF_ES_DI: r.es = seg; r.edi = (r.edi & 0xFFFF0000u) | off; break;
    case MACHINE_BUF_DS_SI: r.ds = seg; r.esi = (r.esi & 0xFFFF0000u) | off; break;
    case MACHINE_BUF_DS_DX: r.ds = seg; r.edx = (r.edx & 0xFFFF0000u) | off; break;
    // One near buffer serves as two: the first half is addressed by DS:SI and the second by ES:DI.
    // A length of 512 puts DI at 0x0100.
    case MACHINE_BUF_DS_SI_ES_DI:
        r.ds = seg;
        r.esi = (r.esi & 0xFFFF0000u) | off;
        r.es = seg;
        r.edi = (r.edi & 0xFFFF0000u) | static_cast<uint16_t>(off + length / 2u);
        break;
    default: break;
    }
}

// Copies the whole length back whether the service read or wrote it; bytes the service left alone
// return as placeBuffer wrote them, so the caller's copy keeps them.
void fetchBuffer(void* buffer, uint16_t length, MachineBuffer where) {
    if (where == MACHINE_BUF_NONE || buffer == nullptr || length == 0) return;
    pc().memory().read(g_nearArea + kBufferArea, buffer, length);
}

// Shared path of interrupts and far calls: registers and buffer go in, the call runs, and the
// results come back. The stop check stands before the copying back, so a stopped call leaves the
// caller's buffer and registers as they were.
template <typename Call>
void serviceCall(MachineRegs* regs, void* buffer, uint16_t length, MachineBuffer where, Call call) {
    vpc::Regs r = toVpc(*regs);
    placeBuffer(r, buffer, length, where);
    call(r);
    checkStop();
    fetchBuffer(buffer, length, where);
    // The program's own segment registers are its own business: give back the
    // values it passed in where the backend pointed them at the transfer area.
    uint16_t ds = regs->ds, es = regs->es;
    fromVpc(r, regs);
    const uint16_t area = static_cast<uint16_t>(g_nearArea >> 4);
    const bool placedEs = where == MACHINE_BUF_ES_DI || where == MACHINE_BUF_DS_SI_ES_DI;
    const bool placedDs =
        where == MACHINE_BUF_DS_SI || where == MACHINE_BUF_DS_DX || where == MACHINE_BUF_DS_SI_ES_DI;
    // Only a segment that still equals the transfer area is replaced. If the service returned a
    // different ES, that is a result and reaches the caller.
    if (placedEs && r.es == area) regs->es = es;
    if (placedDs && r.ds == area) regs->ds = ds;
}

}  // namespace

// Published offsets belong to the former near area, so they are dropped here; addresses from
// MachineNearLinear must be asked for again after attaching. The watch is left in place.
void VirtualMachineAttach(vpc::Pc* pcPtr, uint32_t nearArea) {
    g_pc = pcPtr;
    g_nearArea = nearArea;
    g_objects.clear();
    g_objectNext = kObjectArea;
}

vpc::Pc* VirtualMachinePc() { return g_pc; }

// There is a single watcher: a new one replaces the last.
void VirtualMachineWatch(std::function<void(const VirtualMachineAccess&)> w) { g_watch = std::move(w); }

void VirtualMachineWatchInterrupts(std::function<void(uint8_t, const MachineRegs&)> w) {
    g_interruptWatch = std::move(w);
}

void MachineInt(uint8_t vector, MachineRegs* regs) {
    MachineIntBuffer(vector, regs, nullptr, 0, MACHINE_BUF_NONE);
}

void MachineIntBuffer(uint8_t vector, MachineRegs* regs, void* buffer, uint16_t length,
                      MachineBuffer where) {
    if (g_interruptWatch) g_interruptWatch(vector, *regs);
    serviceCall(regs, buffer, length, where, [&](vpc::Regs& r) { pc().interrupt(vector, r); });
}

void MachineFarCall(uint32_t entry, MachineRegs* regs, void* buffer, uint16_t length,
                    MachineBuffer where) {
    serviceCall(regs, buffer, length, where, [&](vpc::Regs& r) { pc().farCall(entry, r); });
}

// There is no program code on the native engine: the two handlers stand at
// addresses of their own at the top of the near area, where nothing runs, and
// the virtual DOS is told what they answer (what platform/dos/dos_call.S's do:
// INT 23h returns with IRET, INT 24h with AL = 03h). The virtual DOS puts the
// vectors back from the PSP when the program ends.
void MachineGuardBreaks(void) {
    const uint16_t seg = static_cast<uint16_t>(g_nearArea >> 4);
    const struct {
        uint8_t vector;
        uint16_t offset;
        uint8_t answer;
    } handlers[] = {{0x23, 0xFFF0, 0x00}, {0x24, 0xFFF8, 0x03}};
    for (const auto& h : handlers) {
        // The handler's answer is registered before its vector is set, so the vector does not
        // point at an address the virtual DOS knows nothing of. With segment 0x2000 the INT 24h
        // handler is 0x2000FFF8.
        pc().dos().setNativeHandler(h.vector, uint32_t(seg) << 16 | h.offset, h.answer);
        MachineRegs r = {};
        // DOS function 25h sets an interrupt vector: AH = 25h, AL = the vector, DS:DX = the
        // handler. For INT 23h eax is 0x2523.
        r.eax = 0x2500u | h.vector;
        r.ds = seg;
        r.edx = h.offset;
        MachineInt(0x21, &r);
    }
}

// The check follows the read, so a read that stops the PC throws instead of returning a value.
uint8_t MachinePortIn8(uint16_t port) {
    uint8_t v = pc().portIn(port);
    checkStop();
    return v;
}

void MachinePortOut8(uint16_t port, uint8_t value) {
    vpc::Regs r;
    pc().portOut(port, value, r);
    checkStop();
}

// Differs from MachinePortOut8 in handing the caller's SI along with the write; the other
// registers keep their defaults.
void MachinePortOut8Si(uint16_t port, uint8_t value, uint16_t si) {
    vpc::Regs r;
    r.esi = si;
    pc().portOut(port, value, r);
    checkStop();
}

void MachineIoDelay(void) {}

uint16_t MachineStatusWord(void) { return pc().cpu().msw; }

// Reports just two bits: 0x0200 is the interrupt flag and 0x0002 the bit that reads as one on x86.
// Pairs nest: an inner save made with interrupts off returns 0x0002, so its restore leaves them
// off until the outer one restores 0x0202.
uint16_t MachineFlagsSaveCli(void) {
    uint16_t flags = pc().cpu().interruptsEnabled ? 0x0202 : 0x0002;
    pc().cpu().interruptsEnabled = false;
    return flags;
}

// Looks at the interrupt flag alone; the other bits of the saved word have no effect.
void MachineFlagsRestore(uint16_t flags) { pc().cpu().interruptsEnabled = (flags & 0x0200) != 0; }

// The six bytes are the processor's own layout, a 16-bit limit followed by a 32-bit base. These
// four functions copy them unchanged and check nothing.
void MachineStoreGdtr(uint8_t image[6]) { std::memcpy(image, pc().cpu().gdtr.data(), 6); }
void MachineStoreIdtr(uint8_t image[6]) { std::memcpy(image, pc().cpu().idtr.data(), 6); }
void MachineLoadGdtr(const uint8_t image[6]) { std::memcpy(pc().cpu().gdtr.data(), image, 6); }
void MachineLoadIdtr(const uint8_t image[6]) { std::memcpy(pc().cpu().idtr.data(), image, 6); }

// Gives a near object an address the virtual processor can read. The contents are copied on each
// call, so a change to the object reaches the PC only when it is published again.
uint32_t MachineNearLinear(const void* p, uint16_t length) {
    auto it = g_objects.find(p);
    uint32_t offset;
    if (it != g_objects.end()) {
        offset = it->second;
    } else {
        // Rounds up to the next paragraph: 0x8011 becomes 0x8020, and 0x8010 stays.
        offset = (g_objectNext + 15u) & ~15u;
        // An object may end exactly at 0x10000, the end of the near area: 16 bytes at 0xFFF0 still
        // fit.
        if (offset + length > 0x10000u) {
            g_pc->setStop({vpc::Stop::Fault, 0, "near object area exhausted"});
            checkStop();
        }
        // Recorded only after the room check, so a refused object leaves neither an entry nor a
        // gap.
        g_objectNext = offset + length;
        g_objects[p] = offset;
    }
    pc().memory().write(g_nearArea + offset, p, length);
    return g_nearArea + offset;
}

void MachineLoadSegmentLimits(const uint8_t gdtrImage[6], uint16_t selector) {
    pc().loadSegmentLimits(gdtrImage, selector);
    checkStop();
}

uint16_t MachineLimitProbe(void) {
    uint16_t r = pc().limitProbe();
    checkStop();
    return r;
}

uint8_t MachineRead8(uint32_t linear) {
    watch(linear, 1, false);
    checkRealModeReach(linear, 1, "MachineRead8");
    return pc().memory().read8(linear);
}
uint16_t MachineRead16(uint32_t linear) {
    watch(linear, 2, false);
    checkRealModeReach(linear, 2, "MachineRead16");
    return pc().memory().read16(linear);
}
uint32_t MachineRead32(uint32_t linear) {
    watch(linear, 4, false);
    checkRealModeReach(linear, 4, "MachineRead32");
    return pc().memory().read32(linear);
}
// Writes take both checks before memory is touched, so a refused write changes nothing.
void MachineWrite8(uint32_t linear, uint8_t value) {
    watch(linear, 1, true);
    checkRealModeReach(linear, 1, "MachineWrite8");
    checkWrite(linear, 1, "MachineWrite8");
    pc().memory().write8(linear, value);
}
void MachineWrite16(uint32_t linear, uint16_t value) {
    watch(linear, 2, true);
    checkRealModeReach(linear, 2, "MachineWrite16");
    checkWrite(linear, 2, "MachineWrite16");
    pc().memory().write16(linear, value);
}
void MachineWrite32(uint32_t linear, uint32_t value) {
    watch(linear, 4, true);
    checkRealModeReach(linear, 4, "MachineWrite32");
    checkWrite(linear, 4, "MachineWrite32");
    pc().memory().write32(linear, value);
}
// The whole range is checked before the first byte is copied. Only the far side is told to the
// watch; dst is a host pointer.
void MachineCopyToNear(void* dst, uint32_t srcLinear, uint32_t length) {
    watch(srcLinear, length, false);
    checkRealModeReach(srcLinear, length, "MachineCopyToNear");
    pc().memory().read(srcLinear, dst, length);
}
void MachineCopyFromNear(uint32_t dstLinear, const void* src, uint32_t length) {
    watch(dstLinear, length, true);
    checkRealModeReach(dstLinear, length, "MachineCopyFromNear");
    checkWrite(dstLinear, length, "MachineCopyFromNear");
    pc().memory().write(dstLinear, src, length);
}
void MachineFill(uint32_t linear, uint8_t value, uint32_t length) {
    watch(linear, length, true);
    checkRealModeReach(linear, length, "MachineFill");
    checkWrite(linear, length, "MachineFill");
    pc().memory().fill(linear, value, length);
}

// Returns the offset from linear of the first match, or length when there is none, so an empty
// range gives 0. A hit at index 5 of the second piece gives 4096 + 5 = 4101.
uint32_t MachineFindByte(uint32_t linear, uint32_t length, uint8_t value) {
    watch(linear, length, false);
    checkRealModeReach(linear, length, "MachineFindByte");
    uint8_t piece[4096];
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(length - done, sizeof piece);
        pc().memory().read(linear + done, piece, n);
        if (const void* hit = std::memchr(piece, value, n))
            return done + uint32_t(static_cast<const uint8_t*>(hit) - piece);
        done += n;
    }
    return length;
}

uint32_t MachineFindPair(uint32_t linear, uint32_t length, uint8_t first, uint8_t second) {
    watch(linear, length, false);
    checkRealModeReach(linear, length, "MachineFindPair");
    // Pieces that overlap by one byte, so that a pair across two is seen.
    uint8_t piece[4096];
    for (uint32_t done = 0; done + 1 < length;) {
        const uint32_t n = std::min<uint32_t>(length - done, sizeof piece);
        pc().memory().read(linear + done, piece, n);
        for (uint32_t p = 0; p + 1 < n; ++p) {
            const void* at = std::memchr(piece + p, first, n - 1 - p);
            if (at == nullptr) break;
            p = uint32_t(static_cast<const uint8_t*>(at) - piece);
            if (piece[p + 1] == second) return done + p;
        }
        done += n - 1;
    }
    return length;
}

uint32_t MachineSum32(uint32_t linear, uint32_t length) {
    watch(linear, length & ~3u, false);
    checkRealModeReach(linear, length & ~3u, "MachineSum32");
    uint8_t piece[4096];
    uint32_t sum = 0;
    length &= ~3u;
    for (uint32_t done = 0; done < length;) {
        const uint32_t n = std::min<uint32_t>(length - done, sizeof piece);
        pc().memory().read(linear + done, piece, n);
        for (uint32_t i = 0; i < n; i += 4) {
            uint32_t word;  // a whole word at a time where the host is little-endian
            std::memcpy(&word, piece + i, 4);
            sum += __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? word : LoadLe32(piece + i);
        }
        done += n;
    }
    return sum;
}

uint32_t MachineCompare(uint32_t aLinear, uint32_t bLinear, uint32_t length) {
    watch(aLinear, length, false);
    watch(bLinear, length, false);
    checkRealModeReach(aLinear, length, "MachineCompare");
    checkRealModeReach(bLinear, length, "MachineCompare");
    std::vector<uint8_t>& a = g_scratch[0];
    std::vector<uint8_t>& b = g_scratch[1];
    a.resize(length);
    b.resize(length);
    pc().memory().read(aLinear, a.data(), length);
    pc().memory().read(bLinear, b.data(), length);
    if (std::memcmp(a.data(), b.data(), length) == 0) return length;
    return uint32_t(std::mismatch(a.begin(), a.end(), b.begin()).first - a.begin());
}

void MachineCopy(uint32_t dstLinear, uint32_t srcLinear, uint32_t length) {
    watch(srcLinear, length, false);
    watch(dstLinear, length, true);
    checkRealModeReach(srcLinear, length, "MachineCopy");
    checkRealModeReach(dstLinear, length, "MachineCopy");
    checkWrite(dstLinear, length, "MachineCopy");
    std::vector<uint8_t>& bytes = g_scratch[0];
    bytes.resize(length);
    pc().memory().read(srcLinear, bytes.data(), length);
    pc().memory().write(dstLinear, bytes.data(), length);
}

// Flat accesses are judged by checkFlatAccess instead of the real-mode reach, so the FFFF:FFFF
// limit of the accessors above is not applied. Sizes other than 1, 2 and 4 read nothing and give
// 0.
uint32_t MachineFlatRead(uint32_t linear, uint16_t size) {
    watch(linear, size, false, true);
    if (!pc().checkFlatAccess(linear, size, "flat read")) checkStop();
    switch (size) {
    case 1: return pc().memory().read8(linear);
    case 2: return pc().memory().read16(linear);
    case 4: return pc().memory().read32(linear);
    default: return 0;
    }
}

void MachineFlatWrite(uint32_t linear, uint32_t value, uint16_t size) {
    watch(linear, size, true, true);
    if (!pc().checkFlatAccess(linear, size, "flat write")) checkStop();
    // Other sizes store nothing in the switch below, so they are not put to the RAM map either.
    if (size == 1 || size == 2 || size == 4) checkWrite(linear, size, "MachineFlatWrite");
    switch (size) {
    // Stores the low byte only: 0x12345678 writes 0x78.
    case 1: pc().memory().write8(linear, static_cast<uint8_t>(value)); break;
    case 2: pc().memory().write16(linear, static_cast<uint16_t>(value)); break;
    case 4: pc().memory().write32(linear, value); break;
    default: break;
    }
}

void MachineFlatCopy(uint32_t dstLinear, uint32_t srcLinear, uint32_t count) {
    // A zero count returns before the watch and the checks, so neither address matters then.
    if (count == 0) return;
    watch(srcLinear, count, false, true);
    watch(dstLinear, count, true, true);
    if (!pc().checkFlatAccess(srcLinear, count, "flat copy source")) checkStop();
    if (!pc().checkFlatAccess(dstLinear, count, "flat copy destination")) checkStop();
    // Source, destination and RAM map are all checked before the first byte moves, so a refusal
    // leaves no partial copy. With the destination one byte above the source, the loop spreads the
    // first byte over the whole range.
    checkWrite(dstLinear, count, "MachineFlatCopy");
    // Ascending byte order, as one string move does (overlap behaves alike).
    for (uint32_t i = 0; i < count; ++i)
        pc().memory().write8(dstLinear + i, pc().memory().read8(srcLinear + i));
}
