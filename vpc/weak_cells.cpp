#include "vpc/weak_cells.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vpc {

namespace {

// One hex field, "0x" allowed; false when it is not all hex or too large.
bool hexField(const std::string& text, uint64_t limit, uint64_t* value) {
    if (text.empty()) return false;
    const char* start = text.c_str();
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) start += 2;
    if (*start == '\0' || *start == '-' || *start == '+') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(start, &end, 16);
    if (errno != 0 || *end != '\0' || v > limit) return false;
    *value = v;
    return true;
}

}  // namespace

std::string WeakCellsPath(const std::string& flashFile) { return flashFile + ".weak"; }

std::vector<WeakCell> ReadWeakCells(const std::string& flashFile, uint32_t base, uint32_t size) {
    const std::string path = WeakCellsPath(flashFile);
    std::ifstream in(path);
    if (!in) return {};
    std::vector<WeakCell> cells;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream words(line);
        std::string address, mask, more;
        if (!(words >> address) || address[0] == '#') continue;
        uint64_t a = 0, m = 0;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (!(words >> mask) || (words >> more) || !hexField(address, 0xFFFFFFFFu, &a) || !hexField(mask, 0xFF, &m) ||
            m == 0)
            throw std::runtime_error(where + "expected a flash address and a non-zero bit mask in hex, not \"" + line +
                                     "\"");
        if (a < base || a - base >= size)
            throw std::runtime_error(where + "address " + address + " lies outside the part");
        cells.push_back({static_cast<uint32_t>(a), static_cast<uint8_t>(m)});
    }
    return cells;
}

void WriteWeakCells(const std::string& flashFile, const std::vector<WeakCell>& cells) {
    const std::string path = WeakCellsPath(flashFile);
    if (cells.empty()) {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        if (ec) throw std::runtime_error("cannot remove the weak cells file " + path + ": " + ec.message());
        return;
    }
    std::ofstream out(path, std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write the weak cells file " + path);
    out << "# weak cells of " << std::filesystem::path(flashFile).filename().string()
        << ": flash address, bits that read 0 or 1 at random until erased\n";
    for (const WeakCell& c : cells) {
        char text[32];
        std::snprintf(text, sizeof text, "%08X %02X\n", c.address, c.mask);
        out << text;
    }
    if (!out) throw std::runtime_error("cannot write the weak cells file " + path);
}

}  // namespace vpc
