// The virtual DOS set up for a board, the INT 21h dispatcher, and what every
// call uses: the error return, the console text, strings from guest memory and
// the log of each call.
#include "vpc/dos.h"

#include <unistd.h>

#include "vpc/dos_internal.h"
#include "vpc/pc.h"

namespace vpc {

namespace {

// The arena ends where conventional memory does (INT 12h), below the
// extended BIOS data area.
constexpr uint16_t kArenaTop = static_cast<uint16_t>(kConventionalTop >> 4);

}  // namespace

Dos::Dos(Pc& pc, std::string diskDir) : pc_(pc), diskDir_(std::move(diskDir)), faults_(pc.board().seed) {
    for (int h = 0; h < 3; ++h) {
        handles_[h].kind = HandleKind::Console;
        handles_[h].access = 2;
        handles_[h].name = h == 0 ? "stdin" : h == 1 ? "stdout" : "stderr";
    }
    arenaStart_ = kDosArenaFirstSegment;
    uint16_t info = pc.board().infoSegment;
    // The firmware's info table must stay out of the arena.
    arenaEnd_ = (info > arenaStart_ + 1 && info < kArenaTop) ? info : kArenaTop;
    faults_.addAll(pc.board().faults);
    breakOn_ = pc.board().dosBreak;
    // The header of drive C:'s block device, where an INT 24h call's BP:SI
    // points: no next driver, attribute 0 (a block device), one unit.
    const uint32_t header = (kDiskDeviceHeader >> 16) * 16u + (kDiskDeviceHeader & 0xFFFF);
    pc.memory().fill(header, 0, 18);
    pc.memory().write32(header, 0xFFFFFFFFu);
    pc.memory().write8(header + 10, 1);
}

Dos::~Dos() {
    for (Handle& h : handles_)
        if (h.kind == HandleKind::File && h.fd >= 0) ::close(h.fd);
}

void Dos::fail(Regs& r, uint16_t error) {
    r.setAx(error);
    r.setCarry(true);
}

void Dos::emit(const std::string& text) {
    if (text.empty()) return;
    consoleBytes_ += text;
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) shown += text[i];
    console_ += shown;
    if (onConsole) onConsole(shown);
}

std::string Dos::readString(uint16_t seg, uint16_t off, uint32_t max, char terminator,
                            bool* terminated) const {
    std::string s;
    uint32_t base = uint32_t(seg) << 4;
    *terminated = false;
    for (uint32_t i = 0; i < max; ++i) {
        char c = static_cast<char>(pc_.memory().read8(base + ((off + i) & 0xFFFFu)));
        if (c == terminator) {
            *terminated = true;
            break;
        }
        s += c;
    }
    return s;
}

void Dos::log(const Regs& in, const Regs& out, const std::string& name, const std::string& detail) {
    if (!pc_.log().keeps("dos")) return;
    Event e;
    e.kind = "dos";
    e.values = {{"ah", in.ah()},          {"al", in.al()},          {"bx", in.bx()},
                {"cx", in.cx()},          {"dx", in.dx()},          {"ds", in.ds},
                {"es", in.es},            {"out_ax", out.ax()},
                {"out_bx", out.bx()},     {"carry", out.carry()}};
    e.text = detail.empty() ? name : name + " " + detail;
    pc_.log().add(std::move(e));
}

void Dos::interrupt(Regs& r) {
    const Regs in = r;
    do {
        restart_ = false;
        r = in;
        dispatch(in, r);
    } while (restart_ && pc_.stop().kind == Stop::None);
}

void Dos::dispatch(const Regs& in, Regs& r) {
    in_ = in;
    std::string name;
    std::string detail;
    if (checksBreak(r) && faults_.fire("ctrl_break", false, 0, 0)) return takeBreak(in, r);
    r.setCarry(false);
    const BoardProfile& board = pc_.board();
    switch (r.ah()) {
    case 0x02:
        name = "write character";
        emit(std::string(1, static_cast<char>(r.dl())));
        r.setAl(r.dl());
        break;
    case 0x09: {
        name = "write string";
        bool terminated = false;
        std::string text = readString(r.ds, r.dx(), 0x10000, '$', &terminated);
        emit(text);
        if (!terminated) detail = "(no '$' in the segment)";
        r.setAl('$');
        break;
    }
    case 0x25:
        name = "set vector";
        detail = Hex(r.al(), 2) + "h = " + Hex(r.ds, 4) + ":" + Hex(r.dx(), 4);
        pc_.memory().write16(uint32_t(r.al()) * 4, r.dx());
        pc_.memory().write16(uint32_t(r.al()) * 4 + 2, r.ds);
        break;
    case 0x30:
        name = "get version";
        r.setAl(board.dosMajor);
        r.setAh(board.dosMinor);
        r.setBx(0xFF00);  // OEM: Microsoft
        r.setCx(0);
        break;
    case 0x33:
        if (r.al() == 0x06 && board.dosMajor >= 5) {
            name = "get true version";
            r.setBl(board.dosMajor);
            r.ebx = (r.ebx & 0xFFFF00FFu) | (uint32_t(board.dosMinor) << 8);
            r.setDx(board.dosHigh ? 0x1000 : 0);  // DH bit 4: DOS in the HMA
        } else if (r.al() == 0x00) {
            name = "get break flag";
            r.setDl(breakOn_ ? 1 : 0);
        } else if (r.al() == 0x01) {
            name = "set break flag";
            breakOn_ = (r.dl() & 1) != 0;
        } else {
            name = "unsupported subfunction";
            r.setAl(0xFF);
        }
        break;
    case 0x35: {
        name = "get vector";
        uint32_t v = pc_.memory().read32(uint32_t(r.al()) * 4);
        r.setBx(static_cast<uint16_t>(v));
        r.es = static_cast<uint16_t>(v >> 16);
        detail = Hex(r.al(), 2) + "h";
        break;
    }
    case 0x3B: name = "change directory"; changeDirectory(r, detail); break;
    case 0x3C: name = "create"; open(r, true, detail); break;
    case 0x3D: name = "open"; open(r, false, detail); break;
    case 0x3E: name = "close"; close(r, detail); break;
    case 0x3F: name = "read"; read(r, detail); break;
    case 0x40: name = "write"; write(r, detail); break;
    case 0x42: name = "seek"; seek(r, detail); break;
    case 0x44: name = "ioctl"; ioctl(r); break;
    case 0x47: name = "get current directory"; currentDirectoryOf(r); break;
    case 0x60: name = "true name"; trueName(r, detail); break;
    case 0x48: {
        name = "allocate";
        uint16_t paragraphs = r.bx();
        if (faults_.fire("dos_alloc_fail", false, 0, 0)) {
            detail = "refused by an injected fault";
            r.setBx(0);
            fail(r, kDosInsufficientMemory);
            break;
        }
        uint16_t seg = allocate(paragraphs, psp_);
        if (seg == 0) {
            r.setBx(largest());
            fail(r, kDosInsufficientMemory);
            break;
        }
        r.setAx(seg);
        detail = Hex(seg, 4) + "h";
        break;
    }
    case 0x49:
        name = "free";
        detail = Hex(r.es, 4) + "h";
        if (faults_.fire("dos_free_fail", false, 0, 0)) {
            detail += ", refused by an injected fault";
            fail(r, kDosInvalidBlock);
            break;
        }
        if (!release(r.es)) fail(r, kDosInvalidBlock);
        break;
    case 0x4A: {
        name = "resize";
        detail = Hex(r.es, 4) + "h";
        if (!blocks_.count(r.es)) {
            fail(r, kDosInvalidBlock);
            break;
        }
        uint16_t most = 0;
        if (!resize(r.es, r.bx(), &most)) {
            r.setBx(most);
            fail(r, kDosInsufficientMemory);
        }
        break;
    }
    case 0x4C:
        name = "exit";
        log(in, r, name, "");
        terminate(r.al(), "");
        return;
    default:
        name = "unsupported function";
        fail(r, kDosInvalidFunction);
        break;
    }
    // A critical error answered by a handler the program runs or a retry
    // logs its own event; a failed call is logged as the call.
    if (handlerCall_ || restart_ || pc_.stop().kind != Stop::None) return;
    rounds_ = 0;
    log(in, r, name, detail);
}

}  // namespace vpc
