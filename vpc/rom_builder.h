// Builds ROM images for tests and the demo: a main BIOS ("ZULBIOSC" header and
// a chain of ordinary, excluded and grouped modules with right or deliberately
// wrong sums), a boot-block region (with or without the "ZULEBBLK" header,
// summing to zero), the ROM identifier, and the "$BKINFO$" and "$BOOTSI$"
// records. Every byte not placed otherwise is seeded fill, so two builds with
// different seeds differ in every block.
//
// Offsets are image offsets (byte o of the image belongs at flash address
// flashBase + o). Module links are seg:off pairs in the top-of-1-MiB view of
// the image: image offset o is linear address o + 100000h - flashSize, so the
// main BIOS of a part larger than 1 MiB must lie in its top 1 MiB.
#ifndef KOVDOS_VPC_ROM_BUILDER_H
#define KOVDOS_VPC_ROM_BUILDER_H

#include <cstdint>
#include <string>
#include <vector>

#include "vpc/board.h"

namespace vpc {

enum class ModuleKind {
    Ordinary,  // header and body sum to zero
    Excluded,  // flag 40h: takes no part in the sums
    Group,     // flag 20h on every member but the last; the members' bodies and
               // the last member's header sum to zero
};

struct RomModule {
    ModuleKind kind = ModuleKind::Ordinary;
    std::vector<uint32_t> bodySizes{0x1000};  // one per chain module; a Group has two or more
    bool wrongSum = false;                     // make its sum non-zero on purpose
};

struct BlockInfoEntrySpec {
    uint16_t version = 0;
    uint32_t start = 0;  // flash address
    uint32_t size = 0;
};

struct RomSettings {
    uint32_t flashSize = 512 * 1024;
    std::vector<BlockSpec> blocks;  // the board's block table; empty: DefaultBlocks(flashSize)
    uint16_t bootBlockCount = 1;    // the last entries of `blocks` form the boot-block region

    bool mainBios = true;
    uint32_t mainOffset = 0x10;  // where "ZULBIOSC" starts; modules follow on 16-byte bounds
    std::vector<RomModule> modules;  // empty: one ordinary module of 4 KiB

    bool bootHeader = true;           // region starts with "ZULEBBLK"
    uint32_t bootHeaderLength = 0x20; // bytes the boot-block sum leaves out
    bool bootSumWrong = false;

    std::string romId;         // 8 bytes in the boot-block region (empty: none)
    uint32_t romIdOffset = 0;  // offset in the region; 0: header length + 8

    bool blockInfo = true;
    uint32_t blockInfoOffset = 0;  // image offset; 0: flashSize - 10000h + 100h
    int blockInfoCount = -1;       // the count byte; -1: entries.size()
    uint8_t requiredUtilityVersion = 0;
    std::vector<BlockInfoEntrySpec> entries;  // at most 10

    bool bootInfo = true;
    uint32_t bootInfoOffset = 0;  // image offset; 0: flashSize - 10000h + 200h
    uint8_t bootBlockVersion = 1;
    uint8_t comvVersion = 1;
    uint8_t majorVersion = 1;
    uint8_t minorVersion = 0;
    std::string productName = "KOVDOS DEMO BOARD";  // up to 20 bytes, 0-terminated when shorter

    uint64_t fillSeed = 1;
};

// Where the builder put things (image offsets).
struct RomLayout {
    uint32_t mainHeader = 0;
    std::vector<uint32_t> moduleHeaders;  // every chain module, in chain order
    uint32_t bootRegion = 0, bootRegionSize = 0;
    uint32_t bootSumWord = 0;  // the word that makes the boot-block sum zero
    uint32_t romId = 0;
    uint32_t blockInfo = 0, bootInfo = 0;
};

// 64 KiB blocks over the part (one block when it is smaller), flash addresses.
std::vector<BlockSpec> DefaultBlocks(uint32_t flashSize);

// Throws std::invalid_argument when the pieces overlap or do not fit.
std::vector<uint8_t> BuildRom(const RomSettings& settings, RomLayout* layout = nullptr);

// Presets for a board: "demo-old" (what the demo board's flash holds at first)
// and "demo-new" (a newer BIOS: other fill in every block, boot-block version 2
// instead of 1, the same COMV version, required utility version 0). Throws
// std::invalid_argument for another name.
RomSettings RomPreset(const std::string& name, const BoardProfile& board);
std::vector<uint8_t> BuildRomPreset(const std::string& name, const BoardProfile& board);

}  // namespace vpc

#endif
