// Loads a DOS program into the virtual PC's conventional memory as DOS does:
// an environment block, a PSP with the command tail, the program image (MZ
// .EXE with its relocations, or a flat .COM) and the registers it starts with.
#ifndef KOVDOS_TOOLS_KOVSIM_DOS_LOADER_H
#define KOVDOS_TOOLS_KOVSIM_DOS_LOADER_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vpc {
class Memory;
}

namespace kovsim {

// The DOS memory arena as the loader needs it.
struct Arena {
    // A block of `paragraphs`: its segment, or 0 when there is no room.
    std::function<uint16_t(uint16_t paragraphs)> allocate;
    // The largest block that allocate could give now.
    std::function<uint16_t()> largest;
};

struct LoadedProgram {
    uint16_t psp = 0;         // segment of the PSP (= start of the program's block)
    uint16_t environment = 0;
    uint16_t blockParagraphs = 0;
    uint16_t cs = 0, ip = 0, ss = 0, sp = 0;
    bool isExe = false;
    uint32_t imageLinear = 0;  // where the program's code and data were loaded
    uint32_t imageSize = 0;
    // Offset in CS of the program's segment-limit probe read, when its link
    // map names it (symbol DosLimitProbeRead).
    std::optional<uint16_t> probeOffset;
};

// The command tail DOS builds from the arguments: a blank before each one.
// Throws std::runtime_error when it exceeds the 126 characters a PSP holds.
std::string CommandTail(const std::vector<std::string>& args);

// Loads `image` (the bytes of the program file). `dosPath` is the program's
// DOS path for the environment block (e.g. "C:\KOVDOS.EXE"). Throws
// std::runtime_error with a message when the image is malformed or the arena
// has no room, as DOS would refuse the EXEC.
LoadedProgram LoadDosProgram(vpc::Memory& memory, const Arena& arena,
                             const std::vector<uint8_t>& image, const std::string& dosPath,
                             const std::vector<std::string>& args);

// The value of `symbol` in a GNU ld map file (text), if it is there.
std::optional<uint32_t> MapSymbol(const std::string& mapText, const std::string& symbol);

}  // namespace kovsim

#endif
