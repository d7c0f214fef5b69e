#include "tools/kovsim/dos_loader.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "vpc/memory.h"

namespace kovsim {

namespace {

uint16_t word(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint16_t paragraphsFor(uint32_t bytes) { return static_cast<uint16_t>((bytes + 15u) / 16u); }

uint32_t linear(uint16_t seg, uint16_t off) { return uint32_t(seg) * 16u + off; }

// The environment block: variables, an empty string, a count of 1 and the
// program's own path, as DOS 3 and later pass it.
std::vector<uint8_t> environmentBlock(const std::string& dosPath) {
    std::vector<uint8_t> env;
    for (const char* var : {"COMSPEC=C:\\COMMAND.COM", "PATH=C:\\"}) {
        env.insert(env.end(), var, var + std::char_traits<char>::length(var));
        env.push_back(0);
    }
    env.push_back(0);
    env.push_back(1);
    env.push_back(0);
    env.insert(env.end(), dosPath.begin(), dosPath.end());
    env.push_back(0);
    return env;
}

void writePsp(vpc::Memory& m, uint16_t psp, uint16_t blockParagraphs, uint16_t environment,
              const std::string& tail) {
    const uint32_t base = linear(psp, 0);
    m.fill(base, 0, 256);
    m.write8(base + 0x00, 0xCD);  // INT 20h
    m.write8(base + 0x01, 0x20);
    m.write16(base + 0x02, static_cast<uint16_t>(psp + blockParagraphs));
    m.write16(base + 0x16, psp);  // parent: itself, as the shell's own PSP does
    static const uint8_t jft[20] = {0x01, 0x01, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    m.write(base + 0x18, jft, sizeof jft);
    m.write16(base + 0x2C, environment);
    m.write16(base + 0x32, 20);
    m.write16(base + 0x34, 0x0018);
    m.write16(base + 0x36, psp);
    m.write32(base + 0x38, 0xFFFFFFFFu);
    m.write8(base + 0x50, 0xCD);  // INT 21h; RETF
    m.write8(base + 0x51, 0x21);
    m.write8(base + 0x52, 0xCB);
    for (uint32_t fcb : {0x5Cu, 0x6Cu}) m.fill(base + fcb + 1, ' ', 11);
    m.write8(base + 0x80, static_cast<uint8_t>(tail.size()));
    m.write(base + 0x81, tail.data(), static_cast<uint32_t>(tail.size()));
    m.write8(base + 0x81 + static_cast<uint32_t>(tail.size()), 0x0D);
}

}  // namespace

std::string CommandTail(const std::vector<std::string>& args) {
    std::string tail;
    for (const std::string& a : args) {
        tail += ' ';
        tail += a;
    }
    if (tail.size() > 126)
        throw std::runtime_error("the command tail is " + std::to_string(tail.size()) +
                                 " characters long; DOS passes at most 126");
    if (tail.find('\r') != std::string::npos || tail.find('\0') != std::string::npos)
        throw std::runtime_error("an argument contains a carriage return or a NUL");
    return tail;
}

LoadedProgram LoadDosProgram(vpc::Memory& memory, const Arena& arena,
                             const std::vector<uint8_t>& image, const std::string& dosPath,
                             const std::vector<std::string>& args) {
    const std::string tail = CommandTail(args);
    LoadedProgram p;
    p.isExe = image.size() >= 2 && ((image[0] == 'M' && image[1] == 'Z') ||
                                    (image[0] == 'Z' && image[1] == 'M'));

    // What the program needs: its image, and for an EXE the header's minimum
    // and maximum extra paragraphs.
    uint32_t loadOffset = 0, loadSize = 0;
    uint32_t needParagraphs = 0, wantParagraphs = 0;
    if (p.isExe) {
        if (image.size() < 0x1C) throw std::runtime_error("the MZ header is truncated");
        const uint16_t lastPage = word(image, 0x02), pages = word(image, 0x04);
        const uint16_t headerParagraphs = word(image, 0x08);
        if (pages == 0 || lastPage > 512) throw std::runtime_error("the MZ header's size fields are wrong");
        uint32_t fileSize = uint32_t(pages) * 512u - (lastPage ? 512u - lastPage : 0u);
        loadOffset = uint32_t(headerParagraphs) * 16u;
        if (fileSize > image.size() || loadOffset > fileSize)
            throw std::runtime_error("the MZ header describes more than the file holds");
        loadSize = fileSize - loadOffset;
        const uint32_t relocations = word(image, 0x06), relocAt = word(image, 0x18);
        if (relocations && relocAt + relocations * 4u > image.size())
            throw std::runtime_error("the MZ relocation table lies outside the file");
        needParagraphs = 0x10u + paragraphsFor(loadSize) + word(image, 0x0A);
        wantParagraphs = std::min<uint32_t>(0xFFFFu, 0x10u + paragraphsFor(loadSize) + word(image, 0x0C));
        wantParagraphs = std::max(wantParagraphs, needParagraphs);
    } else {
        if (image.size() > 0xFF00u) throw std::runtime_error("a .COM program is larger than 65,280 bytes");
        loadOffset = 0;
        loadSize = static_cast<uint32_t>(image.size());
        needParagraphs = 0x10u + paragraphsFor(loadSize + 2u);  // + the stack's first word
        wantParagraphs = 0xFFFFu;                               // a .COM owns all free memory
    }
    if (needParagraphs > 0xFFFFu) throw std::runtime_error("the program needs more than 1 MiB");

    const std::vector<uint8_t> env = environmentBlock(dosPath);
    p.environment = arena.allocate(paragraphsFor(static_cast<uint32_t>(env.size())));
    if (p.environment == 0) throw std::runtime_error("no memory for the environment block");
    memory.write(linear(p.environment, 0), env.data(), static_cast<uint32_t>(env.size()));

    const uint16_t largest = arena.largest();
    if (largest < needParagraphs)
        throw std::runtime_error("not enough conventional memory for the program (" +
                                 std::to_string(needParagraphs) + " paragraphs needed, " +
                                 std::to_string(largest) + " free)");
    p.blockParagraphs = static_cast<uint16_t>(std::min<uint32_t>(wantParagraphs, largest));
    p.psp = arena.allocate(p.blockParagraphs);
    if (p.psp == 0) throw std::runtime_error("the DOS arena refused the program's block");

    writePsp(memory, p.psp, p.blockParagraphs, p.environment, tail);
    const uint16_t loadSegment = static_cast<uint16_t>(p.psp + 0x10);
    if (p.isExe) {
        memory.write(linear(loadSegment, 0), image.data() + loadOffset, loadSize);
        p.imageLinear = linear(loadSegment, 0);
        p.imageSize = loadSize;
        const uint32_t relocations = word(image, 0x06), relocAt = word(image, 0x18);
        for (uint32_t i = 0; i < relocations; ++i) {
            const uint16_t off = word(image, relocAt + i * 4u);
            const uint16_t seg = word(image, relocAt + i * 4u + 2u);
            const uint32_t at = linear(static_cast<uint16_t>(loadSegment + seg), off);
            memory.write16(at, static_cast<uint16_t>(memory.read16(at) + loadSegment));
        }
        p.cs = static_cast<uint16_t>(loadSegment + word(image, 0x16));
        p.ip = word(image, 0x14);
        p.ss = static_cast<uint16_t>(loadSegment + word(image, 0x0E));
        p.sp = word(image, 0x10);
    } else {
        memory.write(linear(p.psp, 0x100), image.data(), loadSize);
        p.imageLinear = linear(p.psp, 0x100);
        p.imageSize = loadSize;
        p.cs = p.ss = p.psp;
        p.ip = 0x100;
        const uint32_t top = uint32_t(p.blockParagraphs) * 16u;
        p.sp = static_cast<uint16_t>((top >= 0x10000u ? 0x10000u : top) - 2u);
        memory.write16(linear(p.ss, p.sp), 0x0000);  // RET ends at PSP:0, INT 20h
    }
    return p;
}

std::optional<uint32_t> MapSymbol(const std::string& mapText, const std::string& symbol) {
    // Lines of the form "                0x000064b4                DosLimitProbeRead".
    size_t at = 0;
    while ((at = mapText.find(symbol, at)) != std::string::npos) {
        const size_t lineStart = mapText.rfind('\n', at) + 1;
        const size_t end = at + symbol.size();
        const bool wholeName = end == mapText.size() || std::isspace(static_cast<unsigned char>(mapText[end]));
        const std::string before = mapText.substr(lineStart, at - lineStart);
        const size_t hex = before.find("0x");
        if (wholeName && hex != std::string::npos && before.find_first_not_of(" \t", hex + 2) != std::string::npos) {
            size_t used = 0;
            const unsigned long v = std::stoul(before.substr(hex), &used, 16);
            if (before.find_first_not_of(" \t", hex + used) == std::string::npos) return static_cast<uint32_t>(v);
        }
        at = end;
    }
    return std::nullopt;
}

}  // namespace kovsim
