// A virtual PC with its flash service, driven the way a utility drives it:
// fields written into the ParamBlock, one command byte to the port.
#ifndef KOVDOS_TESTS_VPC_FIRMWARE_SERVICE_FIXTURE_H
#define KOVDOS_TESTS_VPC_FIRMWARE_SERVICE_FIXTURE_H

#include <cstdint>
#include <memory>
#include <vector>

#include "vpc/board.h"
#include "vpc/clock.h"
#include "vpc/firmware.h"
#include "vpc/flash_chip.h"
#include "vpc/pc.h"

namespace fwtest {

// Wraps one virtual machine so that a test can send a flash command in one call and get its status
// byte back. The helpers fill the ParamBlock first and then write the command to the port, since
// the firmware takes its arguments from there. Call open() before read() or write(), because it
// also stores the buffer address they rely on.
constexpr uint32_t kBuffer = 0x20000;  // physical address of the utility's 1 KiB buffer

// Complement of the sum of little-endian dwords, modulo 2^32. The dwords 1 and 2 give ~3,
// 0xFFFFFFFC. Up to three bytes left over at the end are ignored, and empty data gives 0xFFFFFFFF.
inline uint32_t Checksum(const std::vector<uint8_t>& d) {
    uint32_t s = 0;
    for (size_t i = 0; i + 3 < d.size(); i += 4)
        s += uint32_t(d[i]) | uint32_t(d[i + 1]) << 8 | uint32_t(d[i + 2]) << 16 | uint32_t(d[i + 3]) << 24;
    return ~s;
}

struct Service {
    explicit Service(vpc::BoardProfile b = vpc::DemoBoard()) : board(b), pc(new vpc::Pc(b, "/tmp")) {
        // Read once; a later settleOnHeader() does not update it.
        pb = pc->firmware().paramBlockAddress();
    }

    vpc::Firmware& fw() { return pc->firmware(); }
    vpc::FlashChip& chip() { return pc->flash(); }
    vpc::Memory& mem() { return pc->memory(); }
    uint32_t base() { return chip().base(); }

    uint8_t cmd(uint8_t c, uint16_t si = 0) {
        vpc::Regs r;
        r.esi = si;
        pc->portOut(board.port, c, r);
        return mem().read8(pb + vpc::kParamStatus);
    }
    void set(uint32_t address, uint32_t length, uint32_t checksum = 0) {
        mem().write32(pb + vpc::kParamFlashAddress, address);
        mem().write32(pb + vpc::kParamLength, length);
        mem().write32(pb + vpc::kParamChecksum, checksum);
    }
    uint8_t open() {
        uint8_t s = cmd(vpc::kCmdOpen);
        mem().write32(pb + vpc::kParamBufferAddress, kBuffer);
        return s;
    }
    // The copies are made whatever the status, so after a failure they hold what was in the buffer
    // and the checksum field before.
    uint8_t read(uint32_t address, std::vector<uint8_t>* data = nullptr, uint32_t* checksum = nullptr) {
        set(address, 1024);
        uint8_t s = cmd(vpc::kCmdRead);
        if (data) {
            data->resize(1024);
            mem().read(kBuffer, data->data(), 1024);
        }
        if (checksum) *checksum = mem().read32(pb + vpc::kParamChecksum);
        return s;
    }
    uint8_t erase(uint32_t address, uint32_t length) {
        set(address, length);
        return cmd(vpc::kCmdErase);
    }
    // A nonzero checksumDelta sends a wrong sum on purpose.
    uint8_t write(uint32_t address, const std::vector<uint8_t>& data, int checksumDelta = 0) {
        mem().write(kBuffer, data.data(), static_cast<uint32_t>(data.size()));
        set(address, static_cast<uint32_t>(data.size()), Checksum(data) + checksumDelta);
        return cmd(vpc::kCmdWrite);
    }
    // Takes a physical address and looks straight into the chip; the range must lie inside the
    // part, as nothing checks it.
    std::vector<uint8_t> flashAt(uint32_t address, uint32_t n) {
        const auto& c = chip().contents();
        return std::vector<uint8_t>(c.begin() + (address - base()), c.begin() + (address - base()) + n);
    }

    vpc::BoardProfile board;
    std::unique_ptr<vpc::Pc> pc;
    uint32_t pb = 0;
};

// The i * 7 part repeats every 256 bytes, so i >> 8 is added to make neighbouring pages differ:
// with seed 1, byte 0 is 31 and byte 256 is 32.
inline std::vector<uint8_t> Pattern(uint8_t seed, size_t n = 1024) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(seed * 31 + i * 7 + (i >> 8));
    return v;
}

}  // namespace fwtest

#endif
