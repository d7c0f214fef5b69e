// The boot sector of a realpc disk: loads the test DOS from LBA 1 to
// 0800:0000 with INT 13h AH=42h, 64 sectors at a time, and jumps to it with
// the boot drive in DL. The linker gives the DOS's length in sectors.
    .code16
    .section .boot, "ax"
    .globl boot_start
boot_start:
    cli
    xorw    %ax, %ax
    movw    %ax, %ds
    movw    %ax, %ss
    movw    $0x7C00, %sp
    sti
    cld
    movb    %dl, boot_drive
    movw    $__kernel_sectors, %cx
1:  testw   %cx, %cx
    jz      3f
    movw    %cx, %bx
    cmpw    $64, %bx
    jbe     2f
    movw    $64, %bx
2:  movw    %bx, dap_count
    movw    $dap, %si
    movb    $0x42, %ah
    movb    boot_drive, %dl
    pushw   %bx
    pushw   %cx
    int     $0x13
    popw    %cx
    popw    %bx
    jc      fail
    subw    %bx, %cx
    movzwl  %bx, %eax
    addl    %eax, dap_lba
    shlw    $5, %bx                 // sectors -> paragraphs
    addw    %bx, dap_segment
    jmp     1b
3:  movb    boot_drive, %dl
    ljmp    $0x0800, $0

fail:
    movw    $failed, %si
4:  lodsb
    testb   %al, %al
    jz      5f
    outb    %al, $0xE9
    jmp     4b
5:  movw    $0x8900, %dx            // Bochs's shutdown port
    movw    $shutdown, %si
6:  lodsb
    testb   %al, %al
    jz      7f
    outb    %al, %dx
    jmp     6b
7:  movb    $0, %al
    outb    %al, $0xF4              // QEMU's isa-debug-exit
8:  cli
    hlt
    jmp     8b

failed:     .asciz "realpc boot sector: the disk read of the DOS failed\n"
shutdown:   .asciz "Shutdown"
boot_drive: .byte 0x80
    .balign 4
dap:        .byte 16, 0
dap_count:  .word 0
            .word 0                 // offset
dap_segment: .word 0x0800
dap_lba:    .long 1, 0

    .org 510
    .byte 0x55, 0xAA
