// The machine seam on a real PC in real mode (the DOS program).
//
// The program runs with DS = ES = SS = its data segment and never changes
// them for long: accessors that need another segment load FS (memory below
// 1 MiB), ES or DS for one string move and put the register back at once.
// Interrupts and far calls go through DosServiceCall (dos_call.S).
#include <stddef.h>

#include "platform/machine.h"

extern "C" {
__attribute__((regparm(3))) void DosServiceCall(MachineRegs* regs, uint32_t target);
__attribute__((regparm(3))) uint16_t DosLimitProbe(void);
void DosIntStubs(void);  // code, not callable: 256 stubs of INT n; RETF
void DosBreakHandler(void);     // code, not callable: the INT 23h handler
void DosCriticalHandler(void);  // code, not callable: the INT 24h handler
}

static_assert(offsetof(MachineRegs, eax) == 0 && offsetof(MachineRegs, ebp) == 24 &&
                  offsetof(MachineRegs, ds) == 28 && offsetof(MachineRegs, es) == 30 &&
                  offsetof(MachineRegs, flags) == 32,
              "dos_call.S relies on this layout");

namespace {

inline uint16_t CodeSegment() {
    uint16_t v;
    asm("movw %%cs, %0" : "=r"(v));
    return v;
}

inline uint16_t DataSegment() {
    uint16_t v;
    asm("movw %%ds, %0" : "=r"(v));
    return v;
}

inline uint16_t NearOffset(const void* p) { return (uint16_t)(uintptr_t)p; }

// Points the register pair named by `where` at `buffer` in our data segment.
void PlaceBuffer(MachineRegs* r, void* buffer, uint16_t length, MachineBuffer where) {
    uint16_t seg = DataSegment(), off = NearOffset(buffer);
    switch (where) {
    case MACHINE_BUF_ES_DI: r->es = seg; r->edi = off; break;
    case MACHINE_BUF_DS_SI: r->ds = seg; r->esi = off; break;
    case MACHINE_BUF_DS_DX: r->ds = seg; r->edx = off; break;
    case MACHINE_BUF_DS_SI_ES_DI:
        r->ds = seg;
        r->esi = off;
        r->es = seg;
        r->edi = (uint16_t)(off + length / 2u);
        break;
    default: break;
    }
}

void ServiceCall(uint32_t target, MachineRegs* regs, void* buffer, uint16_t length, MachineBuffer where) {
    uint16_t ds = regs->ds, es = regs->es;
    PlaceBuffer(regs, buffer, length, where);
    DosServiceCall(regs, target);
    // Give back the caller's own segment values where we put in our data
    // segment and the service left it there.
    uint16_t seg = DataSegment();
    bool placedEs = where == MACHINE_BUF_ES_DI || where == MACHINE_BUF_DS_SI_ES_DI;
    bool placedDs = where == MACHINE_BUF_DS_SI || where == MACHINE_BUF_DS_DX || where == MACHINE_BUF_DS_SI_ES_DI;
    if (placedEs && regs->es == seg) regs->es = es;
    if (placedDs && regs->ds == seg) regs->ds = ds;
}

// Real-mode segment and offset for a linear address below 10FFF0h.
struct SegOff {
    uint16_t seg;
    uint32_t off;
};

__attribute__((always_inline)) inline SegOff Split(uint32_t linear) {
    uint32_t seg = linear >> 4;
    if (seg > 0xFFFFu) seg = 0xFFFFu;  // the HMA: FFFF:0010 and up
    return SegOff{(uint16_t)seg, linear - (seg << 4)};
}

// The longest run from `off` that stays inside one segment.
inline uint32_t StepLength(uint32_t off, uint32_t length) {
    uint32_t room = 0x10000u - off;
    return length < room ? length : room;
}

}  // namespace

// --- Interrupts and far calls --------------------------------------------------

void MachineInt(uint8_t vector, MachineRegs* regs) {
    MachineIntBuffer(vector, regs, 0, 0, MACHINE_BUF_NONE);
}

void MachineIntBuffer(uint8_t vector, MachineRegs* regs, void* buffer, uint16_t length,
                      MachineBuffer where) {
    uint32_t stub = (uint32_t)(uintptr_t)&DosIntStubs + 3u * vector;
    ServiceCall(((uint32_t)CodeSegment() << 16) | stub, regs, buffer, length, where);
}

void MachineFarCall(uint32_t entry, MachineRegs* regs, void* buffer, uint16_t length,
                    MachineBuffer where) {
    ServiceCall(entry, regs, buffer, length, where);
}

// --- Breaks and critical errors ---------------------------------------------------

namespace {

void SetDosVector(uint8_t vector, void (*handler)(void)) {
    MachineRegs r = {};
    r.eax = 0x2500u | vector;
    r.ds = CodeSegment();
    r.edx = (uint16_t)(uintptr_t)handler;
    MachineInt(0x21, &r);
}

}  // namespace

// DOS copies INT 22h, 23h and 24h from the PSP (offsets 0Ah, 0Eh, 12h) back
// into the vector table whenever the program terminates, by AH=4Ch from
// ExitProgram or main's return in crt0.S, and by DOS itself (a break or a
// critical error answered with abort): no path needs to put them back.
void MachineGuardBreaks(void) {
    SetDosVector(0x23, DosBreakHandler);
    SetDosVector(0x24, DosCriticalHandler);
}

// --- Ports ----------------------------------------------------------------------

uint8_t MachinePortIn8(uint16_t port) {
    uint8_t v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void MachinePortOut8(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %1" : : "a"(value), "Nd"(port));
}

void MachinePortOut8Si(uint16_t port, uint8_t value, uint16_t si) {
    // SI is loaded right before the OUT; the firmware reads it during the write.
    asm volatile("movw %2, %%si\n\toutb %%al, %%dx" : : "a"(value), "d"(port), "r"(si) : "esi");
}

void MachineIoDelay(void) { asm volatile("jmp 1f\n1:"); }

// --- Processor state ------------------------------------------------------------

uint16_t MachineStatusWord(void) {
    uint16_t v;
    asm volatile("smsw %0" : "=r"(v));
    return v;
}

uint16_t MachineFlagsSaveCli(void) {
    uint16_t f;
    asm volatile("pushfw\n\tcli\n\tpopw %0" : "=r"(f) : : "memory");
    return f;
}

void MachineFlagsRestore(uint16_t flags) {
    asm volatile("pushw %0\n\tpopfw" : : "r"(flags) : "memory", "cc");
}

// The o32 forms store and load the full 32-bit base.
void MachineStoreGdtr(uint8_t image[6]) {
    asm volatile("sgdtl %0" : "=m"(*(uint8_t(*)[6])image));
}

void MachineStoreIdtr(uint8_t image[6]) {
    asm volatile("sidtl %0" : "=m"(*(uint8_t(*)[6])image));
}

void MachineLoadGdtr(const uint8_t image[6]) {
    asm volatile("lgdtl %0" : : "m"(*(const uint8_t(*)[6])image));
}

void MachineLoadIdtr(const uint8_t image[6]) {
    asm volatile("lidtl %0" : : "m"(*(const uint8_t(*)[6])image));
}

uint32_t MachineNearLinear(const void* p, uint16_t length) {
    return ((uint32_t)DataSegment() << 4) + NearOffset(p);
}

void MachineLoadSegmentLimits(const uint8_t gdtrImage[6], uint16_t selector) {
    // Nothing between setting and clearing PE touches memory: DS and ES carry
    // the new descriptor there, CS and SS keep their real-mode caches.
    asm volatile(
        "pushfw\n\t"
        "cli\n\t"
        "movw %%ds, %%bx\n\t"
        "movw %%es, %%cx\n\t"
        "lgdtl (%0)\n\t"
        "movl %%cr0, %%eax\n\t"
        "orb $1, %%al\n\t"
        "movl %%eax, %%cr0\n\t"
        "jmp 1f\n"
        "1:\n\t"
        "movw %1, %%ds\n\t"
        "movw %1, %%es\n\t"
        "andb $0xFE, %%al\n\t"
        "movl %%eax, %%cr0\n\t"
        "jmp 2f\n"
        "2:\n\t"
        "movw %%bx, %%ds\n\t"
        "movw %%cx, %%es\n\t"
        "popfw"
        :
        : "r"(gdtrImage), "r"(selector)
        : "eax", "ebx", "ecx", "memory", "cc");
}

uint16_t MachineLimitProbe(void) { return DosLimitProbe(); }

// --- Memory below 1 MiB ---------------------------------------------------------

uint8_t MachineRead8(uint32_t linear) {
    SegOff a = Split(linear);
    uint8_t v;
    asm volatile("pushw %%fs\n\tmovw %1, %%fs\n\tmovb %%fs:(%2), %0\n\tpopw %%fs"
                 : "=q"(v)
                 : "r"(a.seg), "r"(a.off)
                 : "memory");
    return v;
}

uint16_t MachineRead16(uint32_t linear) {
    SegOff a = Split(linear);
    uint16_t v;
    asm volatile("pushw %%fs\n\tmovw %1, %%fs\n\tmovw %%fs:(%2), %0\n\tpopw %%fs"
                 : "=r"(v)
                 : "r"(a.seg), "r"(a.off)
                 : "memory");
    return v;
}

uint32_t MachineRead32(uint32_t linear) {
    SegOff a = Split(linear);
    uint32_t v;
    asm volatile("pushw %%fs\n\tmovw %1, %%fs\n\tmovl %%fs:(%2), %0\n\tpopw %%fs"
                 : "=r"(v)
                 : "r"(a.seg), "r"(a.off)
                 : "memory");
    return v;
}

void MachineWrite8(uint32_t linear, uint8_t value) {
    SegOff a = Split(linear);
    asm volatile("pushw %%fs\n\tmovw %0, %%fs\n\tmovb %2, %%fs:(%1)\n\tpopw %%fs"
                 :
                 : "r"(a.seg), "r"(a.off), "q"(value)
                 : "memory");
}

void MachineWrite16(uint32_t linear, uint16_t value) {
    SegOff a = Split(linear);
    asm volatile("pushw %%fs\n\tmovw %0, %%fs\n\tmovw %2, %%fs:(%1)\n\tpopw %%fs"
                 :
                 : "r"(a.seg), "r"(a.off), "r"(value)
                 : "memory");
}

void MachineWrite32(uint32_t linear, uint32_t value) {
    SegOff a = Split(linear);
    asm volatile("pushw %%fs\n\tmovw %0, %%fs\n\tmovl %2, %%fs:(%1)\n\tpopw %%fs"
                 :
                 : "r"(a.seg), "r"(a.off), "r"(value)
                 : "memory");
}

// Copies run in steps that stay inside one segment of the far side; each step
// is one REP MOVSD plus a REP MOVSB for the last 0-3 bytes.
void MachineCopyToNear(void* dst, uint32_t srcLinear, uint32_t length) {
    uint32_t di = NearOffset(dst);
    while (length != 0) {
        SegOff a = Split(srcLinear);
        uint32_t n = StepLength(a.off, length);
        uint32_t si = a.off, dwords = n >> 2;
        asm volatile(
            "pushw %%ds\n\t"
            "movw %w[seg], %%ds\n\t"
            "rep movsl (%%esi), %%es:(%%edi)\n\t"
            "movl %[rest], %%ecx\n\t"
            "rep movsb (%%esi), %%es:(%%edi)\n\t"
            "popw %%ds"
            : "+S"(si), "+D"(di), "+c"(dwords)
            : [seg] "r"(a.seg), [rest] "r"(n & 3u)
            : "memory");
        srcLinear += n;
        length -= n;
    }
}

void MachineCopyFromNear(uint32_t dstLinear, const void* src, uint32_t length) {
    uint32_t si = NearOffset(src);
    while (length != 0) {
        SegOff a = Split(dstLinear);
        uint32_t n = StepLength(a.off, length);
        uint32_t di = a.off, dwords = n >> 2;
        asm volatile(
            "pushw %%es\n\t"
            "movw %w[seg], %%es\n\t"
            "rep movsl (%%esi), %%es:(%%edi)\n\t"
            "movl %[rest], %%ecx\n\t"
            "rep movsb (%%esi), %%es:(%%edi)\n\t"
            "popw %%es"
            : "+S"(si), "+D"(di), "+c"(dwords)
            : [seg] "r"(a.seg), [rest] "r"(n & 3u)
            : "memory");
        dstLinear += n;
        length -= n;
    }
}

void MachineFill(uint32_t linear, uint8_t value, uint32_t length) {
    uint32_t pattern = value * 0x01010101u;
    while (length != 0) {
        SegOff a = Split(linear);
        uint32_t n = StepLength(a.off, length);
        uint32_t di = a.off, dwords = n >> 2;
        asm volatile(
            "pushw %%es\n\t"
            "movw %w[seg], %%es\n\t"
            "rep stosl %%eax, %%es:(%%edi)\n\t"
            "movl %[rest], %%ecx\n\t"
            "rep stosb %%al, %%es:(%%edi)\n\t"
            "popw %%es"
            : "+D"(di), "+c"(dwords)
            : "a"(pattern), [seg] "r"(a.seg), [rest] "r"(n & 3u)
            : "memory");
        linear += n;
        length -= n;
    }
}

uint32_t MachineFindByte(uint32_t linear, uint32_t length, uint8_t value) {
    uint32_t done = 0;
    while (done < length) {
        SegOff a = Split(linear + done);
        uint32_t n = StepLength(a.off, length - done);
        uint32_t di = a.off, count = n;
        uint16_t found;
        // REPNE SCASB stops after the first equal byte (ZF set), or with CX 0.
        asm volatile(
            "pushw %%es\n\t"
            "movw %w[seg], %%es\n\t"
            "repne scasb %%es:(%%edi), %%al\n\t"
            "popw %%es"
            : "+D"(di), "+c"(count), "=@ccz"(found)
            : "a"(value), [seg] "r"(a.seg)
            : "memory");
        if (found) return done + (di - 1 - a.off);
        done += n;
    }
    return length;
}

uint32_t MachineFindPair(uint32_t linear, uint32_t length, uint8_t first, uint8_t second) {
    uint32_t done = 0;
    while (done + 1 < length) {
        SegOff a = Split(linear + done);
        uint32_t n = StepLength(a.off, length - done);
        uint32_t di = a.off, count = n;
        uint16_t found;
        // REPNE SCASB to each `first` (AL); `second` (AH) right behind it ends
        // the scan with ZF set. A `first` at the step's last byte ends it too,
        // with CX 0: its second byte is the next step's first.
        asm volatile(
            "pushw %%es\n\t"
            "movw %w[seg], %%es\n"
            "1:\n\t"
            "repne scasb %%es:(%%edi), %%al\n\t"
            "jne 2f\n\t"
            "jecxz 2f\n\t"
            "cmpb %%ah, %%es:(%%edi)\n\t"
            "jne 1b\n"
            "2:\n\t"
            "popw %%es"
            : "+D"(di), "+c"(count), "=@ccz"(found)
            : "a"((uint16_t)(first | (second << 8))), [seg] "r"(a.seg)
            : "memory");
        if (found) {
            uint32_t p = done + (di - 1 - a.off);
            if (count != 0) return p;
            if (p + 1 < length && MachineRead8(linear + p + 1) == second) return p;
        }
        done += n;
    }
    return length;
}

uint32_t MachineSum32(uint32_t linear, uint32_t length) {
    uint32_t sum = 0;
    uint32_t words = length >> 2;
    while (words != 0) {
        SegOff a = Split(linear);
        uint32_t n = (0x10000u - a.off) >> 2;
        if (n == 0) {
            // A dword across the end of the HMA's segment.
            sum += MachineRead32(linear);
            linear += 4;
            --words;
            continue;
        }
        if (n > words) n = words;
        // Eight dwords a step with memory operands (11 instructions for 32
        // bytes), the rest one at a time.
        uint16_t si = a.off, eights = (uint16_t)(n >> 3), ones = (uint16_t)(n & 7);
        asm volatile(
            "pushw %%ds\n\t"
            "movw %w[seg], %%ds\n\t"
            "testw %[eights], %[eights]\n\t"
            "jz 2f\n"
            "1:\n\t"
            "addl (%%si), %[sum]\n\t"
            "addl 4(%%si), %[sum]\n\t"
            "addl 8(%%si), %[sum]\n\t"
            "addl 12(%%si), %[sum]\n\t"
            "addl 16(%%si), %[sum]\n\t"
            "addl 20(%%si), %[sum]\n\t"
            "addl 24(%%si), %[sum]\n\t"
            "addl 28(%%si), %[sum]\n\t"
            "addw $32, %%si\n\t"
            "decw %[eights]\n\t"
            "jnz 1b\n"
            "2:\n\t"
            "testw %[ones], %[ones]\n\t"
            "jz 4f\n"
            "3:\n\t"
            "addl (%%si), %[sum]\n\t"
            "addw $4, %%si\n\t"
            "decw %[ones]\n\t"
            "jnz 3b\n"
            "4:\n\t"
            "popw %%ds"
            : "+S"(si), [eights] "+r"(eights), [ones] "+r"(ones), [sum] "+r"(sum)
            : [seg] "r"(a.seg)
            : "memory", "cc");
        linear += n << 2;
        words -= n;
    }
    return sum;
}

uint32_t MachineCompare(uint32_t aLinear, uint32_t bLinear, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        SegOff a = Split(aLinear + done), b = Split(bLinear + done);
        uint32_t n = StepLength(b.off, StepLength(a.off, length - done));
        uint32_t si = a.off, di = b.off, dwords = n >> 2;
        uint16_t equal;
        // ZF stays set when there is no dword to compare.
        asm volatile(
            "pushw %%ds\n\t"
            "pushw %%es\n\t"
            "movw %w[sa], %%ds\n\t"
            "movw %w[sb], %%es\n\t"
            "cmpl %%ecx, %%ecx\n\t"
            "repe cmpsl %%es:(%%edi), (%%esi)\n\t"
            "popw %%es\n\t"
            "popw %%ds"
            : "+S"(si), "+D"(di), "+c"(dwords), "=@ccz"(equal)
            : [sa] "r"(a.seg), [sb] "r"(b.seg)
            : "memory");
        // The bytes of the dword that differs, or the last 0-3 bytes.
        uint32_t from = equal ? (n & ~3u) : si - 4 - a.off;
        uint32_t to = equal ? n : from + 4;
        for (uint32_t k = from; k < to; ++k)
            if (MachineRead8(aLinear + done + k) != MachineRead8(bLinear + done + k)) return done + k;
        done += n;
    }
    return length;
}

void MachineCopy(uint32_t dstLinear, uint32_t srcLinear, uint32_t length) {
    while (length != 0) {
        SegOff s = Split(srcLinear), d = Split(dstLinear);
        uint32_t n = StepLength(d.off, StepLength(s.off, length));
        uint32_t si = s.off, di = d.off, dwords = n >> 2;
        asm volatile(
            "pushw %%ds\n\t"
            "pushw %%es\n\t"
            "movw %w[sseg], %%ds\n\t"
            "movw %w[dseg], %%es\n\t"
            "rep movsl (%%esi), %%es:(%%edi)\n\t"
            "movl %[rest], %%ecx\n\t"
            "rep movsb (%%esi), %%es:(%%edi)\n\t"
            "popw %%es\n\t"
            "popw %%ds"
            : "+S"(si), "+D"(di), "+c"(dwords)
            : [sseg] "r"(s.seg), [dseg] "r"(d.seg), [rest] "r"(n & 3u)
            : "memory");
        srcLinear += n;
        dstLinear += n;
        length -= n;
    }
}

// --- Flat accesses (DS and ES carry 4 GiB limits) ---------------------------------
// ES = 0 and the linear address as a 32-bit offset.

uint32_t MachineFlatRead(uint32_t linear, uint16_t size) {
    uint32_t v;
    switch (size) {
    case 1:
        asm volatile("pushw %%es\n\tpushw $0\n\tpopw %%es\n\tmovzbl %%es:(%1), %0\n\tpopw %%es"
                     : "=r"(v) : "r"(linear) : "memory");
        return v;
    case 2:
        asm volatile("pushw %%es\n\tpushw $0\n\tpopw %%es\n\tmovzwl %%es:(%1), %0\n\tpopw %%es"
                     : "=r"(v) : "r"(linear) : "memory");
        return v;
    case 4:
        asm volatile("pushw %%es\n\tpushw $0\n\tpopw %%es\n\tmovl %%es:(%1), %0\n\tpopw %%es"
                     : "=r"(v) : "r"(linear) : "memory");
        return v;
    default:
        return 0;
    }
}

void MachineFlatWrite(uint32_t linear, uint32_t value, uint16_t size) {
    switch (size) {
    case 1:
        asm volatile("pushw %%es\n\tpushw $0\n\tpopw %%es\n\tmovb %b1, %%es:(%0)\n\tpopw %%es"
                     : : "r"(linear), "q"(value) : "memory");
        break;
    case 2:
        asm volatile("pushw %%es\n\tpushw $0\n\tpopw %%es\n\tmovw %w1, %%es:(%0)\n\tpopw %%es"
                     : : "r"(linear), "r"(value) : "memory");
        break;
    case 4:
        asm volatile("pushw %%es\n\tpushw $0\n\tpopw %%es\n\tmovl %1, %%es:(%0)\n\tpopw %%es"
                     : : "r"(linear), "r"(value) : "memory");
        break;
    default:
        break;
    }
}

void MachineFlatCopy(uint32_t dstLinear, uint32_t srcLinear, uint32_t count) {
    // Dwords first, then the last bytes; a destination that starts inside the
    // source moves byte by byte, so the result is that of one ascending MOVSB.
    uint32_t dwords = count >> 2, rest = count & 3u;
    if (dstLinear > srcLinear && dstLinear - srcLinear < count) {
        dwords = 0;
        rest = count;
    }
    asm volatile(
        "pushw %%es\n\t"
        "pushw $0\n\t"
        "popw %%es\n\t"
        "rep movsl %%es:(%%esi), %%es:(%%edi)\n\t"
        "movl %[rest], %%ecx\n\t"
        "rep movsb %%es:(%%esi), %%es:(%%edi)\n\t"
        "popw %%es"
        : "+S"(srcLinear), "+D"(dstLinear), "+c"(dwords)
        : [rest] "r"(rest)
        : "memory");
}
