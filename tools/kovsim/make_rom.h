// kovsim make-rom: a ROM image for a board, from a preset of the ROM builder
// with options that change its versions, records and sums, or its size.
#ifndef KOVDOS_TOOLS_KOVSIM_MAKE_ROM_H
#define KOVDOS_TOOLS_KOVSIM_MAKE_ROM_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kovsim {

struct MakeRomOptions {
    std::string boardFile;          // empty: the demo board
    std::string preset = "demo-new";
    std::string out;
    std::optional<uint64_t> seed;   // fill seed
    std::optional<uint32_t> size;   // cut or pad (with FFh) the image to this many bytes
    std::optional<int> bootVersion, comvVersion, majorVersion, minorVersion, requiredUtilityVersion;
    std::optional<std::string> productName;
    std::optional<std::string> romId;  // "" removes it
    bool badBootSum = false;
    bool noBootHeader = false;
    std::vector<int> badModules;    // indexes into the preset's modules
    bool noMainBios = false;
    bool noBlockInfo = false;
    bool noBootInfo = false;
    std::optional<int> blockInfoCount;
    std::vector<std::string> blockInfoEntries;  // "VERSION:START:SIZE", numbers in C notation
};

// Builds the image (throws std::exception with a message on bad options).
std::vector<uint8_t> MakeRom(const MakeRomOptions& options);
// Builds and writes it; returns kovsim's exit status.
int MakeRomCommand(const MakeRomOptions& options);

}  // namespace kovsim

#endif
