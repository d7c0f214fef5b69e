// The version records of flash and file ("$BKINFO$" block information and
// "$BOOTSI$" boot information), their /pV dump and the update policy.
#include "image/rom_info.h"

#include "base/build_settings.h"
#include "base/command_line.h"
#include "base/console.h"
#include "base/exit_codes.h"
#include "base/exit_program.h"
#include "base/flash_layout.h"
#include "base/rom_file.h"
#include "base/update_state.h"
#include "flash/block_plan.h"
#include "flash/service_commands.h"
#include "flash/update_passes.h"
#include "image/flash_boot_check.h"
#include "image/marker_search.h"
#include "platform/libc/kstdio.h"
#include "platform/libc/kstring.h"
#include "platform/little_endian.h"
#include "platform/platform_layer.h"

uint8_t romBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
uint8_t fileBlockInfo[BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE];
uint16_t fileInfoCount = 0;
uint16_t requiredUtilityVersion = 0;
uint16_t blockInfoCount = 0;
uint16_t fileBlockVersion[BLOCK_INFO_ENTRIES];
uint32_t fileBlockStart[BLOCK_INFO_ENTRIES];
uint32_t fileBlockSize[BLOCK_INFO_ENTRIES];

enum : uint32_t {
    MARKER_SIZE = RECORD_MARKER_LENGTH,
    ENTRIES_SIZE = BLOCK_INFO_ENTRIES * BLOCK_INFO_ENTRY_SIZE,
    BOOT_FIXED_SIZE = MARKER_SIZE + 5,
    FLASH_NAME_MAX = 19,
    FILE_NAME_MAX = 20,
    FILE_TAIL = 65535
};


// What one side's BootInfoRecord says.
struct BootInfo {
    uint16_t found;
    uint16_t bootBlockVersion;
    uint16_t comvVersion;
    uint16_t majorVersion;
    uint16_t minorVersion;
    char name[FILE_NAME_MAX + 1];
};

uint16_t RomBlockVersion(uint16_t index) {
    if (index >= BLOCK_INFO_ENTRIES) return 0;
    return LoadLe16(romBlockInfo + index * BLOCK_INFO_ENTRY_SIZE);
}

// Reads up to `max` name bytes, ending after a 0 byte; returns the bytes read.
static uint32_t ReadNameFar(FarPtr block, uint32_t at, uint32_t size, uint32_t max, char* name) {
    uint32_t count = 0;
    while (count < max && at + count < size) {
        uint8_t c = FarRead8(block, at + count);
        ++count;
        if (c == 0) break;
        name[count - 1] = (char)c;
    }
    return count;
}

// Records whose fixed fields do not fit in the block are passed over; a name
// cut by the block's end keeps the bytes that are there.
static void SearchFlashBlock(FarPtr block, uint32_t size, uint16_t* romVersion,
                             uint16_t* romVersionStr, BootInfo* boot) {
    MarkerPairScan scan;
    MarkerPairStart(&scan, blockMarker, bootMarker);
    uint32_t s;
    uint16_t which;
    while ((which = MarkerPairNext(&scan, block, size, &s)) != MARKER_NONE) {
        if (which == 0) {
            if (size - s >= BLOCK_RECORD_SIZE) {
                *romVersion = FarRead8(block, s + 8);
                *romVersionStr = FarRead8(block, s + 9);
                FarCopyToNear(romBlockInfo, block, s + 10, ENTRIES_SIZE);
            }
            continue;
        }
        if (size - s < BOOT_FIXED_SIZE) continue;
        boot->found = 1;
        boot->bootBlockVersion = FarRead8(block, s + 9);
        boot->comvVersion = FarRead8(block, s + 10);
        boot->majorVersion = FarRead8(block, s + 11);
        boot->minorVersion = FarRead8(block, s + 12);
        kmemset(boot->name, 0, sizeof boot->name);
        scan.resume[1] = s + BOOT_FIXED_SIZE + ReadNameFar(block, s + BOOT_FIXED_SIZE, size, FLASH_NAME_MAX, boot->name);
    }
}

static void ReadFlashRecords(uint16_t* romVersion, uint16_t* romVersionStr, BootInfo* boot) {
    uint16_t count = BlockCount();
    PlanReset();
    FlashBootCheckBegin();
    ProgressReadingFlash(PROGRESS_START, count > 0 ? BlockEntryAddress(0) : 0);
    for (uint16_t i = 0; i < count; ++i) {
        uint32_t address = BlockEntryAddress(i);
        uint32_t size = BlockEntrySize(i);
        workBuffer = MemAlloc(size);
        if (workBuffer == 0) {
            ErrorLine("Out of memory\n");
            ExitProgram(ERROR_MEM_ALLOC);
        }
        if (!FlashReadBlock(address, size, workBuffer, ProgressReadingFlash)) {
            ErrorLine("Unable to read block: 0x%08lX\n", (unsigned long)address);
            ExitProgram(ERROR_READ_FLASH);
        }
        SearchFlashBlock(workBuffer, size, romVersion, romVersionStr, boot);
        FlashBootCheckBlock(address, size, workBuffer);
        PlanNoteBlock(i, address, size, workBuffer, PartialProcessLength(address, size));
        uint16_t freed = MemFree(workBuffer);
        workBuffer = 0;
        if (!freed) ExitProgram(ERROR_MEM_FREE);
    }
    ProgressReadingFlash(PROGRESS_DONE, flashSize);
}

// Positions the stream at the start of its last 65,535 bytes (or at its start
// when it is shorter).
static void SeekTail(KFile* f) {
    kfseek(f, 0, KSEEK_END);
    int32_t length = kftell(f);
    kfseek(f, length > (int32_t)FILE_TAIL ? length - (int32_t)FILE_TAIL : 0, KSEEK_SET);
}

// A record cut short by the end of the file yields nothing (the stream is then
// at its end, which also ends the search).
static void ReadFileBlockRecords(KFile* f, uint16_t romVersion) {
    SeekTail(f);
    while (StreamNextMarker(f, blockMarker)) {
        int count = kfgetc(f);
        int required = kfgetc(f);
        uint8_t entries[ENTRIES_SIZE];
        if (count == KEOF || required == KEOF) return;
        if (kfread(entries, 1, ENTRIES_SIZE, f) != ENTRIES_SIZE) return;
        fileInfoCount = (uint16_t)count;
        requiredUtilityVersion = (uint16_t)required;
        kmemcpy(fileBlockInfo, entries, ENTRIES_SIZE);
        blockInfoCount = fileInfoCount;
        if (romVersion < blockInfoCount) blockInfoCount = romVersion;
        // The tables hold ten entries.
        if (blockInfoCount > BLOCK_INFO_ENTRIES) blockInfoCount = BLOCK_INFO_ENTRIES;
        for (uint16_t i = 0; i < blockInfoCount; ++i) {
            const uint8_t* e = fileBlockInfo + i * BLOCK_INFO_ENTRY_SIZE;
            fileBlockVersion[i] = LoadLe16(e);
            fileBlockStart[i] = LoadLe32(e + 2);
            fileBlockSize[i] = LoadLe32(e + 6);
            if (fileBlockVersion[i] & 0x02) resetAfterUpdate = 1;
            if (fileBlockVersion[i] & 0x04) powerOffAfterUpdate = 1;
        }
    }
}

static void ReadFileBootRecords(KFile* f, BootInfo* boot) {
    SeekTail(f);
    while (StreamNextMarker(f, bootMarker)) {
        int v[5];
        for (int i = 0; i < 5; ++i) v[i] = kfgetc(f);
        if (v[4] == KEOF) return;
        boot->found = 1;
        boot->bootBlockVersion = (uint16_t)v[1];
        boot->comvVersion = (uint16_t)v[2];
        boot->majorVersion = (uint16_t)v[3];
        boot->minorVersion = (uint16_t)v[4];
        kmemset(boot->name, 0, sizeof boot->name);
        for (uint32_t n = 0; n < FILE_NAME_MAX; ++n) {
            int c = kfgetc(f);
            if (c == KEOF || c == 0) break;
            boot->name[n] = (char)c;
        }
    }
}

static void PrintName(const char* name, uint32_t max) {
    kprintf("\n Product Name :");
    for (uint32_t i = 0; i < max && name[i] != 0; ++i) kprintf(" %c", name[i]);
}

static void DumpFlashBoot(const BootInfo* b) {
    kprintf("\n ************** BIOS ROM INFO **************");
    PrintName(b->name, FLASH_NAME_MAX);
    kprintf("\n The Bios Rom Bootblock version is  %2d", b->bootBlockVersion);
    kprintf("\n The bios Rom COMV  version     is  %2d", b->comvVersion);
    kprintf("\n Major version                  is  %2d", b->majorVersion);
    kprintf("\n Minor version                  is  %2d", b->minorVersion);
}

static void DumpFileBoot(const BootInfo* b) {
    kprintf("\n************** FILE ROM INFO **************");
    PrintName(b->name, FILE_NAME_MAX);
    kprintf("\n The File Rom Bootblock version is  %2d", b->bootBlockVersion);
    kprintf("\n The File Rom COMV  version     is  %2d", b->comvVersion);
    kprintf("\n Major version                  is  %2d", b->majorVersion);
    kprintf("\n Minor version                  is  %2d", b->minorVersion);
    kprintf("\n *******Please any key to flash BIOS********");
}

static void DumpTables(uint16_t romVersion, uint16_t romVersionStr) {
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

static void ApplyPolicy(uint16_t romVersionStr, const BootInfo* rom, const BootInfo* file) {
    if (romVersionStr > requiredUtilityVersion) requiredUtilityVersion = romVersionStr;
    if (rom->comvVersion < file->comvVersion) optBootBlock = 1;
    if ((rom->comvVersion <= file->comvVersion && requiredUtilityVersion <= utilityVersion) ||
        engineeringBuild) {
        updateAllowed = 1;
    } else {
        if (requiredUtilityVersion > utilityVersion) {
            kprintf("\n The utility is too old ,maybe it isn't compatible with this MB .\n");
            kprintf("\n Please get the newest utility on %s\n", supportWebAddress);
        }
        if (rom->comvVersion > file->comvVersion) {
            kprintf("\n The BIOS is too old ,maybe it isn't compatible with this MB .\n");
            kprintf("\n Please get the newest BIOS on %s\n", supportWebAddress);
        }
    }
    // A boot block that an interrupted update left erased or half-written
    // carries no trustworthy versions: it is programmed again in any case.
    uint16_t damaged = FlashBootBlockDamaged();
    if (updateAllowed) {
        if (rom->bootBlockVersion != file->bootBlockVersion) optBootBlock = 1;
        if (damaged) {
            optBootBlock = 1;
            kprintf("\n The boot block in the flash is damaged: it will be programmed again.\n");
        }
        kprintf("\n Advance Check.........\n");
    } else if (damaged) {
        ErrorLine("The boot block in the flash is damaged and this update may not program it.\n");
    }
}

void CompareRomInfo(void) {
    uint16_t romVersion = 0;
    uint16_t romVersionStr = 0;
    BootInfo rom;
    BootInfo file;
    kmemset(&rom, 0, sizeof rom);
    kmemset(&file, 0, sizeof file);

    ReadFlashRecords(&romVersion, &romVersionStr, &rom);
    if (rom.found && optVerbose) DumpFlashBoot(&rom);

    RomFileClose();
    // The file was open a moment ago; if it cannot be opened again its records
    // cannot be checked, and the update does not go on without them.
    if (!RomInfoFileOpen()) {
        ErrorLine("Cannot open %s\n", romFileName);
        ExitProgram(ERROR_OPEN_IN_FILE);
    }
    ReadFileBlockRecords(romInfoFile, romVersion);
    ReadFileBootRecords(romInfoFile, &file);
    if (file.found && optVerbose) DumpFileBoot(&file);
    RomInfoFileClose();

    if (optVerbose) DumpTables(romVersion, romVersionStr);
    ApplyPolicy(romVersionStr, &rom, &file);
}
