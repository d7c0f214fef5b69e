// Weak cells outlive the run: kovsim's --flash-out writes them into a sidecar
// file beside the flash file, and a board whose flashFile has one starts with
// them, so that the next run meets them as a real part would.
//
// The sidecar is FLASHFILE.weak, text, one weak byte a line: its flash address
// and the mask of its weak bits, in hex, e.g. "000F03FF 10" ("0x" allowed);
// blank lines and lines starting with "#" are skipped.
#ifndef KOVDOS_VPC_WEAK_CELLS_H
#define KOVDOS_VPC_WEAK_CELLS_H

#include <cstdint>
#include <string>
#include <vector>

namespace vpc {

// A byte of the part with bits that read 0 or 1 at random.
struct WeakCell {
    uint32_t address = 0;  // flash address
    uint8_t mask = 0;      // the weak bits (not 0)
    bool operator==(const WeakCell& o) const { return address == o.address && mask == o.mask; }
};

std::string WeakCellsPath(const std::string& flashFile);

// The sidecar's cells (none when there is no sidecar). A line that is not an
// address and a non-zero mask, or an address outside [base, base + size),
// throws std::runtime_error naming the file and the line.
std::vector<WeakCell> ReadWeakCells(const std::string& flashFile, uint32_t base, uint32_t size);

// Writes the sidecar of `flashFile`; with no cells, removes one left by an
// earlier run. Throws std::runtime_error when it cannot.
void WriteWeakCells(const std::string& flashFile, const std::vector<WeakCell>& cells);

}  // namespace vpc

#endif
