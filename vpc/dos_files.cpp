// The virtual DOS's handles and file calls (AH=3Ch-3Fh, 40h, 42h, 44h): files
// of the host folder that is drive C:, the console and the character devices.
#include "vpc/dos.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vpc/dos_internal.h"
#include "vpc/pc.h"

namespace vpc {

namespace {

constexpr uint16_t kConsoleDeviceInfo = 0x80D3;  // character device: console in/out
constexpr uint16_t kFileDeviceInfo = 0x0002;     // a file on drive C:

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

}  // namespace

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
        handles_[slot] = Handle{};
        handles_[slot].kind = HandleKind::Device;
        handles_[slot].access = access;
        handles_[slot].name = name;
        handles_[slot].device = path.device;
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
    handles_[slot] = Handle{};
    handles_[slot].kind = HandleKind::File;
    handles_[slot].fd = fd;
    handles_[slot].access = access;
    handles_[slot].name = name;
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
    transfer_.resize(r.cx());
    const int64_t n = readFile(*h, transfer_.data(), r.cx());
    if (n < 0) return fail(r, kDosAccessDenied);
    WriteBuffer(pc_.memory(), r.ds, r.dx(), transfer_.data(), static_cast<uint32_t>(n));
    r.setAx(static_cast<uint16_t>(n));
    if (pc_.log().keeps("dos")) detail += " " + std::to_string(n) + " of " + std::to_string(r.cx());
}

int64_t Dos::readFile(Handle& h, uint8_t* dst, uint32_t n) {
    if (n == 0) return 0;
    const bool ahead = h.aheadChanges == fileChanges_ && h.position >= h.aheadAt &&
                       h.position + n <= h.aheadAt + h.ahead.size();
    if (!ahead && n >= kReadAhead) {
        const ssize_t got = ::pread(h.fd, dst, n, off_t(h.position));
        if (got < 0) return -1;
        h.position += uint64_t(got);
        return got;
    }
    if (!ahead) {
        h.ahead.resize(kReadAhead);
        const ssize_t got = ::pread(h.fd, h.ahead.data(), kReadAhead, off_t(h.position));
        h.ahead.resize(got < 0 ? 0 : size_t(got));
        if (got < 0) return -1;
        h.aheadAt = h.position;
        h.aheadChanges = fileChanges_;
    }
    const uint64_t from = h.position - h.aheadAt;
    const uint32_t got = uint32_t(std::min<uint64_t>(n, h.ahead.size() - from));
    std::memcpy(dst, h.ahead.data() + from, got);
    h.position += got;
    return got;
}

void Dos::write(Regs& r, std::string& detail) {
    Handle* h = handle(r.bx());
    if (!h) return fail(r, kDosInvalidHandle);
    detail = h->name;
    std::string data(r.cx(), '\0');
    ReadBuffer(pc_.memory(), r.ds, r.dx(), data.data(), r.cx());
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
        fileChanges_++;
        if (::ftruncate(h->fd, off_t(h->position)) != 0) return fail(r, kDosAccessDenied);
        r.setAx(0);
        detail += " truncated at " + std::to_string(h->position);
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
    fileChanges_++;
    ssize_t n = data.empty() ? 0 : ::pwrite(h->fd, data.data(), data.size(), off_t(h->position));
    if (n < 0) return fail(r, kDosAccessDenied);
    h->position += static_cast<uint64_t>(n);
    written_ += static_cast<uint64_t>(n);
    r.setAx(static_cast<uint16_t>(n));
    if (pc_.log().keeps("dos")) detail += " " + std::to_string(n);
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
    if (r.al() == 1) base = off_t(h->position);
    if (r.al() == 2) base = ::lseek(h->fd, 0, SEEK_END);
    if (base < 0) return fail(r, kDosAccessDenied);
    int64_t target = int64_t(base) + offset;
    if (target < 0 || target > 0xFFFFFFFFll) return fail(r, kDosSeekError);
    h->position = uint64_t(target);
    r.setAx(static_cast<uint16_t>(target));
    r.setDx(static_cast<uint16_t>(target >> 16));
    if (pc_.log().keeps("dos")) detail += " to " + std::to_string(target);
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

}  // namespace vpc
