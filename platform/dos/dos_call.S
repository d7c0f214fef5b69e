// Software interrupts, far calls and the segment-limit probe of the DOS
// backend. Called from machine_dos.cpp; every routine is declared there with
// regparm(3): arguments in EAX, EDX, ECX; returns with retl.

    .code16
    .text

// MachineRegs field offsets (checked by static_asserts in machine_dos.cpp).
    .set R_EAX, 0
    .set R_EBX, 4
    .set R_ECX, 8
    .set R_EDX, 12
    .set R_ESI, 16
    .set R_EDI, 20
    .set R_EBP, 24
    .set R_DS, 28
    .set R_ES, 30
    .set R_FLAGS, 32

// void DosServiceCall(MachineRegs* regs /*EAX*/, uint32_t target /*EDX*/)
// Loads the register block (DS and ES too), far-calls segment:offset `target`
// (offset in the low half), stores the registers, DS, ES and FLAGS the service
// returned into the block and restores DS = ES = SS and DF = 0.
    .globl DosServiceCall
DosServiceCall:
    pushl   %ebp
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushl   %eax                    // 4(%esp): the register block
    pushl   %edx                    // 0(%esp): the far call target

    movl    %eax, %esi
    pushw   R_DS(%esi)
    pushw   R_ES(%esi)
    movl    R_EAX(%esi), %eax
    movl    R_EBX(%esi), %ebx
    movl    R_ECX(%esi), %ecx
    movl    R_EDX(%esi), %edx
    movl    R_EDI(%esi), %edi
    movl    R_EBP(%esi), %ebp
    movl    R_ESI(%esi), %esi
    popw    %es
    popw    %ds

    lcallw  *(%esp)                 // ESP base: read through SS

    pushfw
    pushw   %es
    pushw   %ds
    pushl   %esi
    movw    %ss, %si
    movw    %si, %ds
    movw    %si, %es
    cld
    movl    14(%esp), %esi          // the register block (above ESI, DS, ES, FLAGS, target)
    movl    %eax, R_EAX(%esi)
    movl    %ebx, R_EBX(%esi)
    movl    %ecx, R_ECX(%esi)
    movl    %edx, R_EDX(%esi)
    movl    %edi, R_EDI(%esi)
    movl    %ebp, R_EBP(%esi)
    popl    R_ESI(%esi)
    popw    R_DS(%esi)
    popw    R_ES(%esi)
    popw    R_FLAGS(%esi)

    addl    $8, %esp
    popl    %edi
    popl    %esi
    popl    %ebx
    popl    %ebp
    retl

// One stub per vector: INT n; RETF. DosServiceCall far-calls the stub of the
// wanted vector, so any vector is reached with a real INT instruction.
    .globl DosIntStubs
DosIntStubs:
    .set vec, 0
    .rept 256
    .byte 0xCD, vec, 0xCB
    .set vec, vec + 1
    .endr

// uint16_t DosLimitProbe(void)
// Reads one word at 0000:00010000h with a 32-bit offset while our own handler
// sits on INT 0Dh. With a 64 KiB limit on DS the read raises #GP; the handler
// skips the 3-byte read instruction and clears CX. Returns CX: 1 = the read
// worked, 0 = it faulted. The vector and FLAGS are as before.
    .globl DosLimitProbe
DosLimitProbe:
    pushl   %ebx
    pushfw
    cli
    xorw    %bx, %bx
    movw    %bx, %es
    movl    %es:0x34, %edx          // the INT 0Dh vector
    movw    $DosProbeHandler, %es:0x34
    movw    %cs, %es:0x36
    movl    $0x10000, %eax
    movw    $1, %cx
    movw    %bx, %ds
    .globl DosLimitProbeRead        // global for the map file and the tests
DosLimitProbeRead:
    movw    (%eax), %ax             // addr32 prefix, opcode, ModRM: 3 bytes
probe_after:
    .if probe_after - DosLimitProbeRead - 3
    .error "the probe's read instruction must be 3 bytes long"
    .endif
    movw    %ss, %bx
    movw    %bx, %ds
    movl    %edx, %es:0x34
    movw    %bx, %es
    popfw
    movzwl  %cx, %eax
    popl    %ebx
    retl

// INT 0Dh handler of the probe: resume after the faulting read, report failure.
DosProbeHandler:
    pushw   %bp
    movw    %sp, %bp
    addw    $3, 2(%bp)              // the return IP
    xorw    %cx, %cx
    popw    %bp
    iretw

// The program's INT 23h and INT 24h handlers (MachineGuardBreaks), in the code
// segment. DOS calls INT 23h after it has echoed "^C" for a Ctrl-C or
// Ctrl-Break; IRET makes it restart the DOS call it interrupted, so the break
// is ignored. DOS calls INT 24h for a critical error; AL = 03h fails the DOS
// call in progress, which then returns with carry set.
    .globl DosBreakHandler
DosBreakHandler:
    iretw

    .globl DosCriticalHandler
DosCriticalHandler:
    movb    $0x03, %al
    iretw
