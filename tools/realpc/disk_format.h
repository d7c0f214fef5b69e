// The disk of a realpc run: what the runner writes into the image and the
// test DOS reads from it (and writes back). One header file for both sides:
// the DOS (16-bit, built with g++ -m16) and the runner on Linux; both are
// little-endian x86, so the records are read in place.
//
//   LBA 0              boot sector (loads the DOS)
//   LBA 1 ..           the test DOS
//   headerLba          RealpcHeader, one sector
//   headerLba + 1 ..   RealpcEntry[REALPC_ENTRIES], REALPC_ENTRY_SECTORS sectors
//   then               the files, each in a run of sectors of its own
#ifndef KOVDOS_TOOLS_REALPC_DISK_FORMAT_H
#define KOVDOS_TOOLS_REALPC_DISK_FORMAT_H

#include <stdint.h>

enum : uint32_t {
    REALPC_SECTOR = 512,
    REALPC_ENTRIES = 64,
    REALPC_ENTRY_SECTORS = 4,  // 64 entries of 32 bytes
    REALPC_TAIL_MAX = 126,     // the command tail, without its CR
    // The sectors every file can grow to (16 MiB): room for a save of any flash.
    REALPC_FILE_ROOM = 32768,
    REALPC_NEW_FILES = 8,  // files the program can create
};

// How the DOS leaves A20 before it starts the program.
enum : uint8_t {
    REALPC_A20_AS_BOOTED = 0,
    REALPC_A20_OFF_BIOS = 1,    // INT 15h AX=2400h
    REALPC_A20_OFF_PORT92 = 2,  // port 92h bit 1 cleared
    REALPC_A20_OFF_KBC = 3,     // 8042 command D1h, output port DDh
};

// Entry flags.
enum : uint8_t {
    REALPC_USED = 0x01,
    REALPC_WRITTEN = 0x02,  // the program created or wrote the file
};

struct RealpcHeader {
    char magic[8];           // "KOVRPC01"
    uint32_t entryLba;       // first sector of the entries
    uint32_t freeLba;        // first sector not yet given to a file
    uint32_t endLba;         // sectors on the disk
    uint32_t bootCount;      // set by the DOS at its first start: a second start is a reset
    uint8_t a20Start;        // REALPC_A20_*
    uint8_t tailLength;      // bytes of tail
    char program[13];        // the program's 8.3 name, NUL-terminated
    char tail[REALPC_TAIL_MAX + 1];
    uint8_t reserved[REALPC_SECTOR - 8 - 16 - 2 - 13 - (REALPC_TAIL_MAX + 1)];
} __attribute__((packed));

struct RealpcEntry {
    char name[12];           // "NAME.EXT", upper case, NUL-padded (no NUL when all 12 are used)
    uint32_t startLba;
    uint32_t size;           // bytes
    uint32_t capacity;       // sectors
    uint8_t flags;           // REALPC_USED, REALPC_WRITTEN
    uint8_t reserved[7];
} __attribute__((packed));

static_assert(sizeof(RealpcHeader) == REALPC_SECTOR, "one sector");
static_assert(sizeof(RealpcEntry) * REALPC_ENTRIES == REALPC_ENTRY_SECTORS * REALPC_SECTOR,
              "the entries fill their sectors");

#define REALPC_MAGIC "KOVRPC01"

// The debug port (E9h) carries the program's output as it is, and the DOS's
// own records after a DLE byte:
//   DLE DLE          one DLE byte of the program's output
//   DLE 'S'          the DOS has started (anything before is the emulator's)
//   DLE 'M' text LF  a line of the DOS
//   DLE 'X' n LF     the run ended with code n (decimal)
//   DLE 'E'          the end (anything after is the emulator's)
enum : uint8_t { REALPC_DLE = 0x10 };

// Exit codes of a run that did not end through the program.
enum : int {
    REALPC_FAULT_BASE = 192,  // + the exception vector (#UD 198, #SS 204, #GP 205)
    REALPC_TRIPLE_FAULT = 224,
    REALPC_TIME_LIMIT = 225,
    REALPC_NO_END = 226,       // the machine stopped, reset or failed without an exit code
};

#endif
