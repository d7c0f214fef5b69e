/* The realpc boot image: the boot sector (VMA 7C00h) and, from the second
   sector on, the test DOS in one segment at 0800:0000 (VMA 0): code, data,
   .bss and its stack. objcopy -O binary writes both in load order. */
OUTPUT_FORMAT(elf32-i386)
OUTPUT_ARCH(i386)
ENTRY(boot_start)

SECTIONS
{
    .boot 0x7C00 : AT(0) { KEEP(*(.boot)) }

    .text 0 : AT(0x200) {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    __kernel_file_end = .;
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        __bss_end = .;
    }
    . = ALIGN(16);
    . += 8192;
    __stack_top = .;
    __kernel_end = ALIGN(16);
    __kernel_sectors = (__kernel_file_end + 511) / 512;

    /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.init_array*) *(.fini_array*) *(.ctors*) }
}
ASSERT(SIZEOF(.boot) == 512, "the boot sector is one sector")
ASSERT(__kernel_end <= 0xFFF0, "the test DOS fits one segment")
