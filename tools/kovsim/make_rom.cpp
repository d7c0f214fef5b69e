/*
 * Builds a ROM image in three steps: a board, given or built in, yields a preset's settings, the
 * options then change those settings, and the ROM builder makes the bytes from the result. An
 * option that isn't given leaves the preset's value alone. Bad numbers, bytes and indexes are
 * thrown as exceptions, which MakeRomCommand turns into a message and kovsim's error status.
 */
#include "tools/kovsim/make_rom.h"

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "tools/kovsim/ending.h"
#include "vpc/board.h"
#include "vpc/rom_builder.h"

namespace kovsim {

namespace {

// Base 0 takes C notation: "0x10" is 16 and "010" is 8. The whole text must be used up, so "12k",
// where parsing stops after two characters, is refused. A failed parse sets `used` to 0, which
// differs from the length of any text but an empty one; hence the separate test for that.
uint32_t number(const std::string& text, const std::string& what) {
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty() || v > 0xFFFFFFFFull)
        throw std::invalid_argument(what + ": " + text + " is not a number");
    return static_cast<uint32_t>(v);
}

uint8_t byteOption(int v, const char* what) {
    if (v < 0 || v > 255) throw std::invalid_argument(std::string(what) + " must lie in 0-255");
    return static_cast<uint8_t>(v);
}

}  // namespace

std::vector<uint8_t> MakeRom(const MakeRomOptions& o) {
    const vpc::BoardProfile board = o.boardFile.empty() ? vpc::DemoBoard() : vpc::LoadBoardProfile(o.boardFile);
    vpc::RomSettings s = vpc::RomPreset(o.preset, board);
    if (o.seed) s.fillSeed = *o.seed;
    if (o.bootVersion) s.bootBlockVersion = byteOption(*o.bootVersion, "--boot-version");
    if (o.comvVersion) s.comvVersion = byteOption(*o.comvVersion, "--comv");
    if (o.majorVersion) s.majorVersion = byteOption(*o.majorVersion, "--major");
    if (o.minorVersion) s.minorVersion = byteOption(*o.minorVersion, "--minor");
    if (o.requiredUtilityVersion)
        s.requiredUtilityVersion = byteOption(*o.requiredUtilityVersion, "--required-utility-version");
    if (o.productName) s.productName = *o.productName;
    if (o.romId) s.romId = *o.romId;
    if (o.badBootSum) s.bootSumWrong = true;
    if (o.noBootHeader) s.bootHeader = false;
    // Indexes count from 0: with three modules, 0 to 2 pass. The sign is tested before the cast,
    // which would turn -1 into a huge index.
    for (int k : o.badModules) {
        if (k < 0 || static_cast<size_t>(k) >= s.modules.size())
            throw std::invalid_argument("--bad-module " + std::to_string(k) + ": the image has " +
                                        std::to_string(s.modules.size()) + " modules");
        s.modules[static_cast<size_t>(k)].wrongSum = true;
    }
    if (o.noMainBios) s.mainBios = false;
    if (o.noBlockInfo) s.blockInfo = false;
    if (o.noBootInfo) s.bootInfo = false;
    // The count is set apart from the entries below, so the settings can hold a count that differs
    // from the number of entries.
    if (o.blockInfoCount) s.blockInfoCount = *o.blockInfoCount;
    if (!o.blockInfoEntries.empty()) {
        // Entries from the options replace the preset's whole list; they aren't added to it.
        s.entries.clear();
        for (const std::string& e : o.blockInfoEntries) {
            // For "2:0xE0000:0x10000" the colons are at 1 and 9, which gives version 2, start
            // E0000h and size 10000h. A third colon would stay in the size text, and number()
            // refuses it.
            const size_t a = e.find(':'), b = e.find(':', a == std::string::npos ? a : a + 1);
            if (a == std::string::npos || b == std::string::npos)
                throw std::invalid_argument("--block-info " + e + ": expected VERSION:START:SIZE");
            vpc::BlockInfoEntrySpec entry;
            const uint32_t version = number(e.substr(0, a), "--block-info version");
            if (version > 0xFFFF) throw std::invalid_argument("--block-info version above FFFFh");
            entry.version = static_cast<uint16_t>(version);
            entry.start = number(e.substr(a + 1, b - a - 1), "--block-info start");
            entry.size = number(e.substr(b + 1), "--block-info size");
            s.entries.push_back(entry);
        }
    }
    std::vector<uint8_t> image = vpc::BuildRom(s);
    if (o.size) image.resize(*o.size, 0xFF);
    return image;
}

int MakeRomCommand(const MakeRomOptions& o) {
    try {
        // The image is built before the file is opened, so a bad option leaves a file already at
        // that path untouched.
        const std::vector<uint8_t> image = MakeRom(o);
        std::ofstream out(o.out, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        if (!out) throw std::runtime_error("cannot write " + o.out);
        std::fprintf(stderr, "kovsim: wrote %s (%zu bytes)\n", o.out.c_str(), image.size());
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kovsim: make-rom: %s\n", e.what());
        return kStatusError;
    }
}

}  // namespace kovsim
