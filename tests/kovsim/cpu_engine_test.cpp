// The cpu engine on small DOS programs assembled by hand: the loader (PSP,
// command tail, MZ header and relocations), interrupts into the virtual PC
// and into handlers the program installs, processor exceptions, ports, the
// XMS far call, the A20 gate, segment limits, the run's bounds and the disk
// folder's edge.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/kovsim/com_programs.h"
#include "tests/scenarios/kovsim_process.h"
#include "tools/kovsim/ending.h"
#include "vpc/board.h"
#include "vpc/pc.h"
#include "vpc/regs.h"

namespace kovsim_test {
namespace {

Bytes withText(Bytes code, const std::string& text) {
    code.insert(code.end(), text.begin(), text.end());
    return code;
}


// A minimal MZ program: the header's CS:IP skips an exit with code FFh at
// offset 0, and the data segment's value is a relocated immediate.
Bytes mzProgram() {
    Bytes image = {
        0xB8, 0xFF, 0x4C, 0xCD, 0x21,  // 0000: mov ax,4CFFh; int 21h (reached only if IP were ignored)
        0xB8, 0x02, 0x00,              // 0005: mov ax,0002h (relocated: + load segment)
        0x8E, 0xD8,                    // 0008: mov ds,ax
        0xB4, 0x09,                    // 000A: mov ah,09h
        0xBA, 0x00, 0x00,              // 000C: mov dx,0000h
        0xCD, 0x21,                    // 000F: int 21h
        0xB8, 0x07, 0x4C,              // 0011: mov ax,4C07h
        0xCD, 0x21,                    // 0014: int 21h
    };
    image.resize(0x20, 0x00);
    const std::string text = "mz ok$";
    image.insert(image.end(), text.begin(), text.end());
    const uint16_t fileSize = static_cast<uint16_t>(0x20 + image.size());
    Bytes header(0x20, 0);
    auto put = [&](size_t at, uint16_t v) {
        header[at] = static_cast<uint8_t>(v);
        header[at + 1] = static_cast<uint8_t>(v >> 8);
    };
    header[0] = 'M';
    header[1] = 'Z';
    put(0x02, fileSize % 512);
    put(0x04, static_cast<uint16_t>((fileSize + 511) / 512));
    put(0x06, 1);       // one relocation
    put(0x08, 2);       // header paragraphs
    put(0x0A, 0x10);    // min alloc: the stack
    put(0x0C, 0xFFFF);  // max alloc
    put(0x0E, 3);       // SS: the paragraph after the image
    put(0x10, 0x100);   // SP
    put(0x14, 5);       // IP
    put(0x16, 0);       // CS
    put(0x18, 0x1C);    // relocation table
    put(0x1C, 0x0006);  // relocation: offset 6, segment 0
    put(0x1E, 0x0000);
    // Byte by byte: g++ 12 takes a range insert here for a read past an
    // empty region (-Wstringop-overread).
    for (uint8_t b : image) header.push_back(b);
    return header;
}

struct ProgramCase {
    const char* name;
    Bytes program;
    std::vector<std::string> args;
    std::string out;
    int status;
    const char* fileName = "PROG.COM";
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class CpuEnginePrograms : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(CpuEnginePrograms, PrintAndExitAsOnDos) {
    const ProgramCase& c = GetParam();
    TempDir dir;
    ProcessResult r = RunProgram(dir, c.program, c.args, {}, c.fileName);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.signal, 0);
}

const ProgramCase kPrograms[] = {
    {"print_and_exit_code",
     withText({0xB4, 0x09,              // mov ah,09h
               0xBA, 0x0C, 0x01,        // mov dx,010Ch
               0xCD, 0x21,              // int 21h
               0xB8, 0x2A, 0x4C,        // mov ax,4C2Ah
               0xCD, 0x21},             // int 21h
              "hello, dos\r\n$"),
     {}, "hello, dos\n", 0x2A},  // the virtual DOS shows CR LF line ends as LF
    {"command_tail_in_psp",
     {0x8A, 0x0E, 0x80, 0x00,           // mov cl,[0080h]
      0x30, 0xED,                       // xor ch,ch
      0xBE, 0x81, 0x00,                 // mov si,0081h
      0x01, 0xCE,                       // add si,cx
      0xC6, 0x04, 0x24,                 // mov byte [si],'$'
      0xB4, 0x09,                       // mov ah,09h
      0xBA, 0x81, 0x00,                 // mov dx,0081h
      0xCD, 0x21,                       // int 21h
      0xB8, 0x00, 0x4C,                 // mov ax,4C00h
      0xCD, 0x21},                      // int 21h
     {"/iDEMO.ROM", "/pV"}, " /iDEMO.ROM /pV", 0},
    // Walks the environment block past its variables and the count word and
    // writes the program's path (AH=40h to handle 1).
    {"program_path_in_environment",
     {0x8E, 0x06, 0x2C, 0x00,            // 100: mov es,[002Ch]
      0x31, 0xFF, 0x30, 0xC0, 0xFC,      // 104: xor di,di; xor al,al; cld
      0xB9, 0xFF, 0xFF, 0xF2, 0xAE,      // 109: mov cx,FFFFh; repne scasb
      0x26, 0x80, 0x3D, 0x00,            // 10E: cmp byte es:[di],0
      0x75, 0xF5,                        // 112: jne 109h
      0x83, 0xC7, 0x03,                  // 114: add di,3
      0x89, 0xFA,                        // 117: mov dx,di
      0xB9, 0xFF, 0xFF, 0xF2, 0xAE,      // 119: mov cx,FFFFh; repne scasb
      0x29, 0xD7, 0x4F, 0x89, 0xF9,      // 11E: sub di,dx; dec di; mov cx,di
      0x06, 0x1F,                        // 123: push es; pop ds
      0xBB, 0x01, 0x00, 0xB4, 0x40,      // 125: mov bx,1; mov ah,40h
      0xCD, 0x21,                        // 12A: int 21h
      0xB8, 0x00, 0x4C, 0xCD, 0x21},     // 12C: mov ax,4C00h; int 21h
     {}, "C:\\PROG.COM", 0},
    {"mz_header_entry_and_relocation", mzProgram(), {}, "mz ok", 7, "PROG.EXE"},
    {"cmos_through_ports",
     {0xB0, 0x40, 0xE6, 0x70,           // mov al,40h; out 70h,al
      0xB0, 0x5A, 0xE6, 0x71,           // mov al,5Ah; out 71h,al
      0xB0, 0x40, 0xE6, 0x70,           // mov al,40h; out 70h,al
      0xE4, 0x71,                       // in al,71h
      0xB4, 0x4C, 0xCD, 0x21},          // mov ah,4Ch; int 21h
     {}, "", 0x5A},
    // A20 off: FFFF:0010 is 0:0000; after INT 15h AX=2401h it is 100000h.
    // Exit code = [0:0] after the first write + [0:0] after the second + the
    // byte at FFFF:0010: 11h + 11h + 22h.
    {"a20_gate_wraps_then_reaches_hma",
     {0xB8, 0xFF, 0xFF, 0x8E, 0xC0,     // mov ax,FFFFh; mov es,ax
      0x31, 0xC0, 0x8E, 0xD8,           // xor ax,ax; mov ds,ax
      0x26, 0xC6, 0x06, 0x10, 0x00, 0x11,  // mov byte es:[0010h],11h
      0x8A, 0x1E, 0x00, 0x00,           // mov bl,[0000h]
      0xB8, 0x01, 0x24, 0xCD, 0x15,     // mov ax,2401h; int 15h
      0x26, 0xC6, 0x06, 0x10, 0x00, 0x22,  // mov byte es:[0010h],22h
      0x8A, 0x3E, 0x00, 0x00,           // mov bh,[0000h]
      0x26, 0x8A, 0x0E, 0x10, 0x00,     // mov cl,es:[0010h]
      0x88, 0xD8, 0x00, 0xF8, 0x00, 0xC8,  // mov al,bl; add al,bh; add al,cl
      0xB4, 0x4C, 0xCD, 0x21},          // mov ah,4Ch; int 21h
     {}, "", 0x44},
    // The program takes over INT 21h, counts AH=09h calls and chains to the
    // old vector (the virtual PC's stub), which must still reach DOS.
    {"hooked_int21_chains_to_dos",
     withText({0x31, 0xC0, 0x8E, 0xC0,                    // 100: xor ax,ax; mov es,ax
               0x26, 0xA1, 0x84, 0x00, 0xA3, 0x52, 0x01,  // 104: mov ax,es:[84h]; mov [old],ax
               0x26, 0xA1, 0x86, 0x00, 0xA3, 0x54, 0x01,  // 10B: mov ax,es:[86h]; mov [old+2],ax
               0xFA,                                      // 112: cli
               0x26, 0xC7, 0x06, 0x84, 0x00, 0x43, 0x01,  // 113: mov word es:[84h],handler
               0x26, 0x8C, 0x0E, 0x86, 0x00,              // 11A: mov es:[86h],cs
               0xFB,                                      // 11F: sti
               0xB4, 0x09, 0xBA, 0x57, 0x01, 0xCD, 0x21,  // 120: mov ah,9; mov dx,msg; int 21h
               0xB4, 0x09, 0xBA, 0x57, 0x01, 0xCD, 0x21,  // 127: the same again
               0xA1, 0x52, 0x01, 0x26, 0xA3, 0x84, 0x00,  // 12E: restore the vector
               0xA1, 0x54, 0x01, 0x26, 0xA3, 0x86, 0x00,  // 135:
               0xA0, 0x56, 0x01,                          // 13C: mov al,[count]
               0xB4, 0x4C, 0xCD, 0x21,                    // 13F: mov ah,4Ch; int 21h
               0x80, 0xFC, 0x09,                          // 143: handler: cmp ah,9
               0x75, 0x05,                                // 146: jne 14Dh
               0x2E, 0xFE, 0x06, 0x56, 0x01,              // 148: inc byte cs:[count]
               0x2E, 0xFF, 0x2E, 0x52, 0x01,              // 14D: jmp far cs:[old]
               0x00, 0x00, 0x00, 0x00,                    // 152: old
               0x00},                                     // 156: count
              "hi$"),                                     // 157: msg
     {}, "hihi", 2},
    // Three divide errors, each handled by the program's INT 0 handler, which
    // skips the DIV. Without the exception-in-flight workaround the second
    // would arrive as a double fault.
    {"repeated_faults_reach_the_programs_handler",
     {0x31, 0xC0, 0x8E, 0xC0,                    // 100: xor ax,ax; mov es,ax
      0x26, 0xC7, 0x06, 0x00, 0x00, 0x1F, 0x01,  // 104: mov word es:[0],handler
      0x26, 0x8C, 0x0E, 0x02, 0x00,              // 10B: mov es:[2],cs
      0x30, 0xDB,                                // 110: xor bl,bl
      0xF6, 0xF3, 0xF6, 0xF3, 0xF6, 0xF3,        // 112: div bl (three times)
      0xA0, 0x2D, 0x01,                          // 118: mov al,[count]
      0xB4, 0x4C, 0xCD, 0x21,                    // 11B: mov ah,4Ch; int 21h
      0x55, 0x89, 0xE5,                          // 11F: handler: push bp; mov bp,sp
      0x83, 0x46, 0x02, 0x02,                    // 122: add word [bp+2],2
      0x2E, 0xFE, 0x06, 0x2D, 0x01,              // 126: inc byte cs:[count]
      0x5D, 0xCF,                                // 12B: pop bp; iret
      0x00},                                     // 12D: count
     {}, "", 3},
    // The segment-limit probe as the program makes it: with its own INT 0Dh
    // handler in place, a read at 0000:00010000h with a 32-bit offset. With
    // DS's real-mode 64 KiB limit it must fault (CX=0); after loading DS from
    // a 4 GiB descriptor and returning to real mode it must not (CX=1).
    // Exit code = first result + 2 * second result.
    {"segment_limit_probe_before_and_after_flat_mode",
     {0x31, 0xDB, 0x8E, 0xC3,                          // 100: xor bx,bx; mov es,bx
      0x26, 0xC7, 0x06, 0x34, 0x00, 0x6C, 0x01,        // 104: mov word es:[34h],handler
      0x26, 0x8C, 0x0E, 0x36, 0x00,                    // 10B: mov es:[36h],cs
      0xE8, 0x46, 0x00,                                // 110: call probe
      0x88, 0xCA,                                      // 113: mov dl,cl
      0x8C, 0xC8, 0x66, 0x0F, 0xB7, 0xC0,              // 115: mov ax,cs; movzx eax,ax
      0x66, 0xC1, 0xE0, 0x04,                          // 11B: shl eax,4
      0x66, 0x05, 0x80, 0x01, 0x00, 0x00,              // 11F: add eax,gdt
      0x66, 0xA3, 0x7A, 0x01,                          // 125: mov [gdtr+2],eax
      0x0F, 0x01, 0x16, 0x78, 0x01,                    // 129: lgdt [gdtr]
      0xFA, 0x0F, 0x20, 0xC0, 0x0C, 0x01,              // 12E: cli; mov eax,cr0; or al,1
      0x0F, 0x22, 0xC0, 0xEB, 0x00,                    // 134: mov cr0,eax; jmp $+2
      0xBB, 0x08, 0x00, 0x8E, 0xDB,                    // 139: mov bx,8; mov ds,bx
      0x24, 0xFE, 0x0F, 0x22, 0xC0, 0xEB, 0x00,        // 13E: and al,FEh; mov cr0,eax; jmp $+2
      0x8C, 0xCB, 0x8E, 0xDB, 0xFB,                    // 145: mov bx,cs; mov ds,bx; sti
      0xE8, 0x0C, 0x00,                                // 14A: call probe
      0x88, 0xCE, 0x00, 0xF6, 0x00, 0xF2, 0x88, 0xD0,  // 14D: mov dh,cl; add dh,dh; add dl,dh; mov al,dl
      0xB4, 0x4C, 0xCD, 0x21,                          // 155: mov ah,4Ch; int 21h
      0xB9, 0x01, 0x00, 0x1E,                          // 159: probe: mov cx,1; push ds
      0x66, 0xB8, 0x00, 0x00, 0x01, 0x00,              // 15D: mov eax,10000h
      0x31, 0xDB, 0x8E, 0xDB,                          // 163: xor bx,bx; mov ds,bx
      0x67, 0x8B, 0x00,                                // 167: mov ax,[eax]
      0x1F, 0xC3,                                      // 16A: pop ds; ret
      0x55, 0x89, 0xE5, 0x83, 0x46, 0x02, 0x03,        // 16C: handler: push bp; mov bp,sp; add word [bp+2],3
      0x31, 0xC9, 0x5D, 0xCF,                          // 173: xor cx,cx; pop bp; iret
      0x00,                                            // 177:
      0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 178: gdtr (limit, base)
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 180: gdt: null descriptor
      0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0x8F, 0x00}, // 188: 08h: data, 4 GiB
     {}, "", 2},
    {"int20_ends_with_code_zero", {0xCD, 0x20}, {}, "", 0},
};

INSTANTIATE_TEST_SUITE_P(Loader, CpuEnginePrograms, ::testing::ValuesIn(kPrograms),
                         [](const ::testing::TestParamInfo<ProgramCase>& i) { return std::string(i.param.name); });

// Real-mode segment limits where only an offset beyond FFFFh reaches (above
// 1 MiB + 64 KiB): a 386 raises #GP (#SS through SS) unless the segment got a
// larger limit in protected mode; a real-mode load keeps the limit. The fault
// names the address, the segment and the instruction.
struct LimitCase {
    const char* name;
    Bytes code;
    int status;                         // the exit code, or kStatusFault
    std::vector<std::string> message;   // pieces of the fault's message
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class CpuEngineSegmentLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(CpuEngineSegmentLimits, AccessAboveTheLine) {
    const LimitCase& c = GetParam();
    TempDir dir;
    ProcessResult r = RunProgram(dir, FlatProgram(c.code), {});
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string& piece : c.message) EXPECT_NE(r.err.find(piece), std::string::npos) << piece << "\n" << r.err;
}

const Bytes kEbxAboveTheLine = MovImm32(3, 0x110000);
const Bytes kDsZero = {0x31, 0xC0, 0x8E, 0xD8};           // xor ax,ax; mov ds,ax (a real-mode load)
const Bytes kReadDword = {0x67, 0x66, 0x8B, 0x03};        // mov eax,[ebx]
const Bytes kWriteByte = {0x67, 0xC6, 0x03, 0x5A};        // mov byte [ebx],5Ah
const Bytes kReadByte = {0x67, 0x8A, 0x03};               // mov al,[ebx]

// ":01xx (bytes)" of the instruction after `before` bytes of code.
std::string At(size_t before, const char* bytes) {
    char b[64];
    std::snprintf(b, sizeof b, ":%04zX (%s)", 0x100 + before, bytes);
    return b;
}

const LimitCase kLimitCases[] = {
    {"read_in_plain_real_mode", kEbxAboveTheLine + kDsZero + kReadDword, kovsim::kStatusFault,
     {"read of 4 bytes at 00110000h through DS (offset 00110000h, limit 0000FFFFh, #GP)", At(10, "67 66 8B 03")}},
    {"write_in_plain_real_mode", kEbxAboveTheLine + kDsZero + kWriteByte, kovsim::kStatusFault,
     {"write of 1 byte at 00110000h through DS", At(10, "67 C6 03 5A")}},
    // Above the demo board's 17 MiB: no memory there, and still the limit.
    {"read_above_installed_memory_in_plain_real_mode", MovImm32(3, 0x02000000) + kDsZero + kReadDword,
     kovsim::kStatusFault, {"read of 4 bytes at 02000000h through DS", At(10, "67 66 8B 03")}},
    {"write_above_installed_memory_in_plain_real_mode", MovImm32(3, 0x02000000) + kDsZero + kWriteByte,
     kovsim::kStatusFault, {"write of 1 byte at 02000000h through DS", At(10, "67 C6 03 5A")}},
    {"write_and_read_in_flat_real_mode", FlatOn() + kEbxAboveTheLine + kDsZero + kWriteByte + kReadByte, 0x5A, {}},
    {"read_after_leaving_flat_real_mode", FlatOn() + FlatOff() + kEbxAboveTheLine + kDsZero + kReadDword,
     kovsim::kStatusFault, {"limit 0000FFFFh, #GP", At(2 * FlatOn().size() + 10, "67 66 8B 03")}},
    {"write_after_leaving_flat_real_mode", FlatOn() + FlatOff() + kEbxAboveTheLine + kDsZero + kWriteByte,
     kovsim::kStatusFault, {"write of 1 byte at 00110000h through DS"}},
    // Flat real mode gives DS and ES 4 GiB; FS and SS keep 64 KiB.
    {"write_through_fs_in_flat_real_mode",
     FlatOn() + kEbxAboveTheLine + Bytes{0x31, 0xC0, 0x8E, 0xE0, 0x64, 0x67, 0xC6, 0x03, 0x5A}, kovsim::kStatusFault,
     {"through FS (offset 00110000h, limit 0000FFFFh, #GP)", At(FlatOn().size() + 10, "64 67 C6 03 5A")}},
    {"write_through_ss_in_flat_real_mode", FlatOn() + MovImm32(5, 0x110000) + Bytes{0x67, 0xC6, 0x45, 0x00, 0x5A},
     kovsim::kStatusFault, {"through SS (offset 00110000h, limit 0000FFFFh, #SS)"}},
    // INT 21h AX=3521h gives ES = 0050h (the vector's stub): a service that
    // changes ES leaves its 4 GiB limit, as a real-mode load does. (The write
    // of CR0 after it makes the engine read the limits from the processor.)
    {"limit_kept_when_a_service_returns_es",
     FlatOn() + Bytes{0xB8, 0x21, 0x35, 0xCD, 0x21, 0x0F, 0x20, 0xC0, 0x0F, 0x22, 0xC0} +
         MovImm32(7, 0x110000 - 0x500) + Bytes{0x26, 0x67, 0xC6, 0x07, 0x5A, 0x26, 0x67, 0x8A, 0x07},
     0x5A, {}},
};

INSTANTIATE_TEST_SUITE_P(Table, CpuEngineSegmentLimits, ::testing::ValuesIn(kLimitCases),
                         [](const ::testing::TestParamInfo<LimitCase>& i) { return std::string(i.param.name); });

TEST(CpuEngine, XmsEntryPointIsServedByTheVirtualDriver) {
    // What the driver answers to function 08h on the demo board.
    TempDir scratch;
    vpc::Pc pc(vpc::DemoBoard(), scratch.path());
    vpc::Regs q;
    q.eax = 0x0800;
    pc.farCall(pc.xmsEntry(), q);
    ASSERT_NE(q.ax(), 0);

    const Bytes program = {
        0xB8, 0x00, 0x43, 0xCD, 0x2F,  // 100: mov ax,4300h; int 2Fh
        0x3C, 0x80, 0x75, 0x1A,        // 105: cmp al,80h; jne 123h
        0xB8, 0x10, 0x43, 0xCD, 0x2F,  // 109: mov ax,4310h; int 2Fh
        0x89, 0x1E, 0x28, 0x01,        // 10E: mov [entry],bx
        0x8C, 0x06, 0x2A, 0x01,        // 112: mov [entry+2],es
        0xB4, 0x08,                    // 116: mov ah,08h
        0xFF, 0x1E, 0x28, 0x01,        // 118: call far [entry]
        0x88, 0xE0,                    // 11C: mov al,ah
        0xB4, 0x4C, 0xCD, 0x21,        // 11E: mov ah,4Ch; int 21h
        0x90,                          // 122:
        0xB8, 0xFF, 0x4C, 0xCD, 0x21,  // 123: mov ax,4CFFh; int 21h
        0x00, 0x00, 0x00, 0x00,        // 128: entry
    };
    TempDir dir;
    ProcessResult r = RunProgram(dir, program, {}, {"--log", dir.file("log")});
    EXPECT_EQ(r.status, q.ax() >> 8) << r.err;
    EXPECT_NE(ReadFile(dir.file("log")).find("\"kind\":\"far_call\""), std::string::npos);
}

// The program's link map names its probe read: that instruction is checked
// even when the handler was put in place just before it, in the same
// translated block, and a write beyond the limit does not happen.
TEST(CpuEngine, ProbeNamedByTheLinkMapFaultsBeforeItRuns) {
    TempDir dir;
    const Bytes program = {
        0x31, 0xDB, 0x8E, 0xC3,                          // 100: xor bx,bx; mov es,bx
        0x26, 0xC7, 0x06, 0x34, 0x00, 0x2C, 0x01,        // 104: mov word es:[34h],handler
        0x26, 0x8C, 0x0E, 0x36, 0x00,                    // 10B: mov es:[36h],cs
        0x66, 0xB8, 0x00, 0x00, 0x01, 0x00,              // 110: mov eax,10000h
        0x31, 0xDB, 0x8E, 0xDB,                          // 116: xor bx,bx; mov ds,bx
        0x67, 0xC6, 0x00, 0x77,                          // 11A: mov byte [eax],77h
        0xBB, 0x00, 0x10, 0x8E, 0xDB,                    // 11E: mov bx,1000h; mov ds,bx
        0xA0, 0x00, 0x00,                                // 123: mov al,[0000h]
        0xB4, 0x4C, 0xCD, 0x21,                          // 126: mov ah,4Ch; int 21h
        0x00, 0x00,                                      // 12A:
        0x55, 0x89, 0xE5, 0x83, 0x46, 0x02, 0x04,        // 12C: handler: push bp; mov bp,sp; add word [bp+2],4
        0xFE, 0x06, 0x01, 0x00,                          // 133: inc byte [0001h] (DS=0: 0000:0001)
        0x5D, 0xCF,                                      // 137: pop bp; iret
    };
    WriteFile(dir.file("probe.map"), "                0x0000011a                DosLimitProbeRead\n");
    ProcessResult r = RunProgram(dir, program, {}, {}, "PROBE.COM");
    EXPECT_EQ(r.status, 0) << "the write beyond the limit happened: " << r.err;
}

// Under a protected-mode host (board protectedMode) SMSW reads PE set.
TEST(CpuEngine, StatusWordShowsAProtectedModeHost) {
    TempDir dir;
    WriteFile(dir.file("host.toml"), "name = \"under-a-host\"\nprotectedMode = true\n");
    // smsw ax; and al,1; mov ah,4Ch; int 21h
    const Bytes program = {0x0F, 0x01, 0xE0, 0x24, 0x01, 0xB4, 0x4C, 0xCD, 0x21};
    EXPECT_EQ(RunProgram(dir, program, {}).status, 0);
    ProcessResult hosted = RunProgram(dir, program, {}, {"--board", dir.file("host.toml")});
    EXPECT_EQ(hosted.status, 1) << hosted.err;
}

TEST(CpuEngine, RawConsoleKeepsTheProgramsBytes) {
    TempDir dir;
    // mov ah,09h; mov dx,010Ch; int 21h; mov ax,4C00h; int 21h
    const Bytes program = withText({0xB4, 0x09, 0xBA, 0x0C, 0x01, 0xCD, 0x21, 0xB8, 0x00, 0x4C, 0xCD, 0x21},
                                   "a\r\nb\rc$");
    EXPECT_EQ(RunProgram(dir, program, {}, {"--raw-console"}).out, "a\r\nb\rc");
    EXPECT_EQ(RunProgram(dir, program, {}).out, "a\nb\rc");
}

TEST(CpuEngine, FaultWithoutHandlerEndsTheRunAsAFault) {
    TempDir dir;
    ProcessResult r = RunProgram(dir, {0x30, 0xDB, 0xF6, 0xF3}, {}, {"--status-file", dir.file("status")});
    EXPECT_EQ(r.status, kovsim::kStatusFault);
    EXPECT_NE(r.err.find("#DE"), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(dir.file("status")).find("\"ending\":\"fault\""), std::string::npos);
}

TEST(CpuEngine, InvalidInstructionEndsTheRunAsAFault) {
    TempDir dir;
    ProcessResult r = RunProgram(dir, {0x0F, 0x0B}, {});  // UD2
    EXPECT_EQ(r.status, kovsim::kStatusFault);
    EXPECT_NE(r.err.find("invalid instruction"), std::string::npos) << r.err;
}

// With A20 off, a flat access (a 32-bit offset through a segment with a
// 4 GiB limit) into an odd megabyte reaches the megabyte below: kovsim reports
// it as left behind, as the native engine's model does. A real-mode address
// through segment FFFFh wraps the same way on purpose (how a program tests
// the gate) and is not counted; with A20 on nothing wraps.
const Bytes kRealModeWrap = {
    0x06, 0xB8, 0xFF, 0xFF, 0x8E, 0xC0,  // 100: push es; mov ax,FFFFh; mov es,ax
    0x26, 0xA0, 0x10, 0x70,              // 106: mov al,es:[7010h] (107000h, with A20 off 7000h)
    0x07,                                // 10A: pop es
};
const Bytes kFlatAccess = {
    0x8C, 0xC8, 0x66, 0x0F, 0xB7, 0xC0,              // 10B: mov ax,cs; movzx eax,ax
    0x66, 0xC1, 0xE0, 0x04,                          // 111: shl eax,4
    0x66, 0x05, 0x5A, 0x01, 0x00, 0x00,              // 115: add eax,gdt
    0x66, 0xA3, 0x54, 0x01,                          // 11B: mov [gdtr+2],eax
    0x0F, 0x01, 0x16, 0x52, 0x01,                    // 11F: lgdt [gdtr]
    0xFA, 0x0F, 0x20, 0xC0, 0x0C, 0x01,              // 124: cli; mov eax,cr0; or al,1
    0x0F, 0x22, 0xC0, 0xEB, 0x00,                    // 12A: mov cr0,eax; jmp $+2
    0xBB, 0x08, 0x00, 0x8E, 0xDB,                    // 12F: mov bx,8; mov ds,bx
    0x24, 0xFE, 0x0F, 0x22, 0xC0, 0xEB, 0x00,        // 134: and al,FEh; mov cr0,eax; jmp $+2
    0x31, 0xDB, 0x8E, 0xDB,                          // 13B: xor bx,bx; mov ds,bx
    0x66, 0xBF, 0x04, 0x00, 0x10, 0x00,              // 13F: mov edi,00100004h
    0x67, 0x8A, 0x07,                                // 145: mov al,[edi]
    0x8C, 0xCB, 0x8E, 0xDB, 0xFB,                    // 148: mov bx,cs; mov ds,bx; sti
};
const Bytes kExit = {0xB8, 0x00, 0x4C, 0xCD, 0x21};  // mov ax,4C00h; int 21h (14Dh in the full program)
const Bytes kGdt = {
    0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 152: gdtr (limit, base), padding
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,  // 15A: gdt: null descriptor
    0xFF, 0xFF, 0x00, 0x00, 0x00, 0x92, 0x8F, 0x00,  // 162: 08h: data, 4 GiB
};

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct WrapCase {
    const char* name;
    Bytes program;
    std::string board;
    bool reported;
};

class CpuEngineA20Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(CpuEngineA20Wrap, FlatAccessesWithA20OffAreLeftBehind) {
    const WrapCase& c = GetParam();
    TempDir dir;
    std::vector<std::string> options{"--status-file", dir.file("status")};
    if (!c.board.empty()) {
        WriteFile(dir.file("board.toml"), c.board);
        options.insert(options.end(), {"--board", dir.file("board.toml")});
    }
    ProcessResult r = RunProgram(dir, c.program, {}, options);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string status = ReadFile(dir.file("status"));
    const std::string line = "A20 off during a flat access: 00100004h reached the megabyte below";
    EXPECT_EQ(status.find(line) != std::string::npos, c.reported) << status;
    EXPECT_EQ(status.find("A20 off during") == status.rfind("A20 off during"), true) << "reported twice: " << status;
    EXPECT_EQ(r.err.find("kovsim: left behind: " + line) != std::string::npos, c.reported) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Gate, CpuEngineA20Wrap,
    ::testing::Values(
        WrapCase{"flat_access_with_a20_off", concat({kRealModeWrap, kFlatAccess, kExit, kGdt}),
                 "", true},
        WrapCase{"real_mode_wrap_alone", concat({kRealModeWrap, kExit}), "", false},
        WrapCase{"flat_access_with_a20_on", concat({kRealModeWrap, kFlatAccess, kExit, kGdt}),
                 "name = \"a20-on\"\na20AtStart = true\n", false}),
    [](const ::testing::TestParamInfo<WrapCase>& i) { return std::string(i.param.name); });

// A program that loops for ever ends at the run's bound, with a message.
struct BoundCase {
    const char* name;
    std::vector<std::string> options;
};

class CpuEngineBounds : public ::testing::TestWithParam<BoundCase> {};

TEST_P(CpuEngineBounds, EndlessLoopEndsAtTheBound) {
    TempDir dir;
    std::vector<std::string> options = GetParam().options;
    options.insert(options.end(), {"--status-file", dir.file("status")});
    ProcessResult r = RunProgram(dir, {0xEB, 0xFE}, {}, options);  // jmp $
    EXPECT_EQ(r.status, kovsim::kStatusTimeout);
    EXPECT_NE(r.err.find("kovsim: time-out"), std::string::npos) << r.err;
    EXPECT_NE(ReadFile(dir.file("status")).find("\"ending\":\"timeout\""), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Bounds, CpuEngineBounds,
                         ::testing::Values(BoundCase{"wall_time", {"--max-seconds", "0.5"}},
                                           BoundCase{"instructions", {"--max-instructions", "100000"}}),
                         [](const ::testing::TestParamInfo<BoundCase>& i) { return std::string(i.param.name); });

// A name that would leave the disk folder is refused with a DOS error and no
// file appears outside; the same program creates a file inside.
struct PathCase {
    const char* name;
    std::string dosName;
    bool inside;
};

class CpuEngineDiskEdge : public ::testing::TestWithParam<PathCase> {};

TEST_P(CpuEngineDiskEdge, CreateOutsideTheFolderIsRefused) {
    const PathCase& c = GetParam();
    TempDir root;
    const std::string disk = root.file("disk");
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((disk + "/SUB").c_str(), 0755), 0);
    TempDir prog;
    // mov ah,3Ch; xor cx,cx; mov dx,name; int 21h; jc +2; xor ax,ax; mov ah,4Ch; int 21h
    Bytes program = {0xB4, 0x3C, 0x31, 0xC9, 0xBA, 0x12, 0x01, 0xCD, 0x21, 0x72, 0x02,
                     0x31, 0xC0, 0xB4, 0x4C, 0xCD, 0x21, 0x90};
    program.insert(program.end(), c.dosName.begin(), c.dosName.end());
    program.push_back(0);
    WriteFile(prog.file("PROG.COM"), str(program));
    ProcessResult r = RunKovsim({"--engine", "cpu", "--program", prog.file("PROG.COM"), "--disk", disk}, disk);
    if (c.inside) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(FileExists(disk + "/INSIDE.TXT"));
    } else {
        EXPECT_NE(r.status, 0) << "the create was not refused";
        EXPECT_LT(r.status, 0x20) << "not a DOS error code: " << r.err;
        EXPECT_FALSE(FileExists(root.file("ESCAPE.TXT")));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, CpuEngineDiskEdge,
                         ::testing::Values(PathCase{"inside", "INSIDE.TXT", true},
                                           PathCase{"parent", "..\\ESCAPE.TXT", false},
                                           PathCase{"through_sub", "SUB\\..\\..\\ESCAPE.TXT", false},
                                           PathCase{"root_parent", "C:\\..\\ESCAPE.TXT", false}),
                         [](const ::testing::TestParamInfo<PathCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace kovsim_test
