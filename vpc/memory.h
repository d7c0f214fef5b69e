// Physical memory of the virtual PC: 1 MiB of conventional memory, the HMA and
// extended memory in one array, and the A20 gate. It knows which 4 KiB pages
// were written, so that clearing it for the next power-on touches only those.
#ifndef KOVDOS_VPC_MEMORY_H
#define KOVDOS_VPC_MEMORY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace vpc {

class Memory {
public:
    explicit Memory(uint32_t extendedKiB);

    // Backing store: physical byte p at data()[p], p < size(). The cpu engine
    // maps it into Unicorn. Writes through the pointer are not tracked: once
    // it was handed out, clear() wipes every byte. Readers take the const one.
    uint8_t* data() {
        untracked_ = true;
        return bytes_.data();
    }
    const uint8_t* data() const { return bytes_.data(); }
    uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

    bool a20() const { return a20_; }
    void setA20(bool on);
    std::function<void(bool)> onA20Change;  // told after every change

    // Linear to physical: with A20 off, bit 20 is cleared.
    uint32_t physical(uint32_t linear) const { return a20_ ? linear : (linear & ~0x00100000u); }

    // Linear accesses (A20 applied). Outside installed memory reads give FFh
    // and writes are dropped, as on a bus with nothing there.
    uint8_t read8(uint32_t linear) const;
    uint16_t read16(uint32_t linear) const;
    uint32_t read32(uint32_t linear) const;
    void write8(uint32_t linear, uint8_t v);
    void write16(uint32_t linear, uint16_t v);
    void write32(uint32_t linear, uint32_t v);
    void read(uint32_t linear, void* dst, uint32_t n) const;
    void write(uint32_t linear, const void* src, uint32_t n);
    void fill(uint32_t linear, uint8_t v, uint32_t n);
    // Physical accesses, the A20 gate aside, as the XMS driver's moves reach
    // memory; the ranges must lie inside installed memory.
    void movePhysical(uint32_t dst, uint32_t src, uint32_t n);
    void writePhysical(uint32_t physical, const void* src, uint32_t n);

    // Back to what a new Memory of the same size holds: every byte 0 and A20
    // off (onA20Change is told, and stays). Only written pages are wiped.
    void clear();

private:
    static constexpr uint32_t kPageShift = 12;
    void written(uint32_t physical, uint32_t n);

    std::vector<uint8_t> bytes_;
    std::vector<uint64_t> writtenPages_;  // one bit per 4 KiB page
    bool untracked_ = false;              // data() handed out the bytes
    bool a20_ = false;
};

}  // namespace vpc

#endif
