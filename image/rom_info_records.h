// The version records of flash and file: the "$BKINFO$" block information
// and the "$BOOTSI$" boot information. The flash's records are looked for in
// each of its blocks as the blocks are read, the file's in the last 65,535
// bytes of the file; the block information fills the tables that the update
// passes read.
#ifndef KOVDOS_IMAGE_ROM_INFO_RECORDS_H
#define KOVDOS_IMAGE_ROM_INFO_RECORDS_H

#include <stdint.h>

#include "platform/far_pointer.h"
#include "platform/libc/kstdio.h"

enum { BLOCK_INFO_ENTRIES = 10, BLOCK_INFO_ENTRY_SIZE = 10 };
// The longest product name taken from a boot-information record: the flash's
// ends one byte earlier than the file's.
enum { FLASH_NAME_MAX = 19, FILE_NAME_MAX = 20 };

extern uint8_t romBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
extern uint8_t fileBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
extern uint16_t fileInfoCount;
extern uint16_t requiredUtilityVersion;
extern uint16_t blockInfoCount;
extern uint16_t fileBlockVersion[BLOCK_INFO_ENTRIES];
extern uint32_t fileBlockStart[BLOCK_INFO_ENTRIES];
extern uint32_t fileBlockSize[BLOCK_INFO_ENTRIES];

// What one side's boot-information record says.
struct BootInfo {
    uint16_t found;
    uint16_t bootBlockVersion;
    uint16_t comvVersion;
    uint16_t majorVersion;
    uint16_t minorVersion;
    char name[FILE_NAME_MAX + 1];
};

// What the flash's records say, gathered over its blocks (all zero before the
// first block): the version and required-utility bytes of its block
// information, and its boot information.
struct FlashRecords {
    uint16_t romVersion;
    uint16_t romVersionStr;
    BootInfo boot;
};

// The records in one flash block of `size` bytes: a later record replaces an
// earlier one. Records whose fixed fields do not fit in the block are passed
// over; a name cut by the block's end keeps the bytes that are there. Tells
// which kinds it took: RECORD_BLOCK_INFO, RECORD_BOOT_INFO, both or none.
enum : uint16_t { RECORD_BLOCK_INFO = 1, RECORD_BOOT_INFO = 2 };
uint16_t SearchFlashBlock(FarPtr block, uint32_t size, FlashRecords* flash);
// The file's block information, with the flash's block-information version
// `romVersion` bounding the entries taken; sets resetAfterUpdate and
// powerOffAfterUpdate as the entries ask.
void ReadFileBlockRecords(KFile* f, uint16_t romVersion);
void ReadFileBootRecords(KFile* f, BootInfo* boot);

// Version word of romBlockInfo entry i.
uint16_t RomBlockVersion(uint16_t index);

#endif
