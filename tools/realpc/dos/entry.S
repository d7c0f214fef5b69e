// The test DOS's entry points: start-up, the interrupt handlers it installs
// (INT 20h, 21h, 22h-24h, 2Fh, the CPU faults), the start of the program,
// and the few routines that C++ cannot express (BIOS calls, far copies, the
// segment-limit probes, the power-off).
//
// C++ functions are called with calll and take their arguments in EAX, EDX,
// ECX (-mregparm=3); they keep EBX, ESI, EDI, EBP. The DOS runs with
// CS = DS = ES = SS = 0800h.
    .code16
    .set DOS_SEGMENT, 0x0800

    .section .text.start, "ax"
    .globl _start
_start:
    cli
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    movl    $__stack_top, %esp
    cld
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb
    movb    %dl, bootDrive
    sti
    calll   KernelMain
9:  cli
    hlt
    jmp     9b

    .text

// --- INT 21h: the caller's registers into dosRegs, the DOS's own stack, the
// --- dispatcher; back with dosRegs and the carry and zero flags it set.
    .globl Int21Entry
Int21Entry:
    movl    %eax, %cs:dosRegs+0
    movl    %ebx, %cs:dosRegs+4
    movl    %ecx, %cs:dosRegs+8
    movl    %edx, %cs:dosRegs+12
    movl    %esi, %cs:dosRegs+16
    movl    %edi, %cs:dosRegs+20
    movl    %ebp, %cs:dosRegs+24
    movw    %ds, %cs:dosRegs+28
    movw    %es, %cs:dosRegs+30
    movw    %fs, %cs:dosRegs+38
    movw    %gs, %cs:dosRegs+40
    movw    %sp, %bp
    movw    (%bp), %ax
    movw    %ax, %cs:dosRegs+34     // IP after the INT
    movw    2(%bp), %ax
    movw    %ax, %cs:dosRegs+36     // CS
    movw    4(%bp), %ax
    movw    %ax, %cs:dosRegs+32     // FLAGS
    movw    %ss, %cs:callerSs
    movl    %esp, %cs:callerEsp
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    movl    $__stack_top, %esp
    cld
    sti
    calll   Int21Dispatch
    cli
    movw    callerSs, %ss
    movl    callerEsp, %esp
    movw    %sp, %bp
    movw    4(%bp), %ax
    andw    $~0x0041, %ax
    movw    dosRegs+32, %bx
    andw    $0x0041, %bx
    orw     %bx, %ax
    movw    %ax, 4(%bp)
    movl    dosRegs+0, %eax
    movl    dosRegs+4, %ebx
    movl    dosRegs+8, %ecx
    movl    dosRegs+12, %edx
    movl    dosRegs+16, %esi
    movl    dosRegs+20, %edi
    movl    dosRegs+24, %ebp
    movw    dosRegs+30, %es
    movw    dosRegs+38, %fs
    movw    dosRegs+40, %gs
    movw    %cs:dosRegs+28, %ds
    iret

// INT 20h ends the program with code 0, as INT 21h AH=4Ch AL=0 would.
    .globl Int20Entry
Int20Entry:
    movw    $0x4C00, %ax
    jmp     Int21Entry

// INT 2Fh: AX=4300h (is an XMS driver installed?) gets AL=0, no; every other
// function comes back as it went.
    .globl Int2FEntry
Int2FEntry:
    cmpw    $0x4300, %ax
    jne     1f
    xorb    %al, %al
1:  iret

// INT 23h: a break is ignored. INT 24h: a critical error fails the call.
// INT 22h: nobody jumps here; DOS keeps its address in the PSP.
    .globl Int23Entry, Int24Entry, Int22Entry
Int23Entry:
    iret
Int24Entry:
    movb    $3, %al
    iret
Int22Entry:
    movw    $0x4C00, %ax
    jmp     Int21Entry

// --- CPU faults. INT 0Ch and 0Dh are also IRQ 4 and 5: when the master PIC
// --- has that IRQ in service, the old vector gets it.
    .globl Fault00, Fault06, Fault0C, Fault0D
Fault00:
    pushw   $0x00
    jmp     FaultCommon
Fault06:
    pushw   $0x06
    jmp     FaultCommon
Fault0C:
    pushw   %ax
    movb    $0x0B, %al              // OCW3: read the in-service register
    outb    %al, $0x20
    inb     $0x20, %al
    testb   $0x10, %al
    popw    %ax
    jz      1f
    ljmp    *%cs:oldInt0C
1:  pushw   $0x0C
    jmp     FaultCommon
Fault0D:
    cmpb    $0, %cs:probeActive
    jne     2f
    pushw   %ax
    movb    $0x0B, %al
    outb    %al, $0x20
    inb     $0x20, %al
    testb   $0x20, %al
    popw    %ax
    jz      1f
    ljmp    *%cs:oldInt0D
1:  pushw   $0x0D
    jmp     FaultCommon
2:  pushw   %bp                     // the limit probe's read faulted: skip it
    movw    %sp, %bp
    pushw   %ax
    movw    %cs:probeSkip, %ax
    addw    %ax, 2(%bp)
    popw    %ax
    movb    $0, %cs:probeOk
    popw    %bp
    iret

// The faulting stack holds the vector, IP, CS and FLAGS; they are kept before
// the DOS's stack is taken (the fault may have come from the DOS itself).
FaultCommon:
    movw    %sp, %bp
    movw    (%bp), %ax
    movw    %ax, %cs:faultVector
    movw    2(%bp), %ax
    movw    %ax, %cs:faultIp
    movw    4(%bp), %ax
    movw    %ax, %cs:faultCs
    movw    %cs, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movw    %ax, %ss
    movl    $__stack_top, %esp
    cld
    calll   CpuFault
9:  cli
    hlt
    jmp     9b

// --- RunProgram(LaunchState*): the program's registers and stack, IRET to it.
// --- The DOS's own stack is given up: the program comes back through INT 21h.
    .globl RunProgram
RunProgram:
    cli
    movw    %ax, %si
    movw    0(%si), %bx             // CS
    movw    2(%si), %cx             // IP
    movw    4(%si), %dx             // SS
    movw    6(%si), %di             // SP
    movw    8(%si), %ax             // PSP
    movw    %dx, %ss
    movzwl  %di, %esp
    pushw   $0x0202                 // FLAGS: interrupts enabled
    pushw   %bx
    pushw   %cx
    movw    %ax, %ds
    movw    %ax, %es
    xorl    %eax, %eax
    xorl    %ebx, %ebx
    xorl    %ecx, %ecx
    xorl    %edx, %edx
    xorl    %esi, %esi
    xorl    %edi, %edi
    xorl    %ebp, %ebp
    iret

// --- BiosCall(vector, BiosRegs*): INT vector with the registers of the block,
// --- which gets them back with FLAGS.
    .globl BiosCall
BiosCall:
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushl   %ebp
    pushw   %ds
    pushw   %es
    movb    %al, biosVector
    movw    %dx, biosRegsAt
    jmp     1f                      // the changed INT operand is fetched anew
1:  movw    %dx, %bp
    movl    0(%bp), %eax
    movl    4(%bp), %ebx
    movl    8(%bp), %ecx
    movl    12(%bp), %edx
    movl    16(%bp), %esi
    movl    20(%bp), %edi
    movw    30(%bp), %es
    pushw   28(%bp)
    movl    24(%bp), %ebp
    popw    %ds
    .byte   0xCD
biosVector:
    .byte   0x13
    movl    %ebp, %cs:scratchEbp
    pushfw
    popw    %cs:scratchFlags
    movw    %ds, %cs:scratchDs
    movw    %cs, %bp
    movw    %bp, %ds
    movw    biosRegsAt, %bp
    movl    %eax, 0(%bp)
    movl    %ebx, 4(%bp)
    movl    %ecx, 8(%bp)
    movl    %edx, 12(%bp)
    movl    %esi, 16(%bp)
    movl    %edi, 20(%bp)
    movl    scratchEbp, %eax
    movl    %eax, 24(%bp)
    movw    scratchDs, %ax
    movw    %ax, 28(%bp)
    movw    %es, 30(%bp)
    movw    scratchFlags, %ax
    movw    %ax, 32(%bp)
    popw    %es
    popw    %ds
    popl    %ebp
    popl    %edi
    popl    %esi
    popl    %ebx
    cld
    retl

// --- FarCopy(dst, src, length): linear addresses below 1 MiB + 64 KiB, in
// --- pieces of at most 32 KiB through normalised segments.
    .globl FarCopy
FarCopy:
    pushl   %ebx
    pushl   %esi
    pushl   %edi
    pushw   %ds
    pushw   %es
    movl    %ecx, %ebx              // bytes left
1:  testl   %ebx, %ebx
    jz      3f
    movl    %ebx, %ecx
    cmpl    $0x8000, %ecx
    jbe     2f
    movl    $0x8000, %ecx
2:  pushl   %eax
    pushl   %edx
    pushl   %ecx
    movl    %eax, %edi
    shrl    $4, %eax
    movw    %ax, %es
    andl    $15, %edi
    movl    %edx, %esi
    shrl    $4, %edx
    movw    %dx, %ds
    andl    $15, %esi
    rep movsb
    popl    %ecx
    popl    %edx
    popl    %eax
    addl    %ecx, %eax
    addl    %ecx, %edx
    subl    %ecx, %ebx
    jmp     1b
3:  popw    %es
    popw    %ds
    popl    %edi
    popl    %esi
    popl    %ebx
    retl

// --- LimitProbe(useEs): 1 when a word at 0000:00010000h reads through DS (or
// --- ES) with a 32-bit offset, 0 when the read raised #GP (a 64 KiB limit).
    .globl LimitProbe
LimitProbe:
    pushfw
    cli
    pushw   %ds
    pushw   %es
    pushl   %ebx
    movb    $1, probeOk
    movb    $1, probeActive
    movw    %ax, %bx
    xorw    %ax, %ax
    movw    %ax, %ds
    movw    %ax, %es
    movl    $0x10000, %eax
    testw   %bx, %bx
    jnz     1f
    movw    $3, %cs:probeSkip
    addr32 movw (%eax), %bx         // 67 8B 18
    jmp     2f
1:  movw    $4, %cs:probeSkip
    addr32 movw %es:(%eax), %bx     // 26 67 8B 18
2:  movb    $0, %cs:probeActive
    popl    %ebx
    popw    %es
    popw    %ds
    movzbl  probeOk, %eax
    popfw
    retl

// --- PowerOff: Bochs's shutdown port, QEMU's isa-debug-exit; a halt after.
    .globl PowerOff
PowerOff:
    cli
    movw    $0x8900, %dx
    movw    $shutdownText, %si
1:  lodsb
    testb   %al, %al
    jz      2f
    outb    %al, %dx
    jmp     1b
2:  xorb    %al, %al
    outb    %al, $0xF4
3:  hlt
    jmp     3b

    .data
shutdownText: .asciz "Shutdown"
    .globl probeActive, probeOk, probeSkip
probeActive:  .byte 0
probeOk:      .byte 0
probeSkip:    .word 3
biosRegsAt:   .word 0
scratchFlags: .word 0
scratchDs:    .word 0
    .balign 4
scratchEbp:   .long 0
callerEsp:    .long 0
callerSs:     .word 0
