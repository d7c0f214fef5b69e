// The test DOS's run: it reads its disk, installs its vectors, sets A20 as
// the runner asked, takes a picture of the machine, loads the program (MZ or
// COM) with a PSP, an environment and its memory, and runs it. When the
// program ends it reports what the program left behind and powers the
// emulator off with the exit code; a CPU fault ends the run the same way.
#include "tools/realpc/dos/hw.h"
#include "tools/realpc/dos/kernel.h"

DosRegs dosRegs;
uint8_t bootDrive;
uint32_t oldInt0C, oldInt0D;
uint16_t faultVector, faultIp, faultCs;
uint16_t currentPsp;
uint8_t breakFlag;

namespace {

uint16_t environmentSegment;
uint8_t loadBuffer[32];
char environment[96];

enum : uint16_t { PSP_PARAGRAPHS = 0x10 };

uint16_t Paragraphs(uint32_t bytes) { return (uint16_t)((bytes + 15u) >> 4); }

[[noreturn]] void Fail(const char* what) {
    Line().Text(what).Send();
    EndRun(REALPC_NO_END);
}

void InstallVectors(void) {
    oldInt0C = Vector(0x0C);
    oldInt0D = Vector(0x0D);
    struct {
        uint8_t n;
        void (*handler)(void);
    } const table[] = {
        {0x00, Fault00}, {0x06, Fault06}, {0x0C, Fault0C}, {0x0D, Fault0D}, {0x20, Int20Entry},
        {0x21, Int21Entry}, {0x22, Int22Entry}, {0x23, Int23Entry}, {0x24, Int24Entry}, {0x2F, Int2FEntry},
    };
    uint16_t flags = FlagsCli();
    for (const auto& v : table) SetVector(v.n, DOS_SEGMENT, (uint16_t)(uintptr_t)v.handler);
    FlagsRestore(flags);
}

uint16_t CopyText(char* to, uint16_t at, const char* text) {
    while (*text) to[at++] = *text++;
    to[at++] = 0;
    return at;
}

// PATH and COMSPEC, then the program's own path after the count word.
uint16_t BuildEnvironment(void) {
    uint16_t n = CopyText(environment, 0, "PATH=C:\\");
    n = CopyText(environment, n, "COMSPEC=C:\\COMMAND.COM");
    environment[n++] = 0;
    environment[n++] = 1;
    environment[n++] = 0;
    environment[n++] = 'C';
    environment[n++] = ':';
    environment[n++] = '\\';
    return CopyText(environment, n, header.program);
}

void BuildPsp(uint16_t psp, uint16_t blockParagraphs) {
    uint32_t at = (uint32_t)psp << 4;
    for (uint16_t i = 0; i < 256; ++i) Poke8(at + i, 0);
    Poke16(at + 0x00, 0x20CD);  // INT 20h
    Poke16(at + 0x02, (uint16_t)(psp + blockParagraphs));
    Poke32(at + 0x0A, Vector(0x22));
    Poke32(at + 0x0E, Vector(0x23));
    Poke32(at + 0x12, Vector(0x24));
    Poke16(at + 0x16, psp);
    static const uint8_t jft[5] = {1, 1, 1, 0, 2};
    for (uint16_t i = 0; i < 20; ++i) Poke8(at + 0x18 + i, i < 5 ? jft[i] : 0xFF);
    Poke16(at + 0x2C, environmentSegment);
    Poke16(at + 0x32, 20);
    Poke32(at + 0x34, ((uint32_t)psp << 16) | 0x18);
    Poke8(at + 0x50, 0xCD);  // INT 21h; RETF
    Poke8(at + 0x51, 0x21);
    Poke8(at + 0x52, 0xCB);
    for (uint16_t i = 0; i < 11; ++i) {
        Poke8(at + 0x5D + i, ' ');
        Poke8(at + 0x6D + i, ' ');
    }
    Poke8(at + 0x80, header.tailLength);
    for (uint16_t i = 0; i < header.tailLength; ++i) Poke8(at + 0x81 + i, (uint8_t)header.tail[i]);
    Poke8(at + 0x81 + header.tailLength, 0x0D);
}

uint16_t Le16(uint16_t at) { return (uint16_t)(loadBuffer[at] | (loadBuffer[at + 1] << 8)); }

[[noreturn]] void Load(void) {
    int16_t index = FindEntry(header.program);
    if (index < 0) Fail("the program is not on the disk");
    const RealpcEntry& file = entries[index];

    uint16_t envBytes = BuildEnvironment();
    uint16_t largest;
    if (ArenaAlloc(Paragraphs(envBytes), OWNER_DOS, &environmentSegment, &largest) != DOS_OK)
        Fail("no memory for the environment");
    FarCopy((uint32_t)environmentSegment << 4, NearLinear(environment), envBytes);

    for (uint16_t i = 0; i < sizeof loadBuffer; ++i) loadBuffer[i] = 0;
    if (!EntryRead(file, 0, NearLinear(loadBuffer), file.size < sizeof loadBuffer ? file.size : sizeof loadBuffer))
        Fail("the program cannot be read");
    bool mz = file.size >= 28 && ((loadBuffer[0] == 'M' && loadBuffer[1] == 'Z') ||
                                  (loadBuffer[0] == 'Z' && loadBuffer[1] == 'M'));
    uint16_t available = ArenaLargest();
    LaunchState s;
    uint16_t block;
    if (mz) {
        uint32_t imageBytes = (uint32_t)Le16(4) * 512u;
        if (Le16(2) != 0) imageBytes -= 512u - Le16(2);
        uint32_t headerBytes = (uint32_t)Le16(8) * 16u;
        if (imageBytes < headerBytes || imageBytes > file.size) Fail("the program's MZ header does not fit the file");
        imageBytes -= headerBytes;
        uint32_t least = PSP_PARAGRAPHS + (uint32_t)Paragraphs(imageBytes) + Le16(0x0A);
        uint32_t most = PSP_PARAGRAPHS + (uint32_t)Paragraphs(imageBytes) + Le16(0x0C);
        if (most > 0xFFFFu) most = 0xFFFFu;
        if (least > available) Fail("not enough memory for the program");
        block = (uint16_t)(most < available ? most : available);
        if (ArenaAlloc(block, OWNER_DOS, &currentPsp, &largest) != DOS_OK) Fail("not enough memory for the program");
        uint16_t loadSegment = (uint16_t)(currentPsp + PSP_PARAGRAPHS);
        if (!EntryRead(file, headerBytes, (uint32_t)loadSegment << 4, imageBytes)) Fail("the program cannot be read");
        uint16_t relocations = Le16(6), table = Le16(0x18);
        for (uint16_t i = 0; i < relocations; ++i) {
            uint8_t entry[4];
            if (!EntryRead(file, (uint32_t)table + 4u * i, NearLinear(entry), 4)) Fail("the program cannot be read");
            uint32_t at = ((uint32_t)(uint16_t)(loadSegment + (entry[2] | (entry[3] << 8))) << 4) +
                          (uint32_t)(entry[0] | (entry[1] << 8));
            Poke16(at, (uint16_t)(Peek16(at) + loadSegment));
        }
        s.cs = (uint16_t)(loadSegment + Le16(0x16));
        s.ip = Le16(0x14);
        s.ss = (uint16_t)(loadSegment + Le16(0x0E));
        s.sp = Le16(0x10);
    } else {
        if (file.size > 0xFF00u - 0x100u) Fail("the COM program is larger than a segment allows");
        block = available;
        if (block < Paragraphs(file.size + 0x100u + 0x100u)) Fail("not enough memory for the program");
        if (ArenaAlloc(block, OWNER_DOS, &currentPsp, &largest) != DOS_OK) Fail("not enough memory for the program");
        if (!EntryRead(file, 0, ((uint32_t)currentPsp << 4) + 0x100u, file.size)) Fail("the program cannot be read");
        uint32_t top = block >= 0x1000u ? 0xFFFEu : (uint32_t)block * 16u - 2u;
        Poke16(((uint32_t)currentPsp << 4) + top, 0);
        s.cs = currentPsp;
        s.ip = 0x100;
        s.ss = currentPsp;
        s.sp = (uint16_t)top;
    }
    ArenaSetOwner(environmentSegment, currentPsp, header.program);
    ArenaSetOwner(currentPsp, currentPsp, header.program);
    BuildPsp(currentPsp, block);
    s.psp = currentPsp;
    StateTake();
    RunProgram(&s);
}

}  // namespace

extern "C" [[noreturn]] void KernelMain(void) {
    Out8(0xE9, REALPC_DLE);
    Out8(0xE9, 'S');
    if (!DiskReadDirectory()) Fail("the disk holds no realpc directory");
    if (header.bootCount != 0) Fail("the machine started again: it was reset");
    header.bootCount = 1;
    DiskWriteDirectory();

    InstallVectors();
    FilesInit();
    BiosRegs r = {};
    BiosCall(0x12, &r);  // conventional memory in KiB
    uint16_t first = (uint16_t)(DOS_SEGMENT + (((uint16_t)(uintptr_t)__kernel_end + 15u) >> 4));
    ArenaInit(first, (uint16_t)((r.eax & 0xFFFFu) << 6));

    uint16_t limits = !LimitProbe(0);
    Line().Text("segment limits ").Text(limits ? "enforced: a 32-bit offset beyond 64 KiB faults"
                                               : "not enforced: a 32-bit offset beyond 64 KiB works").Send();
    static const char* const gates[] = {"", " through INT 15h AX=2400h", " through port 92h", " through the 8042"};
    uint8_t how = header.a20Start <= REALPC_A20_OFF_KBC ? header.a20Start : (uint8_t)REALPC_A20_AS_BOOTED;
    if (!A20SetStart(how)) Fail("A20 did not turn off at the start");
    Line().Text("A20 ").Text(A20IsOn() ? "on" : "off").Text(" at the start").Text(gates[how]).Send();
    Load();
}

void ProgramEnded(uint8_t code) {
    uint32_t psp = (uint32_t)currentPsp << 4;
    // As DOS does: the PSP's INT 22h-24h back into the vector table.
    SetVector(0x22, Peek16(psp + 0x0C), Peek16(psp + 0x0A));
    SetVector(0x23, Peek16(psp + 0x10), Peek16(psp + 0x0E));
    SetVector(0x24, Peek16(psp + 0x14), Peek16(psp + 0x12));
    uint16_t lines = 0;
    if (!(dosRegs.flags & FLAG_IF)) {
        Line().Text("left behind: interrupts disabled at the end").Send();
        ++lines;
    }
    FilesCloseAll();
    lines += ArenaReleaseAndCheck(currentPsp, currentPsp, environmentSegment);
    lines += StateReport();
    Line().Text("the program ended with exit code ").Dec(code).Text(lines ? "" : "; nothing left behind").Send();
    EndRun(code);
}

extern "C" [[noreturn]] void CpuFault(void) {
    const char* name = faultVector == 0x00   ? "#DE (divide error)"
                       : faultVector == 0x06 ? "#UD (invalid opcode)"
                       : faultVector == 0x0C ? "#SS (stack fault)"
                                             : "#GP (general protection)";
    Line l;
    l.Text("CPU fault ").Text(name).Text(", INT ").Hex(faultVector, 2).Text("h, at CS:IP ").Hex(faultCs, 4)
        .Text(":").Hex(faultIp, 4).Text(", bytes");
    uint32_t at = ((uint32_t)faultCs << 4) + faultIp;
    for (uint16_t i = 0; i < 8; ++i) l.Text(" ").Hex(Peek8(at + i), 2);
    l.Send();
    EndRun(REALPC_FAULT_BASE + faultVector);
}
