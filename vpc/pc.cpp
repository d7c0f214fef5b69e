#include "vpc/pc.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <new>

#include "vpc/a20_gates.h"
#include "vpc/bios.h"
#include "vpc/clock.h"
#include "vpc/cmos.h"
#include "vpc/ems.h"
#include "vpc/kbc.h"
#include "vpc/xms.h"

#include "vpc/dos.h"
#include "vpc/firmware.h"
#include "vpc/flash_chip.h"

namespace vpc {

namespace {

std::string hex(uint32_t v, int digits) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

std::string segOff(uint32_t farPtr) {
    return hex(farPtr >> 16, 4) + ":" + hex(farPtr & 0xFFFF, 4);
}

}  // namespace

Pc::Pc(const BoardProfile& board, const std::string& diskDir)
    : Pc(board, diskDir, std::make_unique<Memory>(board.extendedKiB), {}) {}

Pc::Pc(const BoardProfile& board, const std::string& diskDir, std::unique_ptr<Memory> memory,
       FlashChip::Storage flash)
    : board_(board), diskDir_(diskDir), memory_(std::move(memory)) {
    if (board_.resetKey == 0) board_.resetKey = static_cast<uint16_t>(KOVDOS_RESET_KEY);
    // As the program finds the gates: a DOS loaded high keeps them on; off,
    // one of them may still read on (a20OffThrough).
    {
        bool on = board_.a20AtStart || board_.dosHigh;
        bool kbc = on || board_.a20OffThrough == "port92";
        bool port92 = board_.port92 && (on || board_.a20OffThrough == "kbc");
        a20Gates_ = std::make_unique<A20Gates>(
            *memory_, board_.a20Gates == "either" ? A20Gates::Rule::Either : A20Gates::Rule::Last, kbc, port92, on);
    }
    if (board_.protectedMode) cpu_.msw |= 0x0001;
    clock_ = std::make_unique<Clock>();
    setUpLowMemory();
    bios_ = std::make_unique<Bios>(*this);
    cmos_ = std::make_unique<Cmos>(*this);
    kbc_ = std::make_unique<Kbc>(*this);
    if (board_.xms) xms_ = std::make_unique<Xms>(*this);
    if (board_.ems) ems_ = std::make_unique<Ems>(*this);
    flash_ = std::make_unique<FlashChip>(board_, *this, std::move(flash));
    firmware_ = std::make_unique<Firmware>(*this, *flash_);
    firmware_->install();
    ramMap_ = RamMap(EffectiveE820(board_), memory_->size(), kConventionalTop, firmware_->writableAreas());
    dos_ = std::make_unique<Dos>(*this, diskDir);
    initialCpu_ = cpu_;
    initialA20_ = memory_->a20();
    initialIvt_.resize(0x400);
    memory_->read(0, initialIvt_.data(), 0x400);
}

Pc::~Pc() = default;

void Pc::reset() noexcept { reset(BoardProfile(board_)); }

// A constructor that throws here (a flash file gone since) ends the process:
// there is no Pc left to give back.
void Pc::reset(const BoardProfile& board) noexcept {
    const BoardProfile next = board;  // `board` may be this Pc's own
    const std::string diskDir = diskDir_;
    std::unique_ptr<Memory> memory = std::move(memory_);
    FlashChip::Storage flash = flash_->releaseStorage();
    // Whoever listens to A20 hears of it once, when the Pc is whole again.
    std::function<void(bool)> listener = std::move(memory->onA20Change);
    memory->onA20Change = nullptr;
    const bool a20 = memory->a20();
    this->~Pc();  // the devices go first: DOS closes its files
    memory->clear();
    if (memory->size() != 0x100000ull + uint64_t(next.extendedKiB) * 1024u)
        memory = std::make_unique<Memory>(next.extendedKiB);
    ::new (this) Pc(next, diskDir, std::move(memory), std::move(flash));
    memory_->onA20Change = std::move(listener);
    if (memory_->onA20Change && memory_->a20() != a20) memory_->onA20Change(memory_->a20());
}

void Pc::refreshRamMap() {
    ramMap_ = RamMap(EffectiveE820(board_), memory_->size(), kConventionalTop, firmware_->writableAreas());
}

uint32_t Pc::interruptStub(uint8_t vector) {
    return uint32_t(kStubSegment) << 16 | (uint32_t(vector) * kStubSize);
}

void Pc::setUpLowMemory() {
    Memory& m = *memory_;
    for (unsigned n = 0; n < 256; ++n) {
        uint32_t stub = interruptStub(static_cast<uint8_t>(n));
        uint32_t linear = kStubArea + n * kStubSize;
        const uint8_t code[kStubSize] = {0xCD, static_cast<uint8_t>(n), 0xCA, 0x02, 0x00, 0x90, 0x90, 0x90};
        m.write(linear, code, kStubSize);
        m.write16(n * 4, static_cast<uint16_t>(stub));
        m.write16(n * 4 + 2, static_cast<uint16_t>(stub >> 16));
    }
    if (board_.ems) {
        uint32_t base = uint32_t(kEmsSegment) << 4;
        m.fill(base, 0, 0x100);
        m.write(base + 0x0A, "EMMXXXX0", 8);
        const uint8_t code[5] = {0xCD, 0x67, 0xCA, 0x02, 0x00};
        m.write(base + kEmsStubOffset, code, sizeof code);
        m.write16(0x67 * 4, kEmsStubOffset);
        m.write16(0x67 * 4 + 2, kEmsSegment);
    }
    if (board_.xms) m.write8(uint32_t(kXmsSegment) << 4, 0xCB);  // RETF
    // BIOS data area: the extended BIOS data area takes the top KiB of the
    // 640, as the E820 map says.
    m.write16(0x40E, static_cast<uint16_t>(kConventionalTop >> 4));
    m.write16(0x413, static_cast<uint16_t>(kConventionalKiB));
}

void Pc::setStop(Stop s) {
    if (stop_.kind != Stop::None) return;  // the first reason ends the run
    Event e{"stop", {{"kind", static_cast<uint64_t>(s.kind)}, {"exit_code", static_cast<uint64_t>(s.exitCode)}},
            s.message};
    log_.add(std::move(e));
    stop_ = std::move(s);
}

void Pc::logInterrupt(uint8_t vector, const Regs& in, const Regs& out, bool serviced) {
    if (!log_.keeps("int")) return;
    Event e;
    e.kind = "int";
    e.values = {{"vector", vector},   {"eax", in.eax},         {"ebx", in.ebx},
                {"ecx", in.ecx},      {"edx", in.edx},         {"esi", in.esi},
                {"edi", in.edi},      {"ds", in.ds},           {"es", in.es},
                {"out_eax", out.eax}, {"out_ebx", out.ebx},    {"out_ecx", out.ecx},
                {"out_edx", out.edx}, {"carry", out.carry()}, {"serviced", serviced}};
    log_.add(std::move(e));
}

void Pc::interrupt(uint8_t vector, Regs& r) {
    Regs in = r;
    bool serviced = true;
    switch (vector) {
    case 0x12: r.setAx(memory_->read16(0x413)); break;  // conventional memory in KiB
    case 0x15: bios_->int15(r); break;
    case 0x1A: bios_->int1a(r); break;
    case 0x21: dos_->interrupt(r); break;
    case 0x2F:
        if (xms_ && (r.ax() == 0x4300 || r.ax() == 0x4310))
            xms_->int2f(r);
        else
            serviced = false;  // no multiplex handler answers: AL stays as it was
        break;
    case 0x67:
        if (ems_) ems_->int67(r);
        else serviced = false;
        break;
    default: serviced = false; break;
    }
    logInterrupt(vector, in, r, serviced);
}

uint32_t Pc::xmsEntry() const { return xms_ ? kXmsEntry : 0; }

void Pc::farCall(uint32_t entry, Regs& r) {
    Regs in = r;
    if (xms_ && entry == kXmsEntry) {
        xms_->call(r);
        if (!log_.keeps("far_call")) return;
        Event e{"far_call",
                {{"entry", entry}, {"eax", in.eax}, {"ebx", in.ebx}, {"edx", in.edx}, {"esi", in.esi},
                 {"ds", in.ds}, {"out_eax", r.eax}, {"out_ebx", r.ebx}, {"out_edx", r.edx}},
                "xms"};
        log_.add(std::move(e));
        return;
    }
    log_.add(Event{"far_call", {{"entry", entry}, {"eax", in.eax}}, "unknown"});
    setStop({Stop::Fault, 0, "far call to " + segOff(entry) + ", where no code is"});
}

uint8_t Pc::portIn(uint16_t port) {
    uint8_t v = 0xFF;
    if (port == 0x70 || port == 0x71) v = cmos_->portIn(port);
    else if (port == 0x60 || port == 0x64) v = kbc_->portIn(port);
    else if (port == 0x92 && board_.port92) v = port92In();
    else if (firmware_->ownsPort(port)) v = firmware_->portIn(port);
    if (log_.keeps("port_in")) log_.add(Event{"port_in", {{"port", port}, {"value", v}}, ""});
    return v;
}

void Pc::portOut(uint16_t port, uint8_t value, const Regs& r) {
    // Logged before the device acts, so that what the device logs follows.
    if (log_.keeps("port_out")) log_.add(Event{"port_out", {{"port", port}, {"value", value}, {"si", r.si()}}, ""});
    if (port == 0x70 || port == 0x71) cmos_->portOut(port, value);
    else if (port == 0x60 || port == 0x64) kbc_->portOut(port, value);
    else if (port == 0x92 && board_.port92) port92Out(value);
    else if (firmware_->ownsPort(port)) firmware_->portOut(port, value, r);
}

// Port 92h (system control port A): bit 1 is its A20 gate, bit 0 resets the
// processor when it goes from 0 to 1; the other bits are kept as written.
uint8_t Pc::port92In() { return static_cast<uint8_t>(port92_ | (a20Gates_->port92() ? 0x02 : 0x00)); }

void Pc::port92Out(uint8_t value) {
    bool reset = (value & 0x01) && !(port92_ & 0x01);
    port92_ = static_cast<uint8_t>(value & ~0x02);
    log_.add(Event{"port92", {{"value", value}, {"a20", (value & 0x02) ? 1u : 0u}}, ""});
    a20Gates_->writePort92((value & 0x02) != 0);
    if (reset) setStop({Stop::Reset, 0, "reset through port 92h bit 0"});
}

void Pc::loadSegmentLimits(const uint8_t gdtrImage[6], uint16_t selector) {
    auto fault = [&](const std::string& why) {
        log_.add(Event{"segment_load", {{"selector", selector}, {"ok", 0}}, why});
        setStop({Stop::Fault, 0, "loading DS/ES with selector " + hex(selector, 4) + "h: " + why});
    };
    if (cpu_.msw & 1) {
        fault("the processor is already in protected mode (a host runs the program): CR0 writes trap");
        return;
    }
    std::memcpy(cpu_.gdtr.data(), gdtrImage, 6);
    uint16_t limit = static_cast<uint16_t>(gdtrImage[0] | gdtrImage[1] << 8);
    uint32_t base = uint32_t(gdtrImage[2]) | uint32_t(gdtrImage[3]) << 8 | uint32_t(gdtrImage[4]) << 16 |
                    uint32_t(gdtrImage[5]) << 24;
    if ((selector & 0xFFF8) == 0) {
        fault("null selector");
        return;
    }
    if (selector & 0x0004) {
        fault("selector names the LDT");
        return;
    }
    uint32_t index = selector & 0xFFF8u;
    if (index + 7 > limit) {
        fault("selector beyond the GDT limit " + hex(limit, 4) + "h (#GP)");
        return;
    }
    uint8_t d[8];
    memory_->read(base + index, d, 8);
    uint8_t access = d[5];
    if (!(access & 0x80)) {
        fault("descriptor not present (#NP)");
        return;
    }
    bool codeOrData = access & 0x10;
    bool code = access & 0x08;
    bool readable = access & 0x02;
    if (!codeOrData || (code && !readable)) {
        fault("descriptor is not a data or readable code segment (#GP)");
        return;
    }
    if (!code && (access & 0x04)) {
        fault("expand-down data segment");
        return;
    }
    uint32_t rawLimit = uint32_t(d[0]) | uint32_t(d[1]) << 8 | uint32_t(d[6] & 0x0F) << 16;
    uint32_t segLimit = (d[6] & 0x80) ? (rawLimit << 12 | 0xFFFu) : rawLimit;
    // The processor sets the accessed bit in the descriptor when it loads it.
    if (!(access & 0x01)) memory_->write8(base + index + 5, access | 0x01);
    cpu_.dsLimit = segLimit;
    cpu_.esLimit = segLimit;
    log_.add(Event{"segment_load",
                   {{"selector", selector}, {"ok", 1}, {"limit", segLimit}, {"gdt_base", base},
                    {"nmi_masked", cpu_.nmiMasked}},
                   ""});
}

uint16_t Pc::limitProbe() {
    uint16_t r = cpu_.dsLimit > 0xFFFF ? 1 : 0;
    log_.add(Event{"limit_probe", {{"result", r}, {"ds_limit", cpu_.dsLimit}}, ""});
    return r;
}

bool Pc::checkFlatAccess(uint32_t linear, uint32_t size, const char* what) {
    if (size == 0) return true;
    uint64_t last = uint64_t(linear) + size - 1;
    uint32_t limit = cpu_.dsLimit < cpu_.esLimit ? cpu_.dsLimit : cpu_.esLimit;
    if (last <= limit) {
        if (!memory_->a20()) noteFlatAccessWithA20Off(linear, size, what);
        return true;
    }
    std::string msg = std::string(what) + " of " + std::to_string(size) + " bytes at " + hex(linear, 8) +
                      "h beyond the segment limit " + hex(limit, 8) + "h (#GP)";
    log_.add(Event{"flat_fault", {{"linear", linear}, {"size", size}, {"limit", limit}}, msg});
    setStop({Stop::Fault, 0, msg});
    return false;
}

void Pc::noteFlatAccessWithA20Off(uint32_t linear, uint32_t size, const char* what) {
    if (size == 0) return;
    // The first byte of the access with address bit 20 set: the access itself
    // when it starts in an odd megabyte, else the start of the next megabyte.
    const uint64_t last = uint64_t(linear) + size - 1;
    const uint64_t first = (linear & 0x00100000u) ? linear : (uint64_t(linear) | 0xFFFFFu) + 1;
    if (first > last) return;
    // A real machine says nothing: the bytes land in the megabyte below.
    log_.add(Event{"a20_alias", {{"linear", linear}, {"size", size}, {"first", first}}, what});
    if (!firstA20Wrap_) firstA20Wrap_ = static_cast<uint32_t>(first);
}

int64_t Pc::forbiddenWrite(uint32_t linear, uint32_t size) const {
    if (!board_.ramChecks) return -1;
    // In pieces that stay inside one megabyte, so that each maps to one run of
    // physical addresses whatever the A20 gate does.
    for (uint32_t done = 0; done < size;) {
        const uint32_t at = linear + done;
        const uint32_t room = 0x100000u - (at & 0xFFFFFu);
        const uint32_t len = size - done < room ? size - done : room;
        const uint32_t physical = memory_->physical(at);
        const int64_t bad = ramMap_.firstForbidden(physical, len);
        if (bad >= 0) return int64_t(at) + (bad - int64_t(physical));
        done += len;
    }
    return -1;
}

void Pc::refuseWrite(uint32_t linear, uint32_t size, uint32_t forbiddenLinear, const std::string& by) {
    if (stop_.kind != Stop::None) return;
    const uint32_t physical = memory_->physical(forbiddenLinear);
    std::string msg = "write of " + std::to_string(size) + (size == 1 ? " byte" : " bytes") + " at " +
                      hex(linear, 8) + "h reaches " + hex(physical, 8) + "h, " + ramMap_.describe(physical);
    if (!by.empty()) msg += ", by " + by;
    log_.add(Event{"not_ram_write", {{"linear", linear}, {"physical", physical}, {"size", size}}, msg});
    setStop({Stop::Fault, 0, msg});
}

bool Pc::checkWrite(uint32_t linear, uint32_t size, const char* by) {
    const int64_t bad = forbiddenWrite(linear, size);
    if (bad < 0) return true;
    refuseWrite(linear, size, static_cast<uint32_t>(bad), by);
    return false;
}

std::vector<std::string> Pc::finalStateProblems() const {
    std::vector<std::string> out;
    if (xms_) {
        for (const auto& kv : xms_->blocks()) {
            std::string s = "XMS handle " + hex(kv.first, 4) + "h still allocated (" +
                            std::to_string(kv.second.sizeKiB) + " KiB";
            if (kv.second.locks) s += ", locked " + std::to_string(kv.second.locks) + " times";
            out.push_back(s + ")");
        }
        if (xms_->localA20Count())
            out.push_back("XMS local A20 enable not cancelled (" + std::to_string(xms_->localA20Count()) +
                          " left)");
    }
    if (cpu_.dsLimit != initialCpu_.dsLimit || cpu_.esLimit != initialCpu_.esLimit)
        out.push_back("DS/ES limits left at " + hex(cpu_.dsLimit, 8) + "h/" + hex(cpu_.esLimit, 8) + "h");
    if (cpu_.gdtr != initialCpu_.gdtr) out.push_back("GDTR not restored");
    if (cpu_.idtr != initialCpu_.idtr) out.push_back("IDTR not restored");
    if (memory_->a20() != initialA20_)
        out.push_back(std::string("A20 left ") + (memory_->a20() ? "on" : "off") +
                      (board_.dosHigh && !memory_->a20() ? ", with DOS loaded high in the HMA" : ""));
    if (firstA20Wrap_)
        out.push_back("A20 off during a flat access: " + hex(*firstA20Wrap_, 8) +
                      "h reached the megabyte below");
    if (cpu_.nmiMasked) out.push_back("NMI left masked (port 70h bit 7)");
    if (!cpu_.interruptsEnabled) out.push_back("interrupts left disabled");
    for (unsigned n = 0; n < 256; ++n) {
        uint32_t was = uint32_t(initialIvt_[n * 4]) | uint32_t(initialIvt_[n * 4 + 1]) << 8 |
                       uint32_t(initialIvt_[n * 4 + 2]) << 16 | uint32_t(initialIvt_[n * 4 + 3]) << 24;
        uint32_t now = memory_->read32(n * 4);
        if (was != now)
            out.push_back("INT " + hex(n, 2) + "h vector changed from " + segOff(was) + " to " + segOff(now));
    }
    if (firmware_->isOpen()) out.push_back(kLeftInterfaceOpen);
    // The buffer the program gave the firmware, by the address the firmware
    // holds: still inside a DOS block of the program, DOS frees it at the
    // exit while the firmware may still use it.
    const uint32_t buffer = memory_->read32(firmware_->paramBlockAddress() + kParamBufferAddress);
    for (const Dos::Block& b : dos_->blocks()) {
        const uint32_t start = uint32_t(b.segment) * 16u;
        if (buffer != 0 && b.owner == dos_->currentPsp() && buffer >= start &&
            buffer < start + uint32_t(b.paragraphs) * 16u) {
            out.push_back(kLeftFirmwareBuffer);
            break;
        }
    }
    return out;
}

}  // namespace vpc
