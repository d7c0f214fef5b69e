// The running program as the virtual DOS keeps it: its PSP, where INT 22h-24h
// are kept while it runs and put back from when it ends.
#include "vpc/dos.h"

#include "vpc/pc.h"

namespace vpc {

namespace {

constexpr uint32_t kPspVectors = 0x0A;  // INT 22h, 23h, 24h: three far pointers

// Where the PSP at segment `psp` keeps vector `n` (22h-24h).
uint32_t PspVector(uint16_t psp, uint8_t n) { return uint32_t(psp) * 16u + kPspVectors + 4u * (n - 0x22u); }

}  // namespace

void Dos::enterProgram(uint16_t psp) {
    psp_ = psp;
    Memory& m = pc_.memory();
    for (uint8_t n = 0x22; n <= 0x24; ++n) m.write32(PspVector(psp, n), vectorOf(n));
    entered_ = true;
}

void Dos::terminate(uint8_t code, const std::string& why) {
    closeAll();
    if (entered_) {
        Memory& m = pc_.memory();
        for (uint8_t n = 0x22; n <= 0x24; ++n)
            m.write32(uint32_t(n) * 4u, m.read32(PspVector(psp_, n)));
    }
    handlerCall_.reset();
    pc_.setStop({Stop::Exit, code, why});
}

uint32_t Dos::vectorOf(uint8_t n) const { return pc_.memory().read32(uint32_t(n) * 4u); }

uint32_t Dos::programFound(uint8_t n) const {
    if (!entered_) return Pc::interruptStub(n);
    return pc_.memory().read32(PspVector(psp_, n));
}

}  // namespace vpc
