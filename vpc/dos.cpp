#include "vpc/dos.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vpc/pc.h"

namespace vpc {

namespace {

// The arena ends where conventional memory does (INT 12h), below the
// extended BIOS data area.
constexpr uint16_t kArenaTop = static_cast<uint16_t>(kConventionalTop >> 4);
constexpr uint32_t kMaxPath = 128;
constexpr uint16_t kConsoleDeviceInfo = 0x80D3;  // character device: console in/out
constexpr uint16_t kFileDeviceInfo = 0x0002;     // a file on drive C:
constexpr uint32_t kCurrentDirMax = 64;          // AH=47h's buffer, the terminator included

// The device information word DOS reports for each character device.
uint16_t DeviceInfo(const std::string& device) {
    if (device == "CON") return kConsoleDeviceInfo;
    if (device == "NUL") return 0x8084;  // bit 2: the NUL device
    if (device == "PRN" || device.compare(0, 3, "LPT") == 0) return 0xA0C0;
    return 0x80C0;  // AUX, COM1-4
}

uint16_t ErrnoToDos(int e) {
    switch (e) {
    case ENOENT: return kDosFileNotFound;
    case ENOTDIR: return kDosPathNotFound;
    case EMFILE:
    case ENFILE: return kDosTooManyOpenFiles;
    default: return kDosAccessDenied;
    }
}

std::string Hex(uint32_t v, int digits) {
    char b[16];
    std::snprintf(b, sizeof b, "%0*X", digits, v);
    return b;
}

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

// --- Memory arena ----------------------------------------------------------------

uint16_t Dos::room(uint16_t at) const {
    auto next = blocks_.upper_bound(at);
    uint32_t limit = next == blocks_.end() ? arenaEnd_ : uint32_t(next->first) - 1;
    return limit > at ? static_cast<uint16_t>(limit - at) : 0;
}

uint16_t Dos::allocate(uint16_t paragraphs, uint16_t owner) {
    uint32_t cursor = arenaStart_;  // the next paragraph not taken
    auto tryGap = [&](uint32_t end) -> uint16_t {
        if (end >= cursor + 1 + uint32_t(paragraphs)) return static_cast<uint16_t>(cursor + 1);
        return 0;
    };
    for (const auto& kv : blocks_) {
        if (uint16_t seg = tryGap(uint32_t(kv.first) - 1)) {
            blocks_[seg] = Block{seg, paragraphs, owner};
            return seg;
        }
        cursor = uint32_t(kv.first) + kv.second.paragraphs;
    }
    if (uint16_t seg = tryGap(arenaEnd_)) {
        blocks_[seg] = Block{seg, paragraphs, owner};
        return seg;
    }
    return 0;
}

bool Dos::release(uint16_t segment) { return blocks_.erase(segment) != 0; }

uint16_t Dos::largest() const {
    uint32_t best = 0;
    uint32_t cursor = arenaStart_;
    auto gap = [&](uint32_t end) {
        if (end > cursor + 1 && end - cursor - 1 > best) best = end - cursor - 1;
    };
    for (const auto& kv : blocks_) {
        gap(uint32_t(kv.first) - 1);
        cursor = uint32_t(kv.first) + kv.second.paragraphs;
    }
    gap(arenaEnd_);
    return static_cast<uint16_t>(best > 0xFFFF ? 0xFFFF : best);
}

std::vector<Dos::Block> Dos::blocks() const {
    std::vector<Block> out;
    for (const auto& kv : blocks_) out.push_back(kv.second);
    return out;
}

bool Dos::resize(uint16_t segment, uint16_t paragraphs, uint16_t* largestForBlock) {
    Block& b = blocks_.at(segment);
    uint32_t most = uint32_t(b.paragraphs) + room(static_cast<uint16_t>(segment + b.paragraphs));
    if (paragraphs > most) {
        *largestForBlock = static_cast<uint16_t>(most > 0xFFFF ? 0xFFFF : most);
        return false;
    }
    b.paragraphs = paragraphs;
    return true;
}

// --- Helpers ------------------------------------------------------------------------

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

Dos::Handle* Dos::handle(uint16_t h) {
    if (h >= kHandles || handles_[h].kind == HandleKind::Free) return nullptr;
    return &handles_[h];
}

int Dos::freeHandle() const {
    for (int h = 0; h < kHandles; ++h)
        if (handles_[h].kind == HandleKind::Free) return h;
    return -1;
}

std::vector<std::string> Dos::openFiles() const {
    std::vector<std::string> out;
    for (const Handle& h : handles_)
        if (h.kind == HandleKind::File || h.kind == HandleKind::Device) out.push_back(h.name);
    return out;
}

void Dos::closeAll() {
    for (int n = 0; n < kHandles; ++n) {
        Handle& h = handles_[n];
        if (h.kind != HandleKind::File && h.kind != HandleKind::Device) continue;
        pc_.log().add(Event{"dos", {{"handle", uint64_t(n)}}, "closed at exit: " + h.name});
        if (h.kind == HandleKind::File) ::close(h.fd);
        h = Handle{};
    }
}

void Dos::deviceWaits(const Handle& h, const char* what) {
    std::string why = h.device == "CON"
                          ? "keyboard input, which the virtual PC does not have"
                          : "a device the virtual PC does not have (DOS would ask \"Abort, Retry, Fail?\")";
    pc_.setStop({Stop::Timeout, 0, std::string("DOS waits for ever: ") + what + " " + h.name + " needs " + why});
}

void Dos::log(const Regs& in, const Regs& out, const std::string& name, const std::string& detail) {
    Event e;
    e.kind = "dos";
    e.values = {{"ah", in.ah()},          {"al", in.al()},          {"bx", in.bx()},
                {"cx", in.cx()},          {"dx", in.dx()},          {"ds", in.ds},
                {"es", in.es},            {"out_ax", out.ax()},
                {"out_bx", out.bx()},     {"carry", out.carry()}};
    e.text = detail.empty() ? name : name + " " + detail;
    pc_.log().add(std::move(e));
}

// --- Files -----------------------------------------------------------------------------

void Dos::open(Regs& r, bool create, std::string& detail) {
    bool terminated = false;
    std::string name = readString(r.ds, r.dx(), kMaxPath, '\0', &terminated);
    detail = name;
    if (!terminated) return fail(r, kDosPathNotFound);
    uint8_t access = create ? 2 : (r.al() & 0x07);
    if (access > 2) return fail(r, kDosInvalidAccess);
    DosPath path = ResolveDosPath(diskDir_, currentDir_, name);
    if (path.error) return fail(r, path.error);
    if (!path.device.empty()) {
        // Creating a device's name opens the device; no file is made.
        int slot = freeHandle();
        if (slot < 0) return fail(r, kDosTooManyOpenFiles);
        handles_[slot] = Handle{HandleKind::Device, -1, access, name, path.device};
        r.setAx(static_cast<uint16_t>(slot));
        detail += " -> handle " + std::to_string(slot) + " (device " + path.device + ")";
        return;
    }
    if (path.isDirectory) return fail(r, kDosAccessDenied);
    if (!create && !path.exists) return fail(r, kDosFileNotFound);
    // A file without write permission stands for DOS's read-only attribute,
    // whoever runs the virtual PC (root could write it anyway).
    struct stat st;
    if (path.exists && (create || access != 0) && ::stat(path.hostPath.c_str(), &st) == 0 &&
        !(st.st_mode & S_IWUSR))
        return fail(r, kDosAccessDenied);
    int slot = freeHandle();
    if (slot < 0) return fail(r, kDosTooManyOpenFiles);
    int flags = O_NOFOLLOW | O_CLOEXEC;
    if (create)
        flags |= O_RDWR | O_CREAT | O_TRUNC;
    else
        flags |= access == 0 ? O_RDONLY : access == 1 ? O_WRONLY : O_RDWR;
    int fd = ::open(path.hostPath.c_str(), flags, 0644);
    if (fd < 0) return fail(r, ErrnoToDos(errno));
    handles_[slot] = Handle{HandleKind::File, fd, access, name, ""};
    r.setAx(static_cast<uint16_t>(slot));
    detail += " -> handle " + std::to_string(slot);
}

void Dos::close(Regs& r, std::string& detail) {
    Handle* h = handle(r.bx());
    if (!h) return fail(r, kDosInvalidHandle);
    detail = h->name;
    if (h->kind == HandleKind::File) ::close(h->fd);
    *h = Handle{};
}

void Dos::read(Regs& r, std::string& detail) {
    Handle* h = handle(r.bx());
    if (!h) return fail(r, kDosInvalidHandle);
    detail = h->name;
    if (h->kind == HandleKind::Console) {
        r.setAx(0);  // no keyboard input: the end of the input at once
        return;
    }
    if (h->access == 1) return fail(r, kDosAccessDenied);
    if (h->kind == HandleKind::Device) {
        if (h->device != "NUL" && r.cx() != 0) return deviceWaits(*h, "a read from");
        r.setAx(0);
        detail += " 0 of " + std::to_string(r.cx());
        return;
    }
    if (const FaultSpec* e = faults_.fire("disk_error", false, 0, 0))
        return criticalError(in_, r, false, static_cast<uint8_t>(e->value ? e->value : 0x0B), h->name);
    std::vector<uint8_t> data(r.cx());
    ssize_t n = data.empty() ? 0 : ::read(h->fd, data.data(), data.size());
    if (n < 0) return fail(r, kDosAccessDenied);
    uint32_t base = uint32_t(r.ds) << 4;
    for (ssize_t i = 0; i < n; ++i)
        pc_.memory().write8(base + ((r.dx() + uint32_t(i)) & 0xFFFFu), data[size_t(i)]);
    r.setAx(static_cast<uint16_t>(n));
    detail += " " + std::to_string(n) + " of " + std::to_string(r.cx());
}

void Dos::write(Regs& r, std::string& detail) {
    Handle* h = handle(r.bx());
    if (!h) return fail(r, kDosInvalidHandle);
    detail = h->name;
    std::string data(r.cx(), '\0');
    uint32_t base = uint32_t(r.ds) << 4;
    for (uint32_t i = 0; i < r.cx(); ++i)
        data[i] = static_cast<char>(pc_.memory().read8(base + ((r.dx() + i) & 0xFFFFu)));
    if (h->kind == HandleKind::Console) {
        emit(data);
        r.setAx(r.cx());
        return;
    }
    if (h->access == 0) return fail(r, kDosAccessDenied);
    if (h->kind == HandleKind::Device) {
        if (h->device == "CON")
            emit(data);
        else if (h->device != "NUL" && !data.empty())
            return deviceWaits(*h, "a write to");
        r.setAx(r.cx());
        detail += " " + std::to_string(r.cx());
        return;
    }
    if (data.empty()) {
        // A write of nothing sets the file's length to the current position.
        off_t pos = ::lseek(h->fd, 0, SEEK_CUR);
        if (pos < 0 || ::ftruncate(h->fd, pos) != 0) return fail(r, kDosAccessDenied);
        r.setAx(0);
        detail += " truncated at " + std::to_string(pos);
        return;
    }
    if (const FaultSpec* e = faults_.fire("disk_error", false, 0, 0))
        return criticalError(in_, r, true, static_cast<uint8_t>(e->value ? e->value : 0x0A), h->name);
    // A full disk takes what fits and says how much, carry clear, as DOS does.
    if (const FaultSpec* full = faults_.active("disk_full")) {
        const uint64_t room = full->value > written_ ? full->value - written_ : 0;
        if (data.size() > room) {
            data.resize(room);
            detail += " (disk full)";
        }
    }
    ssize_t n = data.empty() ? 0 : ::write(h->fd, data.data(), data.size());
    if (n < 0) return fail(r, kDosAccessDenied);
    written_ += static_cast<uint64_t>(n);
    r.setAx(static_cast<uint16_t>(n));
    detail += " " + std::to_string(n);
}

void Dos::seek(Regs& r, std::string& detail) {
    Handle* h = handle(r.bx());
    if (!h) return fail(r, kDosInvalidHandle);
    detail = h->name;
    if (r.al() > 2) return fail(r, kDosInvalidFunction);
    int32_t offset = static_cast<int32_t>((uint32_t(r.cx()) << 16) | r.dx());
    if (h->kind == HandleKind::Console || h->kind == HandleKind::Device) {
        r.setAx(0);
        r.setDx(0);
        return;
    }
    off_t base = 0;
    if (r.al() == 1) base = ::lseek(h->fd, 0, SEEK_CUR);
    if (r.al() == 2) base = ::lseek(h->fd, 0, SEEK_END);
    if (base < 0) return fail(r, kDosAccessDenied);
    int64_t target = int64_t(base) + offset;
    if (target < 0 || target > 0xFFFFFFFFll) return fail(r, kDosSeekError);
    if (::lseek(h->fd, static_cast<off_t>(target), SEEK_SET) < 0) return fail(r, kDosSeekError);
    r.setAx(static_cast<uint16_t>(target));
    r.setDx(static_cast<uint16_t>(target >> 16));
    detail += " to " + std::to_string(target);
}

void Dos::ioctl(Regs& r) {
    Handle* h = handle(r.bx());
    if (r.al() != 0 && r.al() != 1) return fail(r, kDosInvalidFunction);
    if (!h) return fail(r, kDosInvalidHandle);
    if (r.al() == 1) return;  // set device information: accepted, nothing changes
    uint16_t info = h->kind == HandleKind::Console  ? kConsoleDeviceInfo
                    : h->kind == HandleKind::Device ? DeviceInfo(h->device)
                                                    : kFileDeviceInfo;
    r.setDx(info);
    r.setAx(info);
}

// --- Directories and names ----------------------------------------------------------------

void Dos::changeDirectory(Regs& r, std::string& detail) {
    bool terminated = false;
    std::string name = readString(r.ds, r.dx(), kMaxPath, '\0', &terminated);
    detail = name;
    if (!terminated) return fail(r, kDosPathNotFound);
    DosName n = ParseDosName(currentDir_, name);
    if (n.error) return fail(r, kDosPathNotFound);
    if (!n.components.empty()) {
        DosPath path = ResolveDosPath(diskDir_, currentDir_, name);
        if (path.error || !path.isDirectory) return fail(r, kDosPathNotFound);
    }
    currentDir_ = n.components;
}

void Dos::currentDirectoryOf(Regs& r) {
    if (r.dl() != 0 && r.dl() != 3) return fail(r, kDosInvalidDrive);  // 0: the default, 3: C:
    std::string path;
    for (const std::string& c : currentDir_) path += (path.empty() ? "" : "\\") + c;
    uint32_t base = uint32_t(r.ds) << 4;
    for (uint32_t i = 0; i <= path.size() && i < kCurrentDirMax; ++i)
        pc_.memory().write8(base + ((r.si() + i) & 0xFFFFu), i < path.size() ? uint8_t(path[i]) : 0);
    r.setAx(0x0100);
}

// AH=60h: DS:SI the name, ES:DI a 128-byte buffer for the canonical name.
void Dos::trueName(Regs& r, std::string& detail) {
    bool terminated = false;
    std::string name = readString(r.ds, r.si(), kMaxPath, '\0', &terminated);
    detail = name;
    if (!terminated) return fail(r, kDosPathNotFound);
    DosName n = ParseDosName(currentDir_, name);
    if (n.error) return fail(r, kDosPathNotFound);
    std::string out = TrueName(n);
    if (out.size() >= kMaxPath) return fail(r, kDosPathNotFound);
    uint32_t base = uint32_t(r.es) << 4;
    for (uint32_t i = 0; i <= out.size(); ++i)
        pc_.memory().write8(base + ((r.di() + i) & 0xFFFFu), i < out.size() ? uint8_t(out[i]) : 0);
    r.setAx(uint16_t(out[2]));  // AH 0, AL the separator after the drive
    detail += " -> " + out;
}

// --- The dispatcher ----------------------------------------------------------------------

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

// --- Programs, breaks and critical errors ----------------------------------------------

namespace {

constexpr uint32_t kPspVectors = 0x0A;  // INT 22h, 23h, 24h: three far pointers

// Where the PSP at segment `psp` keeps vector `n` (22h-24h).
uint32_t PspVector(uint16_t psp, uint8_t n) { return uint32_t(psp) * 16u + kPspVectors + 4u * (n - 0x22u); }

const char* CriticalText(uint8_t code) {
    switch (code) {
    case 0x00: return "Write protect error";
    case 0x02: return "Not ready error";
    case 0x04: return "Data error";
    case 0x06: return "Seek error";
    case 0x08: return "Sector not found error";
    case 0x0A: return "Write fault error";
    case 0x0B: return "Read fault error";
    default: return "General failure error";
    }
}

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

void Dos::setNativeHandler(uint8_t vector, uint32_t at, uint8_t answer) { nativeHandlers_[vector] = {at, answer}; }

const uint8_t* Dos::nativeAnswer(uint8_t n) const {
    auto it = nativeHandlers_.find(n);
    if (it == nativeHandlers_.end() || it->second.first != vectorOf(n)) return nullptr;
    return &it->second.second;
}

std::optional<Dos::HandlerCall> Dos::takeHandlerCall() {
    std::optional<HandlerCall> call = std::move(handlerCall_);
    handlerCall_.reset();
    return call;
}

bool Dos::checksBreak(const Regs& r) {
    const uint8_t ah = r.ah();
    if (ah >= 0x01 && ah <= 0x0C) return true;
    if (ah == 0x3F || ah == 0x40) {
        const Handle* h = handle(r.bx());
        if (h && (h->kind == HandleKind::Console || (h->kind == HandleKind::Device && h->device == "CON"))) return true;
    }
    return breakOn_ && ah != 0x33 && ah != 0x50 && ah != 0x51 && ah != 0x62 && ah != 0x64;
}

bool Dos::nextRound() {
    if (++rounds_ < kMaxRounds) return true;
    pc_.setStop({Stop::Timeout, 0,
                 "DOS took one call round " + std::to_string(kMaxRounds) +
                     " times (breaks or critical-error retries without end)"});
    return false;
}

void Dos::handOver(uint8_t n, const Regs& in, const Regs& entry, Regs& r) {
    r = in;
    if (!handlerCalls_) {
        const uint32_t v = vectorOf(n);
        pc_.setStop({Stop::Fault, 0,
                     "INT " + Hex(n, 2) + "h points at " + Hex(v >> 16, 4) + ":" + Hex(v & 0xFFFF, 4) +
                         ", a handler whose answer the virtual DOS was not told"});
        return;
    }
    handlerCall_ = HandlerCall{n, in, entry};
}

void Dos::takeBreak(const Regs& in, Regs& r) {
    r = in;
    emit("^C\r\n");
    pc_.log().add(Event{"dos", {{"ah", in.ah()}, {"al", in.al()}}, "Ctrl-C seen, INT 23h"});
    if (!nextRound()) return;
    if (vectorOf(0x23) == programFound(0x23))
        return terminate(0, "DOS ended the program at a Ctrl-C: INT 23h was the handler the program found, "
                            "which aborts with errorlevel 0");
    if (const uint8_t* answer = nativeAnswer(0x23)) return breakHandlerReturned(*answer != 0);
    handOver(0x23, in, in, r);
}

void Dos::breakHandlerReturned(bool abort) {
    if (abort)
        return terminate(0, "DOS ended the program at a Ctrl-C: its INT 23h handler returned with carry set, "
                            "errorlevel 0");
    restart_ = true;
}

void Dos::criticalError(const Regs& in, Regs& r, bool write, uint8_t code, const std::string& file) {
    r = in;
    pc_.log().add(Event{"dos",
                        {{"ah", in.ah()}, {"bx", in.bx()}, {"error", code}},
                        std::string("critical error ") + Hex(code, 2) + "h " + (write ? "writing " : "reading ") +
                            file + ", INT 24h"});
    if (!nextRound()) return;
    if (vectorOf(0x24) == programFound(0x24)) {
        // The shell's handler asks on the console and waits for a key.
        emit(std::string("\r\n") + CriticalText(code) + (write ? " writing" : " reading") +
             " drive C\r\nAbort, Retry, Fail?");
        pc_.setStop({Stop::Timeout, 0,
                     std::string("DOS waits for ever: a critical error (device error ") + Hex(code, 2) + "h) " +
                         (write ? "writing " : "reading ") + file +
                         ", and the INT 24h handler the program found asks \"Abort, Retry, Fail?\", which needs "
                         "keyboard input the virtual PC does not have"});
        return;
    }
    // Disk error on drive C: (AL 2) in the data area (AH bits 1-2), fail
    // and retry allowed (bits 3 and 4), not ignore.
    Regs entry = in;
    entry.setAx(static_cast<uint16_t>((0x1E | (write ? 1 : 0)) << 8 | 0x02));
    entry.edi = (in.edi & 0xFFFF0000u) | code;
    entry.ebp = (in.ebp & 0xFFFF0000u) | (kDiskDeviceHeader >> 16);
    entry.esi = (in.esi & 0xFFFF0000u) | (kDiskDeviceHeader & 0xFFFF);
    if (const uint8_t* answer = nativeAnswer(0x24)) {
        if (criticalHandlerReturned(*answer) == CriticalAction::Fail) fail(r, kDosFailOnInt24);
        return;
    }
    handOver(0x24, in, entry, r);
}

Dos::CriticalAction Dos::criticalHandlerReturned(uint8_t al) {
    switch (al) {
    case 0x01:
        restart_ = true;
        return CriticalAction::Retry;
    case 0x02:
        terminate(0, "DOS ended the program at a critical error: its INT 24h handler answered abort, errorlevel 0");
        return CriticalAction::Abort;
    default:
        // Fail, and ignore (00h), which this error does not allow: DOS turns it into fail.
        rounds_ = 0;
        return CriticalAction::Fail;
    }
}

}  // namespace vpc
