#include "image/rom_info_dump.h"

#include "platform/libc/kstdio.h"
#include "platform/little_endian.h"

namespace {

void PrintName(const char* name, uint32_t max) {
    kprintf("\n Product Name :");
    for (uint32_t i = 0; i < max && name[i] != 0; ++i) kprintf(" %c", name[i]);
}

}  // namespace

void DumpFlashBootInfo(const BootInfo* b) {
    kprintf("\n ************** BIOS ROM INFO **************");
    PrintName(b->name, FLASH_NAME_MAX);
    kprintf("\n The Bios Rom Bootblock version is  %2d", b->bootBlockVersion);
    kprintf("\n The bios Rom COMV  version     is  %2d", b->comvVersion);
    kprintf("\n Major version                  is  %2d", b->majorVersion);
    kprintf("\n Minor version                  is  %2d", b->minorVersion);
}

void DumpFileBootInfo(const BootInfo* b) {
    kprintf("\n************** FILE ROM INFO **************");
    PrintName(b->name, FILE_NAME_MAX);
    kprintf("\n The File Rom Bootblock version is  %2d", b->bootBlockVersion);
    kprintf("\n The File Rom COMV  version     is  %2d", b->comvVersion);
    kprintf("\n Major version                  is  %2d", b->majorVersion);
    kprintf("\n Minor version                  is  %2d", b->minorVersion);
    kprintf("\n *******Please any key to flash BIOS********");
}

void DumpBlockInfo(uint16_t romVersion, uint16_t romVersionStr) {
    kprintf(" \n COUNT : %04d", blockInfoCount);
    kprintf(" \n DISKINFOBL_COUNT : %04d", fileInfoCount);
    kprintf(" \n DISKINFOBL_COUNTSTR : %04d", requiredUtilityVersion);
    kprintf("\n ROMBKINFOVERSION : %04d", romVersion);
    kprintf("\n ROMBKINFOVERSIONSTR : %04d", romVersionStr);
    for (uint16_t i = 0; i < blockInfoCount; ++i) {
        const uint8_t* rom = romBlockInfo + i * BLOCK_INFO_ENTRY_SIZE;
        kprintf("\n block %2d ", i + 1);
        kprintf("\n FILE version : %04x", fileBlockVersion[i]);
        kprintf("\n FILE BL_STADD: %08lx", (unsigned long)fileBlockStart[i]);
        kprintf("\n FILE BL_Size : %08lx", (unsigned long)fileBlockSize[i]);
        kprintf("\n ROM version : %04x", LoadLe16(rom));
        kprintf("\n ROM BL_STADD: %08lx", (unsigned long)LoadLe32(rom + 2));
        kprintf("\n ROM BL_Size : %08lx", (unsigned long)LoadLe32(rom + 6));
    }
}
