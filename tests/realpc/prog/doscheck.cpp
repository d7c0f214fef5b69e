// DOSCHECK.EXE: the test DOS of realpc checked from inside, and the faults
// and leftovers it must report.
//
//   DOSCHECK DOS ONE TWO  the DOS's services, one line per check ("ok" or "FAIL"):
//                         arguments, PSP and environment, versions, the memory
//                         arena, files (on the disk and devices), names,
//                         vectors, the break flag, an unknown function. Needs
//                         IN.TXT ("from the host\r\n") on C:. Exit code 0 when
//                         every check passed.
//   DOSCHECK LEAK         leaves behind what the DOS must report: a memory block,
//                         a vector, an open file, flat mode, A20 off, interrupts off
//   DOSCHECK UD | GP | SS | TRIPLE | HANG
//                         an invalid opcode; a read beyond a 64 KiB ES limit;
//                         the same through SS; a triple fault; no end
//   DOSCHECK GP FLAT      the read of GP inside flat real mode
#include <stdint.h>

#include "platform/a20_gate.h"
#include "platform/flat_mode.h"
#include "platform/libc/kstdio.h"
#include "platform/libc/kstring.h"
#include "platform/machine.h"

extern "C" uint16_t dosPspSegment;

namespace {

uint16_t failures = 0;

void Check(bool ok, const char* what) {
    if (!ok) ++failures;
    kprintf("%s %s\n", ok ? "ok  " : "FAIL", what);
}

struct Call {
    MachineRegs r;
    bool carry() const { return (r.flags & MACHINE_CARRY) != 0; }
    uint16_t ax() const { return (uint16_t)r.eax; }
    uint16_t bx() const { return (uint16_t)r.ebx; }
    uint16_t dx() const { return (uint16_t)r.edx; }
};

Call Dos(uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0, void* buffer = 0, uint16_t length = 0,
         MachineBuffer where = MACHINE_BUF_NONE, uint16_t es = 0) {
    Call c;
    kmemset(&c.r, 0, sizeof c.r);
    c.r.eax = ax;
    c.r.ebx = bx;
    c.r.ecx = cx;
    c.r.edx = dx;
    c.r.es = es;
    if (buffer) MachineIntBuffer(0x21, &c.r, buffer, length, where);
    else MachineInt(0x21, &c.r);
    return c;
}

// A name in a buffer of its own (the DOS may not write to it, but it gets a copy).
Call Open(uint16_t ax, const char* name, uint16_t cx = 0) {
    char n[64];
    kstrlcpy(n, name, sizeof n);
    return Dos(ax, 0, cx, 0, n, (uint16_t)(kstrlen(n) + 1), MACHINE_BUF_DS_DX);
}

Call Transfer(uint8_t ah, uint16_t handle, void* buffer, uint16_t length) {
    return Dos((uint16_t)(ah << 8), handle, length, 0, buffer, length, MACHINE_BUF_DS_DX);
}

uint32_t Seek(uint16_t handle, uint8_t whence, int32_t offset, Call* c) {
    *c = Dos((uint16_t)(0x4200 | whence), handle, (uint16_t)((uint32_t)offset >> 16), (uint16_t)offset);
    return ((uint32_t)c->dx() << 16) | c->ax();
}

bool TrueNameIs(const char* name, const char* expected) {
    char b[256];
    kmemset(b, 0, sizeof b);
    kstrlcpy(b, name, 128);
    Call c = Dos(0x6000, 0, 0, 0, b, sizeof b, MACHINE_BUF_DS_SI_ES_DI);
    bool ok = !c.carry() && kstrcmp(b + 128, expected) == 0;
    kprintf("%s TRUENAME %s: %s\n", ok ? "ok  " : "FAIL", name, c.carry() ? "(carry)" : b + 128);
    if (!ok) ++failures;
    return ok;
}

uint8_t Pattern(uint32_t i) { return (uint8_t)(i * 13u + (i >> 9)); }

void CheckStartUp(int argc, char** argv) {
    Check(argc == 4 && kstrcmp(argv[1], "DOS") == 0 && kstrcmp(argv[2], "ONE") == 0 && kstrcmp(argv[3], "TWO") == 0,
          "arguments DOS ONE TWO from the command tail");
    Check(kstrcmp(argv[0], "C:\\DOSCHECK.EXE") == 0, "program path C:\\DOSCHECK.EXE after the environment");
    Call psp = Dos(0x6200);
    Check(psp.bx() == dosPspSegment && Dos(0x5100).bx() == dosPspSegment, "AH=62h and AH=51h give the PSP");
    uint32_t p = (uint32_t)dosPspSegment << 4;
    Check(MachineRead16(p) == 0x20CD && MachineRead8(p + 0x50) == 0xCD, "PSP starts with INT 20h, INT 21h at 50h");
    uint32_t env = (uint32_t)MachineRead16(p + 0x2C) << 4;
    char first[16];
    MachineCopyToNear(first, env, 9);
    first[9] = 0;
    Check(env != 0 && kstrcmp(first, "PATH=C:\\") == 0, "environment begins with PATH=C:\\");
    Call v = Dos(0x3000);
    Check((uint8_t)v.ax() == 5, "AH=30h: version 5");
    Call t = Dos(0x3306);
    Check((uint8_t)t.bx() == 5 && !t.carry(), "AX=3306h: true version 5");
    MachineRegs x = {};
    x.eax = 0x4300;
    MachineInt(0x2F, &x);
    Check((uint8_t)x.eax != 0x80, "INT 2Fh AX=4300h: no XMS driver");
}

void CheckMemory(void) {
    Call all = Dos(0x4800, 0xFFFF);
    uint16_t largest = all.bx();
    Check(all.carry() && all.ax() == 8 && largest > 0x1000, "AH=48h of FFFFh paragraphs: error 8 and the largest block");
    Call a = Dos(0x4800, largest);
    Check(!a.carry(), "AH=48h of the largest block");
    Call none = Dos(0x4800, 1);
    Check(none.carry() && none.ax() == 8 && none.bx() == 0, "then no paragraph is left");
    Call shrink = Dos(0x4A00, 16, 0, 0, 0, 0, MACHINE_BUF_NONE, a.ax());
    Check(!shrink.carry(), "AH=4Ah shrinks it to 16 paragraphs");
    Call b = Dos(0x4800, 1);
    Check(!b.carry() && b.ax() == a.ax() + 17, "AH=48h of 1 paragraph: the first fit, right behind it");
    Check(!Dos(0x4900, 0, 0, 0, 0, 0, MACHINE_BUF_NONE, b.ax()).carry(), "AH=49h frees it");
    Call twice = Dos(0x4900, 0, 0, 0, 0, 0, MACHINE_BUF_NONE, b.ax());
    Check(twice.carry() && twice.ax() == 9, "a second AH=49h: error 9");
    Call bad = Dos(0x4900, 0, 0, 0, 0, 0, MACHINE_BUF_NONE, (uint16_t)(a.ax() + 5));
    Check(bad.carry() && bad.ax() == 9, "AH=49h of no block: error 9");
    Call grow = Dos(0x4A00, largest, 0, 0, 0, 0, MACHINE_BUF_NONE, a.ax());
    Check(!grow.carry(), "AH=4Ah grows it back over the freed block");
    Call over = Dos(0x4A00, (uint16_t)(largest + 1), 0, 0, 0, 0, MACHINE_BUF_NONE, a.ax());
    Check(over.carry() && over.ax() == 8 && over.bx() == largest, "AH=4Ah beyond: error 8 and the most it can have");
    Check(!Dos(0x4900, 0, 0, 0, 0, 0, MACHINE_BUF_NONE, a.ax()).carry(), "AH=49h frees it");
    Check(Dos(0x4800, 0xFFFF).bx() == largest, "the arena is as it was");
}

void CheckFiles(void) {
    Call c = Open(0x3C00, "NEW.TXT");
    uint16_t h = c.ax();
    Check(!c.carry() && h >= 5, "AH=3Ch creates NEW.TXT");
    char text[] = "hello world\r\n";
    Check(Transfer(0x40, h, text, 13).ax() == 13, "AH=40h writes 13 bytes");
    Call info = Dos(0x4400, h);
    Check((info.dx() & 0x80) == 0 && (info.dx() & 0x3F) == 2, "AH=44h: a file on drive C:");
    Check(Seek(h, 0, 6, &c) == 6 && !c.carry(), "AH=42h to 6");
    char upper[] = "WORLD";
    Check(Transfer(0x40, h, upper, 5).ax() == 5, "AH=40h over bytes 6-10");
    Check(Seek(h, 2, 0, &c) == 13, "AH=42h from the end: 13");
    Seek(h, 1, -20, &c);
    Check(c.carry() && c.ax() == 25, "AH=42h before the start: error 25");
    Seek(h, 0, 0, &c);
    char back[32];
    kmemset(back, 0, sizeof back);
    Call r = Transfer(0x3F, h, back, sizeof back);
    Check(r.ax() == 13 && kmemcmp(back, "hello WORLD\r\n", 13) == 0, "AH=3Fh reads back what was written");
    Check(!Dos(0x3E00, h).carry(), "AH=3Eh closes it");
    Call again = Dos(0x3E00, h);
    Check(again.carry() && again.ax() == 6, "a second AH=3Eh: error 6");

    c = Open(0x3D00, ".\\new.txt");
    Check(!c.carry(), "AH=3Dh opens .\\new.txt for reading");
    Call denied = Transfer(0x40, c.ax(), text, 1);
    Check(denied.carry() && denied.ax() == 5, "a write to it: error 5");
    Dos(0x3E00, c.ax());

    // Writes of 1000 bytes at positions that are not sector-aligned, then a
    // read across sector boundaries.
    c = Open(0x3C00, "BIG.BIN");
    h = c.ax();
    static uint8_t chunk[1000];
    bool written = !c.carry();
    for (uint32_t at = 0; at < 70000u; at += sizeof chunk) {
        for (uint32_t i = 0; i < sizeof chunk; ++i) chunk[i] = Pattern(at + i);
        written = written && Transfer(0x40, h, chunk, sizeof chunk).ax() == sizeof chunk;
    }
    Check(written, "70,000 bytes written to BIG.BIN in pieces of 1000");
    Seek(h, 0, 511, &c);
    static uint8_t part[1030];
    Call got = Transfer(0x3F, h, part, sizeof part);
    bool same = got.ax() == sizeof part;
    for (uint32_t i = 0; same && i < sizeof part; ++i) same = part[i] == Pattern(511 + i);
    Check(same, "1030 bytes from offset 511 read back");
    Seek(h, 0, 69990, &c);
    Check(Transfer(0x3F, h, part, sizeof part).ax() == 10, "a read at the end gets the last 10 bytes");
    Dos(0x3E00, h);
    c = Open(0x3D02, "BIG.BIN");
    h = c.ax();
    Seek(h, 0, 65536 + 3, &c);
    Check(Transfer(0x40, h, chunk, 0).ax() == 0 && Seek(h, 2, 0, &c) == 65539, "a write of 0 bytes cuts the file at the position");
    Dos(0x3E00, h);

    c = Open(0x3D00, "IN.TXT");
    kmemset(back, 0, sizeof back);
    r = Transfer(0x3F, c.ax(), back, sizeof back);
    Check(!c.carry() && r.ax() == 15 && kmemcmp(back, "from the host\r\n", 15) == 0, "IN.TXT from the host reads whole");
    Dos(0x3E00, c.ax());

    Call missing = Open(0x3D00, "MISSING.TXT");
    Check(missing.carry() && missing.ax() == 2, "AH=3Dh of a missing file: error 2");
    Call folder = Open(0x3D00, "SUB\\X.TXT");
    Check(folder.carry() && folder.ax() == 3, "AH=3Dh in a folder: error 3");
    Call drive = Open(0x3C00, "D:X.TXT");
    Check(drive.carry() && drive.ax() == 3, "AH=3Ch on drive D: error 3");

    TrueNameIs(".\\newimage1.romx", "C:\\NEWIMAGE.ROM");
    TrueNameIs("C:\\..\\new.txt", "C:\\NEW.TXT");
    TrueNameIs("nul", "C:/NUL");
    TrueNameIs("con.txt", "C:/CON");

    c = Open(0x3D02, "NUL");
    info = Dos(0x4400, c.ax());
    Check(!c.carry() && (info.dx() & 0x84) == 0x84, "NUL opens as the null device");
    Check(Transfer(0x3F, c.ax(), back, 10).ax() == 0 && Transfer(0x40, c.ax(), text, 5).ax() == 5,
          "NUL reads nothing and takes every write");
    Dos(0x3E00, c.ax());
    c = Open(0x3D01, "CON");
    char line[] = "written to CON\r\n";
    Transfer(0x40, c.ax(), line, (uint16_t)kstrlen(line));
    Dos(0x3E00, c.ax());
    Check((Dos(0x4400, 1).dx() & 0x83) == 0x83, "handle 1 is the console");
}

void CheckVectorsAndBreak(void) {
    Call old = Dos(0x3560);
    Dos(0x2560, 0, 0, 0x5678);  // DS 0: the vector becomes 0000:5678
    Call now = Dos(0x3560);
    Check(now.bx() == 0x5678, "AH=25h sets the vector AH=35h reads");
    MachineRegs put = {};
    put.eax = 0x2560;
    put.edx = old.bx();
    put.ds = old.r.es;
    MachineInt(0x21, &put);
    Check(Dos(0x3560).bx() == old.bx(), "and puts it back");
    Dos(0x3301, 0, 0, 1);
    Check((uint8_t)Dos(0x3300).dx() == 1, "AX=3301h sets the break flag");
    Dos(0x3301, 0, 0, 0);
    Call unknown = Dos(0x6C00);
    Check(unknown.carry() && unknown.ax() == 1, "AH=6Ch (not served): carry, error 1");
}

[[noreturn]] void Leak(void) {
    Dos(0x4800, 100);
    Dos(0x2560, 0, 0, 0x1234);
    Open(0x3C00, "LEAK.TXT");
    FlatModeEnter();
    A20Disable();
    MachineFlagsSaveCli();
    Dos(0x4C00);
    for (;;) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    const char* what = argc >= 2 ? argv[1] : "";
    if (kstrcmp(what, "LEAK") == 0) Leak();
    if (kstrcmp(what, "UD") == 0) asm volatile("ud2");
    if (kstrcmp(what, "GP") == 0) {
        bool flat = argc >= 3 && kstrcmp(argv[2], "FLAT") == 0;
        if (flat) FlatModeEnter();
        uint32_t v = MachineFlatRead(0x110000u, 2);
        if (flat) FlatModeLeave();
        (void)v;
        kprintf("read beyond 64 KiB\n");
        return 0;
    }
    if (kstrcmp(what, "SS") == 0) {
        uint16_t v;
        asm volatile("pushl %%ebp\n\tmovl $0x110000, %%ebp\n\tmovw (%%ebp), %0\n\tpopl %%ebp" : "=r"(v));
        (void)v;
        kprintf("read beyond 64 KiB\n");
        return 0;
    }
    if (kstrcmp(what, "TRIPLE") == 0) {
        static const uint8_t none[6] = {0, 0, 0, 0, 0, 0};
        MachineFlagsSaveCli();
        MachineLoadIdtr(none);
        asm volatile("int3");
    }
    if (kstrcmp(what, "HANG") == 0)
        for (;;) {
        }
    if (kstrcmp(what, "DOS") != 0) {
        kprintf("usage: DOSCHECK DOS ONE TWO | LEAK | UD | GP [FLAT] | SS | TRIPLE | HANG\n");
        return 2;
    }
    CheckStartUp(argc, argv);
    CheckMemory();
    CheckFiles();
    CheckVectorsAndBreak();
    if (failures) {
        kprintf("%u checks failed\n", (unsigned)failures);
        return 1;
    }
    kprintf("all checks passed\n");
    return 0;
}
