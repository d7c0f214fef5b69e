/* KOVDOS.EXE: a small-model MZ executable without relocations.
 *
 *   file offset 0     MZ header (32 bytes), written here
 *   file offset 20h   code segment: CS = load segment, offsets from 0
 *   then              data segment: SS = DS = ES = load segment + code paragraphs,
 *                     offsets from 0: null guard, .rodata, .init_array, .data
 *   not in the file   .bss, then the stack up to __stack_top (the initial SP)
 *
 * The loader sets CS and SS from the header, so no segment value is stored in
 * the image. min-alloc = max-alloc = the paragraphs of .bss and stack, so DOS
 * gives the program exactly what it needs and the rest stays free.
 */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The deepest run measured uses about 600 bytes of it (an update with /pV and
 * the error paths); the rest is room for the BIOS and the interrupt handlers
 * that run on the program's stack. */
STACK_SIZE = DEFINED(STACK_SIZE) ? STACK_SIZE : 0x2000;

SECTIONS
{
    .header 0 : AT(0)
    {
        SHORT(0x5A4D)                       /* "MZ" */
        SHORT(__file_size % 512)            /* bytes in the last page (0: full) */
        SHORT((__file_size + 511) / 512)    /* pages in the file */
        SHORT(0)                            /* relocation entries */
        SHORT(__header_size / 16)           /* header paragraphs */
        SHORT(__extra_paras)                /* min-alloc */
        SHORT(__extra_paras)                /* max-alloc */
        SHORT(__data_para)                  /* initial SS, relative to the load segment */
        SHORT(__stack_top)                  /* initial SP */
        SHORT(0)                            /* checksum (not used) */
        SHORT(_start)                       /* initial IP */
        SHORT(0)                            /* initial CS, relative */
        SHORT(0x1C)                         /* relocation table offset (empty) */
        SHORT(0)                            /* overlay number */
        . = ALIGN(16);
    }
    __header_size = SIZEOF(.header);

    /* The start-up code comes first: no function whose address the program
     * takes may sit at offset 0, which would read as a null pointer. */
    .text 0 : AT(__header_size)
    {
        KEEP(*(.text.start))
        *(.text .text.*)
        . = ALIGN(16);
    }
    __code_size = SIZEOF(.text);
    __data_para = __code_size / 16;

    .data 0 : AT(__header_size + __code_size)
    {
        /* No object of the program may have offset 0 (a null pointer). */
        LONG(0x4B4F5644)                    /* "DVOK": null guard */
        . = 16;
        *(.rodata .rodata.*)
        . = ALIGN(4);
        __init_array_start = .;
        KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*)))
        KEEP(*(.init_array))
        __init_array_end = .;
        *(.data .data.*)
        . = ALIGN(16);
    }
    __file_size = __header_size + __code_size + SIZEOF(.data);

    .bss (NOLOAD) :
    {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        . = ALIGN(16);
        __bss_end = .;
        . += STACK_SIZE;
        __stack_top = .;
    }
    /* Memory beyond the file's data: up to the top of the stack (.bss may
     * start above the end of .data when an input section asks for alignment). */
    __extra_paras = (__stack_top - SIZEOF(.data) + 15) / 16;
    /* Paragraphs from the start of the data segment to the top of the stack. */
    __data_paras = __stack_top / 16;

    /* Destructors never run: the program ends through INT 21h AH=4Ch. */
    /DISCARD/ :
    {
        *(.fini_array*) *(.dtors*) *(.comment) *(.note*) *(.eh_frame*) *(.gnu.*)
    }

    .ctors_check (NOLOAD) : { *(.ctors*) }
    .got_check (NOLOAD) : { *(.got*) *(.plt*) *(.iplt*) }
}

ASSERT(SIZEOF(.ctors_check) == 0, "constructors in .ctors are not run: use .init_array")
ASSERT(SIZEOF(.got_check) == 0, "GOT, PLT or relocations: compile with -fno-pie -fno-pic")
ASSERT(__code_size <= 0x10000, "code segment exceeds 64 KiB")
ASSERT(__stack_top <= 0xFFF0, "data, bss and stack exceed the 64 KiB data segment")
ASSERT(_start < 0x10000, "entry point outside the code segment")
