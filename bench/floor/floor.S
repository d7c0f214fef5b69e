// FLOOR.COM: the floor of an update's cost, hand-written in real-mode assembly.
//
// It does the work an update of a board needs, in the tightest plain loops a
// real-mode programmer would write, so that kovdos_update_cost can set the
// program's instruction count against it:
//
//   - find the "$ASF" service header in the BIOS segment (one REPNE SCASB),
//     open the service, take the part's size and block table, allocate the
//     image in XMS;
//   - read the ROM file (the command tail names it) in 4 KiB chunks into a
//     conventional window and move each into XMS, one progress line a chunk;
//   - search the file's last 65,535 bytes for the "$BKINFO$" and "$BOOTSI$"
//     records: one REPNE SCASB pass for '$', a REPE CMPSB at each '$';
//   - read the whole flash through the service, 1 KiB at a time: a progress
//     line, the read command, the checksum of the chunk against the service's,
//     a REP MOVSD into a block buffer; then the same marker pass over each
//     block, an XMS move of the image's block into the window and a REPE CMPSD
//     of the two, and where they differ the marker pass over the image's block
//     (an update leaves a block that holds the image alone and writes the KiBs
//     of the records last);
//   - for a part of at most 1 MiB, one checksum pass over the whole image (the
//     program sums only the main BIOS's modules, which the image may not fill);
//   - erase, write and verify the ordinary blocks and then the boot blocks:
//     one progress line an erased block; per written KiB a REP MOVSD from the
//     window into the service's buffer, its checksum, a progress line and the
//     write command; per verified KiB the read command, a progress line and a
//     REPE CMPSD against the window;
//   - the progress lines are the program's, byte for byte: the label, then
//     "0x%08lX (%d%%) \r", or "\r" to start and "done" + 14 blanks + CR LF to end.
//
// Nothing is retried and every failure ends the run with exit code 1. Blocks
// are at most 64 KiB. Memory: this segment (code, data, the service's 1 KiB
// buffer, stack), the next 64 KiB as the window, the 64 KiB after that as the
// block buffer.

    .code16
    .text
    .globl _start
_start:
    cld
    movw    %cs, %ax
    addw    $0x1000, %ax
    movw    %ax, wseg
    addw    $0x1000, %ax
    movw    %ax, bseg
    xorl    %eax, %eax
    movw    %cs, %ax
    shll    $4, %eax
    addl    $iobuf, %eax
    movl    %eax, iophys

    // The file name: the first word of the command tail.
    movw    $0x80, %si
    movzbw  (%si), %cx
    incw    %si
    movw    $fname, %di
1:  jcxz    3f
    lodsb
    decw    %cx
    cmpb    $' ', %al
    je      1b
2:  stosb
    jcxz    3f
    lodsb
    decw    %cx
    cmpb    $' ', %al
    je      3f
    cmpb    $0x0D, %al
    jne     2b
3:  movb    $0, (%di)

    // The service header: "$ASF" anywhere at F000:0000-FFFA.
    movw    $0xF000, %ax
    movw    %ax, %fs
    movw    %ax, %es
    xorw    %di, %di
    movw    $0xFFFB, %cx
    movb    $'$', %al
4:  repne scasb
    jne     fail
    cmpw    $0x5341, %es:(%di)              // "AS"
    jne     4b
    cmpb    $'F', %es:2(%di)
    jne     4b
    leaw    -1(%di), %bx
    pushw   %ds
    popw    %es
    movzbw  %fs:4(%bx), %ax
    addw    %bx, %ax
    movw    %ax, pb
    movw    %fs:8(%bx), %ax
    movw    %ax, inforec
    movw    %fs:10(%bx), %ax
    movw    %ax, %gs                         // GS: the info table, for the whole run
    movw    %fs:12(%bx), %dx
    movw    %dx, port
    movw    pb, %bx                          // FS:BX: the ParamBlock, for the whole run

    movb    $0x20, %al                       // open
    outb    %al, %dx
    cmpb    $1, %fs:16(%bx)
    je      fail
    movl    iophys, %eax
    movl    %eax, %fs:0(%bx)

    // The part: size, base, block table.
    movw    inforec, %si
    movw    %gs:(%si), %si                   // FlashDevice
    movzwl  %gs:6(%si), %eax
    movw    %ax, sizekib
    shll    $10, %eax
    movl    %eax, flashsize
    xorl    %ecx, %ecx
    cmpl    $0x100000, %eax
    ja      5f
    movl    $0x100000, %ecx
    subl    %eax, %ecx
5:  movl    %ecx, flashbase
    movw    %gs:10(%si), %si                 // BlockTable
    movw    %gs:(%si), %ax
    movw    %ax, bcount
    subw    %gs:2(%si), %ax
    movw    %ax, mainend
    addw    $4, %si
    movw    %si, entries

    // XMS: the driver's entry point and the image block.
    movw    $0x4300, %ax
    int     $0x2F
    cmpb    $0x80, %al
    jne     fail
    movw    $0x4310, %ax
    int     $0x2F
    movw    %bx, xmsentry
    movw    %es, xmsentry+2
    pushw   %ds
    popw    %es
    movb    $0x09, %ah
    movw    sizekib, %dx
    lcallw  *xmsentry
    cmpw    $1, %ax
    jne     fail
    movw    %dx, xhandle
    movw    pb, %bx

    call    readfile
    call    filerecords
    call    readflash
    cmpl    $0x100000, flashsize
    ja      6f
    call    imagesum
6:  xorw    %ax, %ax
    movw    mainend, %cx
    movw    $labels_main, %si
    call    group
    movw    mainend, %ax
    movw    bcount, %cx
    movw    $labels_boot, %si
    call    group

    movw    $restart, %si
    call    puts
    movw    port, %dx
    movb    $0x24, %al                       // close
    outb    %al, %dx
    movb    $0x0A, %ah
    movw    xhandle, %dx
    lcallw  *xmsentry
    movw    $0x4C00, %ax
    int     $0x21

fail:
    pushw   %cs
    popw    %ds
    movw    $failed, %si
    call    puts
    movw    $0x4C01, %ax
    int     $0x21

// --- The ROM file ---------------------------------------------------------------

readfile:
    movw    $0x3D00, %ax
    movw    $fname, %dx
    int     $0x21
    jc      fail
    movw    %ax, fhandle
    movw    %ax, %bx
    movw    $0x4202, %ax
    xorw    %cx, %cx
    xorw    %dx, %dx
    int     $0x21
    movw    %ax, fsize
    movw    %dx, fsize+2
    movw    $0x4200, %ax
    xorw    %cx, %cx
    xorw    %dx, %dx
    int     $0x21
    movl    fsize, %eax
    movl    %eax, total
    movl    $0, base
    movw    $l_rfile, %si
    call    progstart
    xorl    %ebp, %ebp                       // file offset
1:  cmpl    fsize, %ebp
    jae     2f
    movl    %ebp, %eax
    movw    $l_rfile, %si
    call    progress
    movb    $0x3F, %ah
    movw    fhandle, %bx
    movw    $4096, %cx
    xorw    %dx, %dx
    pushw   %ds
    movw    wseg, %ds
    int     $0x21
    popw    %ds
    jc      fail
    // XMS move: 4 KiB from the window to the image at the file offset.
    movl    $4096, xm_len
    movw    $0, xm_sh
    movw    $0, xm_so
    movw    wseg, %ax
    movw    %ax, xm_so+2
    movw    xhandle, %ax
    movw    %ax, xm_dh
    movl    %ebp, xm_do
    call    xmove
    addl    $4096, %ebp
    jmp     1b
2:  movw    $l_rfile, %si
    call    progdone
    movw    pb, %bx
    ret

// The records in the file's last 65,535 bytes, read in one go into the window.
filerecords:
    movl    fsize, %edx
    subl    $65535, %edx
    jae     1f
    xorl    %edx, %edx
1:  movl    %edx, %ecx
    shrl    $16, %ecx
    movw    $0x4200, %ax
    movw    fhandle, %bx
    int     $0x21
    movb    $0x3F, %ah
    movw    fhandle, %bx
    movw    $65535, %cx
    xorw    %dx, %dx
    pushw   %ds
    movw    wseg, %ds
    int     $0x21
    popw    %ds
    jc      fail
    movzwl  %ax, %ecx
    movw    wseg, %es
    call    markers
    pushw   %ds
    popw    %es
    movb    $0x3E, %ah
    movw    fhandle, %bx
    int     $0x21
    movw    pb, %bx
    ret

// --- Reading the flash -----------------------------------------------------------

readflash:
    movw    entries, %si
    movl    %gs:(%si), %eax
    movl    %eax, base
    movl    flashsize, %eax
    movl    %eax, total
    movw    $l_rflash, %si
    call    progstart
    xorw    %ax, %ax
1:  cmpw    bcount, %ax
    jae     4f
    movw    %ax, blk
    call    blockentry                       // EBP = address, EAX = size
    movl    %eax, bsize
    xorw    %di, %di                         // offset in the block buffer
2:  movl    %ebp, %fs:4(%bx)
    movl    $1024, %fs:8(%bx)
    movl    %ebp, %eax
    movw    $l_rflash, %si
    pushw   %di
    call    progress
    popw    %di
    movw    port, %dx
    movb    $0x21, %al
    outb    %al, %dx
    cmpb    $0, %fs:16(%bx)
    jne     fail
    movw    $iobuf, %si
    call    cksum
    cmpl    %fs:12(%bx), %eax
    jne     fail
    movw    $iobuf, %si
    movw    bseg, %es
    movw    $256, %cx
    rep movsl
    pushw   %ds
    popw    %es
    addl    $1024, %ebp
    movzwl  %di, %eax
    orw     %di, %di
    jnz     3f
    movl    $0x10000, %eax
3:  cmpl    bsize, %eax
    jb      2b
    movl    bsize, %ecx
    movw    bseg, %es
    call    markers
    // The image's block beside it: an XMS move into the window and a REPE
    // CMPSD against the flash's bytes (a block that holds the image already
    // is not programmed), and where they differ the marker pass over the
    // image's block (the KiBs of its records are written last).
    call    fillwindow
    pushw   %ds
    movw    bseg, %ds
    movw    wseg, %es
    xorw    %si, %si
    xorw    %di, %di
    movl    bsize, %ecx
    shrl    $2, %ecx
    repe cmpsl
    popw    %ds
    je      5f
    movl    bsize, %ecx
    movw    wseg, %es
    call    markers
5:  pushw   %ds
    popw    %es
    movw    blk, %ax
    incw    %ax
    jmp     1b
4:  movw    $l_rflash, %si
    call    progdone
    ret

// EBP = address, EAX = size of block entry `blk`.
blockentry:
    movw    blk, %si
    shlw    $3, %si
    addw    entries, %si
    movl    %gs:(%si), %ebp
    movl    %gs:4(%si), %eax
    ret

// One pass over ES:0 for both version records (ECX bytes): REPNE SCASB for
// '$', then REPE CMPSB of the seven bytes after it against each marker.
markers:
    xorl    %edi, %edi
1:  movb    $'$', %al
    addr32 repne scasb
    jne     3f
    cmpl    $7, %ecx
    jb      3f
    movw    $mk_bk, %si
    call    markerat
    je      2f
    movw    $mk_boot, %si
    call    markerat
    jne     1b
2:  movl    %edi, found
    jmp     1b
3:  ret

// ZF set when the seven bytes at ES:DI are those at DS:SI; DI and ECX kept.
markerat:
    pushl   %ecx
    pushw   %di
    movw    $7, %cx
    repe cmpsb
    popw    %di
    popl    %ecx
    ret

// --- The image's checksum ---------------------------------------------------------

imagesum:
    xorl    %ebp, %ebp
    xorl    %edx, %edx
1:  cmpl    flashsize, %ebp
    jae     3f
    call    loadwindow64k
    pushw   %ds
    movw    wseg, %ds
    xorw    %si, %si
    movw    $2048, %cx
2:  addl    (%si), %edx
    addl    4(%si), %edx
    addl    8(%si), %edx
    addl    12(%si), %edx
    addl    16(%si), %edx
    addl    20(%si), %edx
    addl    24(%si), %edx
    addl    28(%si), %edx
    addw    $32, %si
    decw    %cx
    jnz     2b
    popw    %ds
    addl    $0x10000, %ebp
    jmp     1b
3:  movl    %edx, imagetotal
    ret

// The 64 KiB of the image at offset EBP into the window.
loadwindow64k:
    movl    $0x10000, %eax
loadwindow:
    movl    %eax, xm_len
    movw    xhandle, %ax
    movw    %ax, xm_sh
    movl    %ebp, xm_so
    movw    $0, xm_dh
    movw    $0, xm_do
    movw    wseg, %ax
    movw    %ax, xm_do+2
    pushl   %edx
    call    xmove
    popl    %edx
    ret

xmove:
    movb    $0x0B, %ah
    movw    $xm_len, %si
    lcallw  *xmsentry
    cmpw    $1, %ax
    jne     fail
    ret

// --- Erase, write and verify of a group ---------------------------------------------
// Block entries AX up to CX; SI: the group's three labels.

group:
    movw    (%si), %dx
    movw    %dx, lerase
    movw    2(%si), %dx
    movw    %dx, lwrite
    movw    4(%si), %dx
    movw    %dx, lverify
    movw    %ax, gfirst
    movw    %cx, glast
    cmpw    %cx, %ax
    jae     9f
    movw    entries, %si
    movl    %gs:(%si), %eax
    movl    %eax, base

    // Erase.
    movw    lerase, %si
    call    progstart
    movw    gfirst, %ax
1:  movw    %ax, blk
    call    blockentry
    movl    %ebp, %fs:4(%bx)
    movl    %eax, %fs:8(%bx)
    movl    %ebp, %eax
    movw    lerase, %si
    call    progress
    movw    port, %dx
    movb    $0x22, %al
    outb    %al, %dx
    cmpb    $0, %fs:16(%bx)
    jne     fail
    movw    blk, %ax
    incw    %ax
    cmpw    glast, %ax
    jb      1b
    movw    lerase, %si
    call    progdone

    // Write.
    movw    lwrite, %si
    call    progstart
    movw    gfirst, %ax
2:  movw    %ax, blk
    call    fillwindow
    xorw    %si, %si                         // offset in the window
3:  movl    %ebp, %fs:4(%bx)
    movl    $1024, %fs:8(%bx)
    pushw   %ds
    movw    wseg, %ds
    movw    $iobuf, %di
    movw    $256, %cx
    rep movsl
    popw    %ds
    pushw   %si
    movw    $iobuf, %si
    call    cksum
    movl    %eax, %fs:12(%bx)
    movl    %ebp, %eax
    movw    lwrite, %si
    call    progress
    movw    port, %dx
    movb    $0x23, %al
    outb    %al, %dx
    popw    %si
    cmpb    $0, %fs:16(%bx)
    jne     fail
    addl    $1024, %ebp
    movzwl  %si, %eax
    orw     %si, %si
    jnz     4f
    movl    $0x10000, %eax
4:  cmpl    bsize, %eax
    jb      3b
    movw    blk, %ax
    incw    %ax
    cmpw    glast, %ax
    jb      2b
    movw    lwrite, %si
    call    progdone

    // Verify.
    movw    lverify, %si
    call    progstart
    movw    gfirst, %ax
5:  movw    %ax, blk
    call    fillwindow
    xorw    %di, %di                         // offset in the window
6:  movl    %ebp, %fs:4(%bx)
    movl    $1024, %fs:8(%bx)
    movw    port, %dx
    movb    $0x21, %al
    outb    %al, %dx
    cmpb    $0, %fs:16(%bx)
    jne     fail
    movl    %ebp, %eax
    movw    lverify, %si
    pushw   %di
    call    progress
    popw    %di
    movw    $iobuf, %si
    movw    wseg, %es
    movw    $256, %cx
    repe cmpsl
    pushw   %ds
    popw    %es
    jne     fail
    addl    $1024, %ebp
    movzwl  %di, %eax
    orw     %di, %di
    jnz     7f
    movl    $0x10000, %eax
7:  cmpl    bsize, %eax
    jb      6b
    movw    blk, %ax
    incw    %ax
    cmpw    glast, %ax
    jb      5b
    movw    lverify, %si
    call    progdone
9:  ret

// Block `blk`'s image bytes into the window; EBP = its address, bsize its size.
fillwindow:
    call    blockentry
    movl    %eax, bsize
    pushl   %ebp
    subl    flashbase, %ebp
    call    loadwindow
    popl    %ebp
    movw    pb, %bx
    ret

// --- Checksum and console -------------------------------------------------------------

// EAX = ones' complement of the sum of the 256 dwords at DS:SI (SI moves on
// past them): eight dwords a step with memory operands.
cksum:
    xorl    %eax, %eax
    movw    $32, %cx
1:  addl    (%si), %eax
    addl    4(%si), %eax
    addl    8(%si), %eax
    addl    12(%si), %eax
    addl    16(%si), %eax
    addl    20(%si), %eax
    addl    24(%si), %eax
    addl    28(%si), %eax
    addw    $32, %si
    decw    %cx
    jnz     1b
    notl    %eax
    ret

// Progress line: the label at SI (length byte, text), then the position in
// EAX as "0x%08lX (%d%%) \r" with the percentage from `base` of `total`.
progress:
    movw    $line, %di
    movzbw  (%si), %cx
    incw    %si
    rep movsb
    movw    $0x7830, (%di)                   // "0x"
    addw    $2, %di
    movl    %eax, %edx
    movw    $8, %cx
1:  roll    $4, %edx
    movw    %dx, %bx
    andw    $0x0F, %bx
    movb    hexdigits(%bx), %bl
    movb    %bl, (%di)
    incw    %di
    loop    1b
    movw    $0x2820, (%di)                   // " ("
    addw    $2, %di
    subl    base, %eax
    imull   $100, %eax, %eax
    xorl    %edx, %edx
    divl    total
    testw   %ax, %ax
    jns     2f
    movb    $'-', (%di)
    incw    %di
    negw    %ax
2:  movw    $10, %si
    xorw    %cx, %cx
3:  xorw    %dx, %dx
    divw    %si
    pushw   %dx
    incw    %cx
    testw   %ax, %ax
    jnz     3b
4:  popw    %ax
    addb    $'0', %al
    movb    %al, (%di)
    incw    %di
    loop    4b
    movl    $0x0D202925, (%di)               // "%) \r"
    addw    $4, %di
    jmp     writeline

// The label at SI, then "\r".
progstart:
    movw    $line, %di
    movzbw  (%si), %cx
    incw    %si
    rep movsb
    movb    $0x0D, (%di)
    incw    %di
    jmp     writeline

// The label at SI, then "done", 14 blanks and CR LF.
progdone:
    movw    $line, %di
    movzbw  (%si), %cx
    incw    %si
    rep movsb
    movw    $done, %si
    movw    $20, %cx
    rep movsb
writeline:
    movw    %di, %cx
    movw    $line, %dx
    subw    %dx, %cx
    movb    $0x40, %ah
    movw    $1, %bx
    int     $0x21
    movw    pb, %bx
    ret

// The text at SI (length byte, text) on standard output.
puts:
    movzbw  (%si), %cx
    leaw    1(%si), %dx
    movb    $0x40, %ah
    movw    $1, %bx
    int     $0x21
    ret

// --- Constants ----------------------------------------------------------------------

hexdigits:  .ascii "0123456789ABCDEF"
mk_bk:      .ascii "BKINFO$"
mk_boot:    .ascii "BOOTSI$"
done:       .ascii "done              \r\n"

    .macro label name, text
\name:      .byte 9f - 8f
8:          .ascii "\text"
9:
    .endm
    label l_rfile,  " Reading file ...... "
    label l_rflash, " Reading flash ..... "
    label l_erase,  " Erasing flash ..... "
    label l_write,  " Writing flash ..... "
    label l_verify, " Verifying flash ... "
    label l_berase, " Erasing BootBlock ... "
    label l_bwrite, " Writing BootBlock ... "
    label l_bverify, " Verifying BootBlock ... "
    label restart,  "\r\n Please restart your computer "
    label failed,   "floor: failed\r\n"
labels_main: .word l_erase, l_write, l_verify
labels_boot: .word l_berase, l_bwrite, l_bverify

// --- Variables (not in the file) ---------------------------------------------------------
    .bss
wseg:       .word 0
bseg:       .word 0
iophys:     .long 0
pb:         .word 0
port:       .word 0
inforec:    .word 0
sizekib:    .word 0
flashsize:  .long 0
flashbase:  .long 0
bcount:     .word 0
mainend:    .word 0
entries:    .word 0
xmsentry:   .long 0
xhandle:    .word 0
fhandle:    .word 0
fsize:      .long 0
base:       .long 0
total:      .long 0
blk:        .word 0
bsize:      .long 0
gfirst:     .word 0
glast:      .word 0
lerase:     .word 0
lwrite:     .word 0
lverify:    .word 0
found:      .long 0
imagetotal: .long 0
// The XMS move structure.
xm_len:     .long 0
xm_sh:      .word 0
xm_so:      .long 0
xm_dh:      .word 0
xm_do:      .long 0
fname:      .space 128
line:       .space 128
    .balign 16
iobuf:      .space 1024
