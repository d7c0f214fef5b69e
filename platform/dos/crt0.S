// Start-up code of KOVDOS.EXE (16-bit, small model).
//
// On entry DOS has set CS:IP and SS:SP from the MZ header; DS = ES = the PSP.
// We make DS = ES = SS (gcc addresses locals through DS and uses ES for string
// instructions), zero .bss, shrink the program's memory block to its real size
// so that INT 21h AH=48h can allocate, run the global constructors, build
// argc/argv and call main. The program normally ends in kexit; if main
// returns, its value becomes the exit code.
//
// Calling convention (gcc -m16): near calls with 32-bit return addresses
// (calll/retl). Arguments are passed both in EAX/EDX (regparm) and on the
// stack, so main receives them whichever way it was compiled.

    .code16
    .section .text.start, "ax"
    .globl _start
_start:
    movzwl  %sp, %esp               // upper half of ESP must be 0
    cld
    movw    %ds, %bx                // BX = PSP segment

    // Zero .bss (the stack above it needs no clearing).
    movw    %ss, %ax
    movw    %ax, %es
    movw    $__bss_start, %di
    movw    $__bss_end, %cx
    subw    %di, %cx
    xorb    %al, %al
    rep stosb

    movw    %ss, %ax
    movw    %ax, %ds                // DS = ES = SS from here on
    movw    %bx, dosPspSegment

    // Shrink the memory block (it starts at the PSP) to PSP..top of stack.
    movw    %bx, %es
    movw    %ss, %ax
    subw    %bx, %ax
    addw    $__data_paras, %ax
    movw    %ax, %bx
    movb    $0x4A, %ah
    int     $0x21
    movw    %ss, %ax
    movw    %ax, %ds
    movw    %ax, %es
    cld

    // Global constructors (.init_array holds 4-byte near pointers).
    movl    $__init_array_start, %esi
1:  cmpl    $__init_array_end, %esi
    jae     2f
    pushl   %esi
    calll   *(%esi)
    popl    %esi
    addl    $4, %esi
    jmp     1b
2:
    calll   DosBuildArguments       // fills dosArgc and dosArgv
    movl    dosArgv, %edx
    movl    dosArgc, %eax
    pushl   %edx
    pushl   %eax
    calll   main
    // main returned: end with its value (AL) as the exit code.
    movb    $0x4C, %ah
    int     $0x21
    hlt
